// The tool catalogue: the fixed table of the tools through which an agent works with the
// Plotra service, each mapping its coerced arguments onto exactly one client operation.
//
// Names, descriptions and parameter names are part of the contract with the host and the agent.
// Every invoke first reads the row's required "integer" parameters, in declared order, with
// requireInt; the first that does not convert ends it. Invokes add no messages of their own
// besides that "缺少参数: <key>" and the same text for `episode` in rows plotra_manual_detail /
// plotra_manual_script when it is not an object.
//
// Everything here is pure; the rows are built once by the plugin and only read afterwards, and
// their invokes may run in parallel, each with its own client and payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "plotra/dispatch.h"
#include "pluginsdk/tool_param.h"

namespace ovrin::plotra {

// The rows in registration order; new records on every call.
std::vector<toolSpec> sdkToolSpecs();

// The query of the two log tools: page and page_size always (asInt of the payload's value when it
// converts, else the given defaults; zero and negatives pass), then start_time, end_time and
// user_id when optIntPtr gives an integer, then generation_type, action_type, event_type,
// resource_type and status when present, not null and of non-empty text (untrimmed).
json::Object logQuery(const json::Object& payload, int64_t pageDefault, int64_t pageSizeDefault);

// ---- Parameter constructors --------------------------------------------------------------------

// "integer" / "boolean" parameters, with Default set when `def` holds a value.
pluginsdk::ToolParam intParam(std::string name, std::string description, bool required,
                              std::optional<json::Value> def);
pluginsdk::ToolParam boolParam(std::string name, std::string description, bool required,
                               std::optional<json::Value> def);
pluginsdk::ToolParam strParam(std::string name, std::string description, bool required);
pluginsdk::ToolParam numParam(std::string name, std::string description, bool required);
pluginsdk::ToolParam objParam(std::string name, std::string description, bool required);
pluginsdk::ToolParam arrParam(std::string name, std::string description, bool required,
                              json::Object items);
// {"type": "string"} and {"type": "object"}.
json::Object stringArrayItems();
json::Object objectArrayItems();

}  // namespace ovrin::plotra
