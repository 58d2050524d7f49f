// The names of plotra-plugin's tools, taken from the catalogue itself: tests compare what the
// plugin, plugin-host and the README show with these instead of repeating how many there are.
// For suites that link the plotra library.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "plotra/catalogue.h"

namespace ovrin::testing {

// The catalogue's rows, in registration order.
inline std::vector<std::string> CatalogueToolNames() {
  std::vector<std::string> names;
  for (const plotra::toolSpec& row : plotra::sdkToolSpecs()) names.push_back(row.Name);
  return names;
}

// Every tool the plugin registers, in order: plotra_set_token, then the catalogue.
inline std::vector<std::string> PlotraToolNames() {
  std::vector<std::string> names{"plotra_set_token"};
  for (std::string& name : CatalogueToolNames()) names.push_back(std::move(name));
  return names;
}

// The "name" members of a JSON list of tool definitions (or the texts of a list of names).
inline std::vector<std::string> ToolNamesOf(const json::Value& list) {
  std::vector<std::string> names;
  if (!list.is_array()) return names;
  for (const json::Value& item : list) {
    if (item.is_string()) {
      names.push_back(item.get<std::string>());
    } else if (item.is_object() && item.contains("name") && item["name"].is_string()) {
      names.push_back(item["name"].get<std::string>());
    }
  }
  return names;
}

}  // namespace ovrin::testing
