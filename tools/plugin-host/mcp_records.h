// The Model Context Protocol's forms of our records: a tool as tools/list shows it, with a JSON
// Schema made from its declared parameters and the title and hints the plugin gave, a tool result
// as tools/call answers with it, log and progress notifications; the JSON-RPC 2.0 envelopes
// around them; and the reading of the parts of a message whose exact text matters (ids).
//
// The plugin's parameters are loosely typed on purpose (the plugin coerces "2" to 2), but a
// client's model writes arguments from the schema, so the schema says what the plugin wants
// and leaves out only what it cannot state (a type it does not know).
//
// Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "pluginsdk/extensions.h"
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
// Whether a session of `version` knows structuredContent and a tool's own title (both came with
// 2025-06-18).
bool HasStructuredContent(std::string_view version);
// Whether a session of `version` may send JSON-RPC batches: 2025-03-26 required servers to take
// them; the versions before had none and 2025-06-18 took them out again.
bool AllowsBatches(std::string_view version);
// The answer to a batch: the answers of its messages in their order, as one JSON array, those
// with none (notifications, calls the client cancelled) left out; "" when none has one (a batch
// of those is answered with nothing). The slots are emptied.
std::string BatchAnswer(std::vector<std::optional<std::string>>& slots);

// ---- Reading the text of a message ------------------------------------------------------------
//
// A message is parsed as a whole (json::Parse), which reads every number as a double: an id of
// 9007199254740993 would come back as ...992, and the client would never match the answer. What
// must be written back exactly (ids, progress tokens) is taken from the text instead. These
// functions expect text that json::Parse has accepted.

// The text of the value of member `name` of the object `object_text` (the last one, when the name
// is repeated, as Parse keeps the last), or nullopt.
std::optional<std::string_view> MemberText(std::string_view object_text, std::string_view name);
// The texts of the elements of the array `array_text`.
std::vector<std::string_view> ElementTexts(std::string_view array_text);

// A request id as the client wrote it.
struct RequestId {
  json::Value value;     // as read: null, a string, or a number (a double)
  std::string text;      // its JSON text as sent, written back as it stands
  std::string key;       // what tells requests in flight apart (below)

  // `value` with `text` its text in the message; "null" for none. The key of a string is the
  // string; of a number written as an integer its digits, exactly, of any size; of any other
  // number its value (7.0 and 7 alike).
  static RequestId Of(const json::Value& value, std::string_view text);
  static RequestId Null() { return Of(nullptr, "null"); }
};

// ---- Tools ------------------------------------------------------------------------------------

// The inputSchema of a tool:
//   {"type":"object","properties":{<name>:{...},...},"required":[<names>],
//    "additionalProperties":false}
// One property per parameter, in declared order (a parameter without a name, or with a name
// already used, is left out): "type" when the declared type is one of integer, number, string,
// boolean, array, object (another type is left out, so any value goes and the plugin coerces
// it); "description" when not empty; for an array "items" (the declared items, or {} for any
// item); for an object "properties" when declared; "enum" when declared; "default" when set.
// "required" lists the required parameters in declared order and is left out when none is.
// No other names are taken: the arguments are checked before they are sent, and a name the tool
// does not declare is refused.
void WriteInputSchema(json::Writer& w, const pluginsdk::ToolDef& tool);
std::string InputSchema(const pluginsdk::ToolDef& tool);

// One tool as tools/list shows it to a session of `version`:
//   {"name":..,"title":..,"description":..,"inputSchema":{..},
//    "annotations":{"readOnlyHint":..,"destructiveHint":..,"idempotentHint":..,
//    "openWorldHint":..}}
// "title" when `info` has one: the tool's own from 2025-06-18 on, before that (when tools had no
// title of their own) "title" first in the annotations; each hint when `info` sets it;
// "annotations" left out when empty.
void WriteTool(json::Writer& w, const pluginsdk::ToolDef& tool, const pluginsdk::ToolInfo& info,
               std::string_view version);

// The result of tools/list for a session of `version`: {"tools":[...]} with each tool as
// WriteTool writes it, its info taken from `info` by name.
std::string ToolsListResult(const std::vector<pluginsdk::ToolDef>& tools,
                            const std::map<std::string, pluginsdk::ToolInfo>& info = {},
                            std::string_view version = SupportedVersions().front());

// ---- Tool results -----------------------------------------------------------------------------

// The result of tools/call for a tool result.
// A success: one text item, the data as compact JSON (the output text when there is no data);
// "structuredContent" the data when there is any and `structured` holds.
// A failure: first a text item with the error, after the HTTP status when the data carries one
// ("404 项目不存在: 999"; the output when there is no error text); then, when there is more to
// say, a text item with the compact JSON of the error's detail: the data's members with "error"
// (the error text) and "hint" (`hint`, when not empty) added; that detail as
// "structuredContent" when `structured` holds. "isError" is true for a failure.
std::string CallToolResult(const pluginsdk::ToolResult& result, bool structured,
                           std::string_view hint = {});
// ResultMessage(id, CallToolResult(result, structured, hint)), the same bytes, for a result that
// may be megabytes: it is taken over, and released once the text of its data is written, before
// the message is (one text of the data, the result's tree and the message are never all held at
// once, and the message is never copied).
std::string CallToolResultMessage(const RequestId& id, pluginsdk::ToolResult result,
                                  bool structured, std::string_view hint = {});
// The result of tools/call for a call that produced no tool result (arguments refused, the
// plugin gone, it did not answer in time, ...): one text item with `text`, "isError": true, and
// when `structured` holds "structuredContent" {"error": text} with the members of `detail`.
std::string CallErrorResult(std::string_view text, bool structured = false,
                            const json::Object& detail = {});

// ---- Envelopes --------------------------------------------------------------------------------

// {"jsonrpc":"2.0","id":<id>,"result":<result_json>}.
std::string ResultMessage(const RequestId& id, std::string_view result_json);
std::string ResultMessage(const json::Value& id, std::string_view result_json);
// {"jsonrpc":"2.0","id":<id or null>,"error":{"code":<code>,"message":<message>}}.
std::string ErrorMessage(const RequestId& id, int code, std::string_view message);
std::string ErrorMessage(const json::Value& id, int code, std::string_view message);
// {"jsonrpc":"2.0","method":<method>}, with "params":<params_json> when given.
std::string NotificationMessage(std::string_view method, std::string_view params_json = {});

// notifications/progress: {"progressToken":<token_text>,"progress":<progress>,
// "message":<message>} (message left out when empty).
std::string ProgressMessage(std::string_view token_text, int64_t progress,
                            std::string_view message);
// The same with a progress that need not be whole, and "total" after it when known.
std::string ProgressMessage(std::string_view token_text, double progress,
                            std::optional<double> total, std::string_view message);

// The log levels of MCP, least severe first: debug, info, notice, warning, error, critical,
// alert, emergency.
const std::vector<std::string>& LogLevels();
// The rank of a level in LogLevels, or nullopt.
std::optional<int> LogLevelRank(std::string_view level);
// The MCP level of a plugin's log record level: the same names, and "warn" for warning; any other
// (or none) is info.
std::string LogLevelOf(std::string_view plugin_level);
// notifications/message: {"level":<level>,"logger":<logger>,"data":<data>}.
std::string LogMessage(std::string_view level, std::string_view logger, const json::Value& data);

}  // namespace ovrin::tools::mcp
