// Deep equality of generic values for the fuzz targets: numbers by their bits, so that 0 and -0
// differ (nlohmann's operator== says they are equal), and iterative, because values may be nested
// as deep as the reader allows and the library's own comparison recurses.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace ovrin::fuzz {

// "" when a and b are the same value, else the path of the first difference ("$.a[3]").
inline std::string Difference(const json::Value& a, const json::Value& b) {
  struct Pair {
    const json::Value* a;
    const json::Value* b;
    std::string path;
  };
  std::vector<Pair> todo{{&a, &b, "$"}};
  while (!todo.empty()) {
    Pair p = std::move(todo.back());
    todo.pop_back();
    const json::Value& x = *p.a;
    const json::Value& y = *p.b;
    if (x.type() != y.type()) return p.path + " (kind)";
    switch (x.type()) {
      case json::Value::value_t::object: {
        const auto& xo = x.get_ref<const json::Object&>();
        const auto& yo = y.get_ref<const json::Object&>();
        if (xo.size() != yo.size()) return p.path + " (size)";
        for (auto i = xo.begin(), j = yo.begin(); i != xo.end(); ++i, ++j) {
          if (i->first != j->first) return p.path + " (names)";
          todo.push_back({&i->second, &j->second, p.path + "." + i->first});
        }
        break;
      }
      case json::Value::value_t::array: {
        const auto& xa = x.get_ref<const json::Array&>();
        const auto& ya = y.get_ref<const json::Array&>();
        if (xa.size() != ya.size()) return p.path + " (size)";
        for (size_t i = 0; i < xa.size(); ++i) {
          todo.push_back({&xa[i], &ya[i], p.path + "[" + std::to_string(i) + "]"});
        }
        break;
      }
      case json::Value::value_t::number_float: {
        const double dx = x.get<double>();
        const double dy = y.get<double>();
        if (std::memcmp(&dx, &dy, sizeof dx) != 0) return p.path + " (number bits)";
        break;
      }
      case json::Value::value_t::string:
        if (x.get_ref<const std::string&>() != y.get_ref<const std::string&>()) {
          return p.path + " (text)";
        }
        break;
      default:
        if (x != y) return p.path;  // scalars only: no recursion
        break;
    }
  }
  return {};
}

// The same for two objects, without copying them into values.
inline std::string Difference(const json::Object& a, const json::Object& b) {
  if (a.size() != b.size()) return "$ (size)";
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first) return "$ (names)";
    if (std::string d = Difference(i->second, j->second); !d.empty()) return "$." + i->first + d;
  }
  return {};
}

}  // namespace ovrin::fuzz
