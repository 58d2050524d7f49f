// Records described once: a table of members per record, which both writes the record and reads it.
//
// A record lists its members in wire order, each with its JSON name, its field and when it is left
// out:
//
//   constexpr json::Member<HookDecision> kHookDecision[] = {
//       json::Field<&HookDecision::Decision>("decision"),
//       json::Field<&HookDecision::Reason>("reason", json::Omit::kWhenEmpty),
//   };
//   void Write(json::Writer& w, const HookDecision& d) { json::WriteMembers(w, d, kHookDecision); }
//   Result<void> Read(const json::Value& v, HookDecision& d) {
//     return json::ReadRecord(v, "HookDecision", d, kHookDecision);
//   }
//
// Writing: an object with the members in table order. Reading follows the decoding rules of
// json.h (exact name first, else another letter case; unknown members ignored; absent or null
// leaves the field as it was; a wrong JSON type is an error), member by member in table order, the
// first error winning. Error texts name a scalar member "field <name>" and anything else (an
// optional text, a time, a list of records, a nested record) by its bare name.
//
// Field types: std::string, bool, int64_t, uint64_t, double, Object, Value,
// std::vector<std::string>, Timestamp, std::optional of any of them, a nested record and a
// std::vector of records. A nested
// record is written and read by the `Write(Writer&, const R&)` and `Read(const Value&, R&)` found
// beside it. A member that is none of these, or has rules of its own, is a Custom member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/timestamp.h"

namespace ovrin::json {

// When a member is left out of the written object.
enum class Omit {
  kNever,      // always written (an absent optional as null)
  kWhenEmpty,  // left out when "", false, 0, an empty list or map, or an absent optional
};

template <class R>
struct Member {
  std::string_view name;
  bool (*skip)(const R&);  // true: left out of the written object (nullptr: never)
  void (*write)(Writer&, const R&);
  // Reads member `name` of `object` (an object) into the record.
  Result<void> (*read)(const Value& object, std::string_view name, R&);
  // As read, moving a large value out of `object` instead of copying it (nullptr: as read).
  Result<void> (*take)(Value& object, std::string_view name, R&);
};

namespace record_internal {

template <class T>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
  using Type = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // a time or a nested record is always written
  }
}

template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Value(v);
  } else if constexpr (std::is_same_v<T, Object>) {
    w.BeginObject();
    for (const auto& [key, value] : v) {
      w.Key(key);
      w.Value(value);
    }
    w.EndObject();
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    w.String(FormatRFC3339(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else {
    Write(w, v);  // a nested record
  }
}

// The member to read, or nullptr for absent and null alike.
inline const Value* Present(const Value& object, std::string_view name) {
  const Value* v = FindMember(object, name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

template <class T>
Result<void> ReadValue(const Value& object, std::string_view name, std::string_view list_type,
                       T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(object, name, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(object, name, out);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return DecodeInt64(object, name, out);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return DecodeUint64(object, name, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return DecodeDouble(object, name, out);
  } else if constexpr (std::is_same_v<T, Object>) {
    return DecodeObject(object, name, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return DecodeStringList(object, name, out);
  } else {
    const Value* m = Present(object, name);
    if (m == nullptr) return Ok();
    if constexpr (std::is_same_v<T, Value>) {
      out = *m;
      return Ok();
    } else if constexpr (std::is_same_v<T, Timestamp>) {
      if (!m->is_string()) return TypeError(*m, name, "time");
      ASSIGN_OR_RETURN(out, ParseRFC3339(m->get_ref<const std::string&>()));
      return Ok();
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      // Unlike a plain text member, named bare in its error.
      if (!m->is_string()) return TypeError(*m, name, "string");
      out = m->get_ref<const std::string&>();
      return Ok();
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type value{};
      RETURN_IF_ERROR(ReadValue(object, name, list_type, value));
      out = std::move(value);
      return Ok();
    } else if constexpr (IsVector<T>::value) {
      if (!m->is_array()) return TypeError(*m, name, list_type);
      T list;
      list.reserve(m->size());
      for (const Value& e : m->get_ref<const Array&>()) {
        typename T::value_type item{};
        RETURN_IF_ERROR(Read(e, item));
        list.push_back(std::move(item));
      }
      out = std::move(list);
      return Ok();
    } else {
      return Read(*m, out);  // a nested record
    }
  }
}

template <auto M>
bool SkipWhenEmpty(const typename MemberPointer<decltype(M)>::Record& r) {
  return Empty(r.*M);
}

template <auto M>
void WriteField(Writer& w, const typename MemberPointer<decltype(M)>::Record& r) {
  WriteValue(w, r.*M);
}

template <auto M, const std::string_view* ListType>
Result<void> ReadField(const Value& object, std::string_view name,
                       typename MemberPointer<decltype(M)>::Record& r) {
  return ReadValue(object, name, *ListType, r.*M);
}

// Moves an object member out of `object` when it is one; anything else (absent, null, a wrong
// type) is left to the copying reader, which copies nothing large and words the error.
template <auto M>
Result<void> TakeObjectField(Value& object, std::string_view name,
                             typename MemberPointer<decltype(M)>::Record& r) {
  Value* m = FindMember(object, name);
  if (m != nullptr && m->is_object()) {
    r.*M = std::move(m->get_ref<Object&>());
    return Ok();
  }
  return DecodeObject(object, name, r.*M);
}

inline constexpr std::string_view kNoListType = "[]";

}  // namespace record_internal

// A member held in the field `M` (a pointer to a data member of the record). `ListType` names a
// list of records in errors ("[]ToolParam"): give it for such a member, as a static string_view.
template <auto M, const std::string_view* ListType = &record_internal::kNoListType>
constexpr Member<typename record_internal::MemberPointer<decltype(M)>::Record> Field(
    std::string_view name, Omit omit = Omit::kNever) {
  namespace ri = record_internal;
  using T = typename ri::MemberPointer<decltype(M)>::Type;
  Member<typename ri::MemberPointer<decltype(M)>::Record> m{
      name, nullptr, &ri::WriteField<M>, &ri::ReadField<M, ListType>, nullptr};
  if (omit == Omit::kWhenEmpty) m.skip = &ri::SkipWhenEmpty<M>;
  if constexpr (std::is_same_v<T, Object>) m.take = &ri::TakeObjectField<M>;
  return m;
}

// Writes a value of one of the field types above (for the writers of Custom members).
template <class T>
void WriteFieldValue(Writer& w, const T& v) {
  record_internal::WriteValue(w, v);
}

// A member with rules of its own.
template <class R>
constexpr Member<R> Custom(std::string_view name, bool (*skip)(const R&),
                           void (*write)(Writer&, const R&),
                           Result<void> (*read)(const Value&, std::string_view, R&)) {
  return Member<R>{name, skip, write, read, nullptr};
}

// Writes `r` as an object of the members in table order.
// `members` is any range of Member<R>: the table, or a part of it (std::span).
template <class R, class Members>
void WriteMembers(Writer& w, const R& r, const Members& members) {
  w.BeginObject();
  for (const Member<R>& m : members) {
    if (m.skip != nullptr && m.skip(r)) continue;
    w.Key(m.name);
    m.write(w, r);
  }
  w.EndObject();
}

// Reads the members of `object` (an object) into `r`, in table order.
template <class R, class Members>
Result<void> ReadMembers(const Value& object, R& r, const Members& members) {
  for (const Member<R>& m : members) RETURN_IF_ERROR(m.read(object, m.name, r));
  return Ok();
}

// As ReadMembers, moving large values (free-form objects) out of `object`.
template <class R, class Members>
Result<void> TakeMembers(Value& object, R& r, const Members& members) {
  for (const Member<R>& m : members) {
    RETURN_IF_ERROR(m.take != nullptr ? m.take(object, m.name, r) : m.read(object, m.name, r));
  }
  return Ok();
}

// A record read from `v`: null leaves it as it was; anything else that is not an object is the
// error "json: cannot unmarshal <kind> into value of type <type>".
template <class R, class Members>
Result<void> ReadRecord(const Value& v, std::string_view type, R& r, const Members& members) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return TypeError(v, "value", type);
  return ReadMembers(v, r, members);
}

template <class R, class Members>
Result<void> TakeRecord(Value& v, std::string_view type, R& r, const Members& members) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return TypeError(v, "value", type);
  return TakeMembers(v, r, members);
}

}  // namespace ovrin::json
