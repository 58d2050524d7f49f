// Tool dispatch: the catalogue's row record and the one generic handler that runs every catalogue
// tool, with the two operations that shape what it returns.
//
// A call runs in fixed steps: coerce the host's arguments to the row's parameters, take one
// snapshot of the plugin configuration, build a fresh AgentClient from it, run the row's invoke,
// and shape the outcome into a ToolResult. A tool call never fails as a call: every failure is a
// result with Success false and an error text.
//
// Results of a catalogue call:
//   value V (null when the service sent no data): Success, Output = formatOutput(V),
//       Data = {"method": <name without "plotra_">, "result": V}
//   AgentSDKError E:  Error = E.Message, Data = {"status_code": E.StatusCode,
//                     "response": E.Response}
//   any other error:  Error = its text, no Data (coercion, missing token, a row's or a write
//                     operation's own input check)
// Output and Data of a non-null V, and the Data of an AgentSDKError, travel as the ToolResult's
// encoders (OutputJSON, DataJSON): written from the answer as the client parsed it, straight into
// the reply frame, so that a large answer is held once and never as a tree.
//
// Threads: everything here may run on any thread, several calls at once. A handler shares no
// mutable state; it reads the configuration under the BasePlugin's lock (one copy per call), so a
// call keeps the configuration it started with even if it is replaced while the call runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "plotra/client.h"
#include "pluginsdk/base.h"

namespace ovrin::plotra {

// A row's call of the client. `payload` holds only the row's declared parameters, converted to
// their types, defaults filled in. Returns the operation's outcome unchanged: the service's data,
// where JSON null stands for "no data", or an error. It calls at most one client operation.
using toolInvoker =
    std::function<Result<json::Document>(const AgentClient& client, const json::Object& payload)>;

// One catalogue row.
struct toolSpec {
  std::string Name;
  std::string Description;
  std::vector<pluginsdk::ToolParam> Parameters;  // in declared order; may be empty
  toolInvoker Invoke;
  // Its title and hints, for a host that asks for them (pluginsdk/extensions.h).
  pluginsdk::ToolInfo Info;
};

// The generic handler of one row: it keeps its own copy of `row` (never changed, shared by copies
// of the handler) and reads the configuration of `plugin` (through Config, once per call).
// `plugin` must outlive the handler; the plugin that owns the registry holding the handler does.
// With `costs`, each call waits for its admission to the service exchange (see Admission: the
// tool's name is the key); the request's context ends that wait, and nothing else: a service
// exchange that has begun ends only by its own time limit.
pluginsdk::ToolHandler sdkToolHandler(toolSpec row, const pluginsdk::BasePlugin& plugin,
                                      std::shared_ptr<AnswerCosts> costs = nullptr);

// The tool output text of a value: "调用成功。" for null (no data); otherwise the indented JSON
// (two spaces per level, ": " after a name, sorted keys, "{}" / "[]" for empty containers, no
// final line feed); the generic text form when the value cannot be written (a non-finite number).
std::string formatOutput(const json::Value& value);

// The failed result of an error: "unknown error" for none; for an error that is itself an
// AgentSDKError (not one that wraps it) its Message, with status_code and response as its data
// (written by DataJSON from the answer as parsed); otherwise the error's text and no data.
pluginsdk::ToolResult sdkErrorResult(const std::optional<Error>& err);

// The name shown in a result's `method`: `name` with one leading "plotra_" removed.
std::string methodName(std::string_view name);

}  // namespace ovrin::plotra
