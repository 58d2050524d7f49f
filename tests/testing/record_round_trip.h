// The test of a record's member table: the record read from its wire form and written again.
#pragma once

#include <string>

#include "common/json.h"

namespace ovrin::testing {

// The compact text of `text` read as a T and written again (both by the functions found beside T),
// or the error that stopped it.
template <class T>
std::string ReadAndWrite(const std::string& text) {
  auto v = json::Parse(text);
  if (!v) return "parse: " + v.error().message();
  T record{};
  if (auto r = Read(*v, record); !r) return "read: " + r.error().message();
  std::string out;
  json::Writer w(&out);
  Write(w, record);
  return out;
}

}  // namespace ovrin::testing
