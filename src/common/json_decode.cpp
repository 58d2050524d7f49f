// Helpers that records use to decode themselves from generic values, with Go's encoding/json
// matching rules: exact member name first, else one that differs only in ASCII letter case;
// null and absent members leave the field alone.

#include <cmath>
#include <string>

#include "common/json.h"
#include "common/strings.h"

namespace ovrin::json {
namespace {

std::string FieldName(std::string_view name) { return "field " + std::string(name); }

// The member to decode, or nullptr for absent and null alike.
const Value* Present(const Value& object, std::string_view name) {
  const Value* v = FindMember(object, name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

}  // namespace

// Reports the number as the value holds it: a float through FormatNumber, an unsigned or signed
// integer in decimal, so 1e20 read as a float and 1e20 written out in digits can print differently
// in the message.
Error RangeError(const Value& got, std::string_view name, std::string_view type) {
  std::string value = "number ";
  if (got.is_number_float()) {
    value += FormatNumber(got.get<double>());
  } else if (got.is_number_unsigned()) {
    value += std::to_string(got.get<uint64_t>());
  } else {
    value += std::to_string(got.get<int64_t>());
  }
  return Error("json: cannot unmarshal " + value + " into " + FieldName(name) + " of type " +
               std::string(type));
}

const Value* FindExact(const Object& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

const Value* FindExact(const Value& object, std::string_view name) {
  return object.is_object() ? FindExact(object.get_ref<const Object&>(), name) : nullptr;
}

// An exact match wins even when another key differs only in case; otherwise the first case-folded
// match met while iterating the object is returned.
const Value* FindMember(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Object& obj = object.get_ref<const Object&>();
  if (const Value* exact = FindExact(obj, name)) return exact;
  for (const auto& [key, value] : obj) {
    if (EqualFoldAscii(key, name)) return &value;
  }
  return nullptr;
}

// Every kind not listed here, null included, is reported as "null".
std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "null";
  }
}

Error TypeError(const Value& got, std::string_view field, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text.append(KindName(got)).append(" into ").append(field).append(" of type ").append(type);
  return Error(std::move(text));
}

// Each decoder leaves out untouched when the member is absent or null, and also when it returns an
// error.
Result<void> DecodeString(const Value& object, std::string_view name, std::string& out) {
  const Value* v = Present(object, name);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return TypeError(*v, FieldName(name), "string");
  out = v->get_ref<const std::string&>();
  return Ok();
}

Result<void> DecodeBool(const Value& object, std::string_view name, bool& out) {
  const Value* v = Present(object, name);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return TypeError(*v, FieldName(name), "bool");
  out = v->get<bool>();
  return Ok();
}

Result<void> DecodeInt64(const Value& object, std::string_view name, int64_t& out) {
  const Value* v = Present(object, name);
  if (v == nullptr) return Ok();
  if (!v->is_number()) return TypeError(*v, FieldName(name), "int64");
  // An unsigned value also counts as an integer here, so it is excluded and handled below with a
  // range check.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    // For example, 9223372036854775808 held as unsigned is one past INT64_MAX and is refused.
    if (u > static_cast<uint64_t>(INT64_MAX)) return RangeError(*v, name, "int64");
    out = static_cast<int64_t>(u);
    return Ok();
  }
  const double d = v->get<double>();
  // -2^63 is exact as a double; 2^63 is the first value beyond the range.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
    return RangeError(*v, name, "int64");
  }
  // The checks above keep d inside int64's range, so this conversion cannot overflow.
  out = static_cast<int64_t>(d);
  return Ok();
}

Result<void> DecodeUint64(const Value& object, std::string_view name, uint64_t& out) {
  const Value* v = Present(object, name);
  if (v == nullptr) return Ok();
  if (!v->is_number()) return TypeError(*v, FieldName(name), "uint64");
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return Ok();
  }
  if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    // Only negative integers reach the signed case, since non-negative ones can be held as
    // unsigned; -1 is refused here.
    if (i < 0) return RangeError(*v, name, "uint64");
    out = static_cast<uint64_t>(i);
    return Ok();
  }
  const double d = v->get<double>();
  // 2^64 itself is excluded, while -0.0 passes d >= 0 and becomes 0.
  if (!(d >= 0 && d < 18446744073709551616.0) || std::trunc(d) != d) {
    return RangeError(*v, name, "uint64");
  }
  out = static_cast<uint64_t>(d);
  return Ok();
}

Result<void> DecodeDouble(const Value& object, std::string_view name, double& out) {
  const Value* v = Present(object, name);
  if (v == nullptr) return Ok();
  if (!v->is_number()) return TypeError(*v, FieldName(name), "float64");
  // Integers are converted to double, so values beyond 2^53 can lose precision without an error.
  out = v->get<double>();
  return Ok();
}

Result<void> DecodeStringList(const Value& object, std::string_view name,
                              std::vector<std::string>& out) {
  const Value* v = Present(object, name);
  if (v == nullptr) return Ok();
  // The element type in a later error is "string", naming the element that failed rather than the
  // whole list.
  if (!v->is_array()) return TypeError(*v, FieldName(name), "[]string");
  // The list is filled locally so that a bad element leaves out as it was.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Value& e : v->get_ref<const Array&>()) {
    if (e.is_null()) {
      // A null element becomes an empty string rather than being skipped, so the positions of the
      // other elements are kept.
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get_ref<const std::string&>());
    } else {
      return TypeError(e, FieldName(name), "string");
    }
  }
  out = std::move(list);
  return Ok();
}

Result<void> DecodeObject(const Value& object, std::string_view name, Object& out) {
  const Value* v = Present(object, name);
  if (v == nullptr) return Ok();
  if (!v->is_object()) return TypeError(*v, FieldName(name), "map[string]any");
  // The whole member object is copied into out, replacing what it held.
  out = v->get_ref<const Object&>();
  return Ok();
}

}  // namespace ovrin::json
