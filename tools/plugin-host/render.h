// What plugin-host prints: the tool list in three forms and the outcome of a tool call.
//
// Pure functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "pluginsdk/records.h"

namespace ovrin::tools {

// "array<string>" for an array whose items name a type, else the type as declared.
std::string ParamTypeName(const pluginsdk::ToolParam& p);

// A readable listing: a count line, then per tool its name and description, and one aligned row
// per parameter (name, type, required/optional, default, description).
std::string RenderToolTable(const std::vector<pluginsdk::ToolDef>& tools);
// A Markdown table (Tool | Description | Parameters), one row per tool, parameters joined with
// <br>; "|" in texts is escaped. Ends with a line feed.
std::string RenderToolMarkdown(const std::vector<pluginsdk::ToolDef>& tools);
// The definitions as the plugin sent them (members in their declared order), indented.
std::string RenderToolJSON(const std::vector<pluginsdk::ToolDef>& tools);

// The text a call prints: the output for a success (the data, indented, when there is no output
// text; "ok" when there is neither); for a failure "error: <error>", then "status: <code>" and
// "response: <indented JSON>" when the result's data carries status_code and response (both left
// out when the status is 0: no answer came, and "status: 0" / "response: null" say nothing).
// JSON text is shown as a person reads it: "<", ">" and "&" as themselves, not \u003c.
std::string RenderToolResult(const pluginsdk::ToolResult& result);

// The whole result as one compact JSON object (members in their declared order), for scripts.
std::string RenderToolResultJSON(const pluginsdk::ToolResult& result);

// One line of advice for a failure a person can act on, or nullopt:
//  - no answer from the service (status 0, or an error starting with "network error"): where the
//    configuration says the service is (base_url), http vs https, and the proxy variables in
//    effect (their values without user information); but when the request timed out after the
//    connection was made, that it did, and how long the plugin waited;
//  - "frame too large": the answer did not fit in one frame; ask for less (a smaller page).
// `getenv` reads the environment (tests pass their own).
std::optional<std::string> AdviceFor(
    const pluginsdk::ToolResult& result, const json::Object& config,
    const std::function<const char*(const char*)>& getenv);

// `text` with the escapes \u003c, \u003e and \u0026 inside JSON strings turned back into "<",
// ">" and "&" when `text` is one JSON document; other text is returned unchanged. An escaped
// backslash before "u003c" stays what it is.
std::string UnescapeMarkup(std::string_view text);

// `text` safe to print on a terminal: control characters other than line feed and tab (ESC, CR,
// BEL, the C1 range U+0080..U+009F, DEL) are shown as \u001b and so on, so that nothing a
// plugin or a service sends can move the cursor, recolour or retitle the terminal.
std::string ForTerminal(std::string_view text);

}  // namespace ovrin::tools
