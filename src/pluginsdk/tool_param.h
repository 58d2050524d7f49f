// One parameter of a tool as offered to the host. Every member has an initialiser (records.h says
// why).
#pragma once
#include <optional>
#include <string>
#include <vector>
#include "common/json.h"
namespace ovrin::pluginsdk {
struct ToolParam {
  std::string Name = {};
  std::string Type = {};
  std::string Description = {};
  bool Required = false;
  std::vector<std::string> Enum = {};
  std::optional<json::Value> Default = {};  // "no value" vs a value (which may itself be null)
  json::Object Items = {};
  json::Object Properties = {};
};
}  // namespace ovrin::pluginsdk
