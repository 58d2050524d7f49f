// What plugin-host prints: the tool list in three forms and the outcome of a tool call.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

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
// "response: <indented JSON>" when the result's data carries status_code and response.
std::string RenderToolResult(const pluginsdk::ToolResult& result);

}  // namespace ovrin::tools
