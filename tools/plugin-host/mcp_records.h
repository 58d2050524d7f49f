// The Model Context Protocol's forms of our records: a tool as tools/list shows it, with a JSON
// Schema made from its declared parameters, and a tool result as tools/call answers with it; and
// the JSON-RPC 2.0 envelopes around them.
//
// The plugin's parameters are loosely typed on purpose (the plugin coerces "2" to 2), but a
// client's model writes arguments from the schema, so the schema says what the plugin wants
// and leaves out only what it cannot state (a type it does not know).
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "pluginsdk/records.h"

namespace ovrin::tools::mcp {

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The protocol versions served, newest first. A client asking for one of them gets it; any other
// client gets the first.
inline const std::vector<std::string>& SupportedVersions() {
  static const std::vector<std::string> versions{"2025-11-25", "2025-06-18", "2025-03-26",
                                                 "2024-11-05"};
  return versions;
}
// The version to answer `requested` with.
std::string NegotiateVersion(std::string_view requested);
// Whether a session of `version` knows structuredContent (it came with 2025-06-18).
bool HasStructuredContent(std::string_view version);

// The inputSchema of a tool:
//   {"type":"object","properties":{<name>:{...},...},"required":[<names>]}
// One property per parameter, in declared order (a parameter without a name, or with a name
// already used, is left out): "type" when the declared type is one of integer, number, string,
// boolean, array, object (another type is left out, so any value goes and the plugin coerces
// it); "description" when not empty; for an array "items" (the declared items, or {} for any
// item); for an object "properties" when declared; "enum" when declared; "default" when set.
// "required" lists the required parameters in declared order and is left out when none is.
void WriteInputSchema(json::Writer& w, const pluginsdk::ToolDef& tool);
std::string InputSchema(const pluginsdk::ToolDef& tool);

// The result of tools/list: {"tools":[{"name":..,"description":..,"inputSchema":{..}},...]}.
std::string ToolsListResult(const std::vector<pluginsdk::ToolDef>& tools);

// The result of tools/call for a tool result: one text item (the output, or when the output is
// empty the data as compact JSON; for a failure the error text, or the output when there is no
// error text), "structuredContent" with the data when there is any and `structured` holds, and
// "isError" (true when Success is false).
std::string CallToolResult(const pluginsdk::ToolResult& result, bool structured);
// The result of tools/call for a call that produced no tool result (the plugin is gone, it did
// not answer in time, ...): one text item with `text`, "isError": true.
std::string CallErrorResult(std::string_view text);

// {"jsonrpc":"2.0","id":<id>,"result":<result_json>}; `id` is the request's id as read.
std::string ResultMessage(const json::Value& id, std::string_view result_json);
// {"jsonrpc":"2.0","id":<id or null>,"error":{"code":<code>,"message":<message>}}.
std::string ErrorMessage(const json::Value& id, int code, std::string_view message);
// {"jsonrpc":"2.0","method":<method>}.
std::string NotificationMessage(std::string_view method);

}  // namespace ovrin::tools::mcp
