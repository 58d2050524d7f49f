// Documents: a parsed text kept as simdjson's tape and written straight from it.
//
// The tape is one array of 64-bit words for the whole text plus one buffer of unescaped strings,
// so a 4 MB answer costs about its own size again, where a Value tree costs several times it in
// nodes and map entries. Writing from the tape must give the bytes that writing Parse's Value of
// the same text gives, so the few places where the two could differ are handled here: members are
// written in ascending byte order of their names with the last of a repeated name kept (the tape
// keeps them as they came), and every number is written as the double that Parse makes of it.
// Texts where the tape itself would hold something else than Parse's value (-0) or that simdjson
// refuses go to the slow parser and are held as a Value.
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "common/json_fast.h"

namespace ovrin::json {

using simdjson::dom::element;
using simdjson::dom::element_type;

struct Document::Parsed {
  simdjson::dom::document doc;
};

namespace {

static_assert(std::is_trivially_copyable_v<element> && sizeof(element) <= 16,
              "a document node keeps simdjson's element in 16 bytes");

element NodeOf(const unsigned char* node) {
  element e;
  std::memcpy(static_cast<void*>(&e), node, sizeof e);
  return e;
}

void SetNode(unsigned char* node, const element& e) {
  std::memcpy(node, static_cast<const void*>(&e), sizeof e);
}

struct Member {
  std::string_view key;
  element value;
};

// The members of an object in the order Parse's Value keeps them: ascending byte order of their
// names (std::string's order, which compares bytes as unsigned), one per name, the last one.
// This runs for every object of an answer each time it is written (twice per reply), so the common
// cases are kept cheap: names mostly differ in their first byte, compared here without a call into
// memcmp, and an object's few members are put in order in place, without the buffer that
// std::stable_sort allocates.
void SortedMembers(const simdjson::dom::object& object, std::vector<Member>& out) {
  out.clear();
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back({it.key(), it.value()});
  auto key_less = [](std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
  };
  auto less = [&key_less](const Member& a, const Member& b) { return key_less(a.key, b.key); };
  // Services write their members sorted or in a fixed order; the sort is for the rest.
  bool strictly_ascending = true;
  for (size_t i = 1; i < out.size() && strictly_ascending; ++i) {
    strictly_ascending = key_less(out[i - 1].key, out[i].key);
  }
  if (strictly_ascending) return;
  constexpr size_t kSortInPlaceUpTo = 16;
  if (out.size() <= kSortInPlaceUpTo) {
    // Insertion sort: stable, like the sort below.
    for (size_t i = 1; i < out.size(); ++i) {
      const Member m = out[i];
      size_t j = i;
      for (; j > 0 && less(m, out[j - 1]); --j) out[j] = out[j - 1];
      out[j] = m;
    }
  } else {
    std::stable_sort(out.begin(), out.end(), less);
  }
  // Among equal names the stable sort kept the text's order: the last of each run wins.
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && !key_less(out[i].key, out[i + 1].key)) continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
}

// A scalar as Parse reads it: every number a double.
void WriteScalar(Writer& w, const element& e) {
  switch (e.type()) {
    case element_type::INT64:
      w.Double(static_cast<double>(e.get_int64().value_unsafe()));
      break;
    case element_type::UINT64:
      w.Double(static_cast<double>(e.get_uint64().value_unsafe()));
      break;
    case element_type::DOUBLE:
      w.Double(e.get_double().value_unsafe());
      break;
    case element_type::STRING:
      // simdjson validates the whole text as UTF-8 and refuses unpaired surrogate escapes.
      w.ValidUtf8String(e.get_string().value_unsafe());
      break;
    case element_type::BOOL:
      w.Bool(e.get_bool().value_unsafe());
      break;
    default:
      w.Null();
      break;
  }
}

// Writes a tape node without recursion: as deep as the parser allows, never deeper than the
// stack can bear.
void WriteElement(Writer& w, const element& root) {
  struct Open {
    bool is_object;
    simdjson::dom::array::iterator it, end;  // arrays
    size_t next = 0;                         // objects: the next of members[depth]
  };
  std::vector<Open> stack;
  // The sorted members of each open object, by depth; kept between objects for their capacity.
  std::vector<std::vector<Member>> members;

  auto start = [&](const element& e) {
    switch (e.type()) {
      case element_type::ARRAY: {
        auto a = e.get_array().value_unsafe();
        w.BeginArray();
        if (a.begin() == a.end()) {
          w.EndArray();
        } else {
          stack.push_back(Open{false, a.begin(), a.end()});
        }
        break;
      }
      case element_type::OBJECT: {
        auto o = e.get_object().value_unsafe();
        w.BeginObject();
        if (o.begin() == o.end()) {
          w.EndObject();
          break;
        }
        if (members.size() <= stack.size()) members.resize(stack.size() + 1);
        SortedMembers(o, members[stack.size()]);
        stack.push_back(Open{true, {}, {}, 0});
        break;
      }
      default:
        WriteScalar(w, e);
    }
  };

  start(root);
  while (!stack.empty()) {
    const size_t depth = stack.size() - 1;
    Open& top = stack.back();
    if (top.is_object) {
      const std::vector<Member>& list = members[depth];
      if (top.next == list.size()) {
        stack.pop_back();
        w.EndObject();
        continue;
      }
      const Member& m = list[top.next++];
      w.ValidUtf8Key(m.key);
      start(m.value);  // may grow the stacks; top and list are not used after this
    } else {
      if (top.it == top.end) {
        stack.pop_back();
        w.EndArray();
        continue;
      }
      const element e = *top.it;
      ++top.it;
      start(e);
    }
  }
}

}  // namespace

Document::Document() : value_(std::make_shared<const json::Value>()) {}

Document::Document(json::Value v) : value_(std::make_shared<const json::Value>(std::move(v))) {}

Result<Document> Document::ParsePadded(std::string_view text) {
  // simdjson reads "-0" as the integer 0; a text that holds one is read as a Value instead.
  if (!internal::HasNegativeZero(text)) {
    if (simdjson::dom::parser* parser = internal::ThreadParser()) {
      auto parsed = std::make_shared<Parsed>();
      auto root = parser->parse_into_document(parsed->doc, text.data(), text.size(),
                                              /*realloc_if_needed=*/false);
      internal::ReleaseLargeParserBuffers(text.size());
      if (root.error() == simdjson::SUCCESS) {
        Document d;
        d.value_.reset();
        SetNode(d.node_, root.value_unsafe());
        d.parsed_ = std::move(parsed);
        return d;
      }
    }
  }
  ASSIGN_OR_RETURN(auto v, internal::ParseSlow(text));
  return Document(std::move(v));
}

bool Document::is_null() const {
  if (value_) return value_->is_null();
  return NodeOf(node_).type() == element_type::NULL_VALUE;
}

bool Document::is_object() const {
  if (value_) return value_->is_object();
  return NodeOf(node_).type() == element_type::OBJECT;
}

bool Document::is_string() const {
  if (value_) return value_->is_string();
  return NodeOf(node_).type() == element_type::STRING;
}

bool Document::is_boolean() const {
  if (value_) return value_->is_boolean();
  return NodeOf(node_).type() == element_type::BOOL;
}

std::string_view Document::string_value() const {
  if (value_)
    return value_->is_string() ? std::string_view(value_->get_ref<const std::string&>())
                               : std::string_view();
  const element e = NodeOf(node_);
  return e.type() == element_type::STRING ? e.get_string().value_unsafe() : std::string_view();
}

bool Document::bool_value() const {
  if (value_) return value_->is_boolean() && value_->get<bool>();
  const element e = NodeOf(node_);
  return e.type() == element_type::BOOL && e.get_bool().value_unsafe();
}

std::optional<Document> Document::member(std::string_view key) const {
  if (value_) {
    const Value* held = FindExact(*value_, key);
    if (held == nullptr) return std::nullopt;
    // Shares ownership of the whole value, pointing at one member of it.
    Document d;
    d.value_ = std::shared_ptr<const json::Value>(value_, held);
    d.held_ = held_;
    return d;
  }
  const element e = NodeOf(node_);
  if (e.type() != element_type::OBJECT) return std::nullopt;
  const simdjson::dom::object object = e.get_object().value_unsafe();
  std::optional<Document> found;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() != key) continue;
    if (!found) {
      found.emplace();
      found->value_.reset();
      found->parsed_ = parsed_;
      found->held_ = held_;
    }
    SetNode(found->node_, it.value());  // a later member of the same name replaces it
  }
  return found;
}

json::Value Document::ToValue() const {
  if (value_) return *value_;
  json::Value v;
  // The -0 texts never reach the tape, so the text is not needed for the check.
  (void)internal::Convert(NodeOf(node_), std::string_view(), v);
  return v;
}

void Document::Encode(Writer& w) const {
  if (value_) {
    w.Value(*value_);
    return;
  }
  WriteElement(w, NodeOf(node_));
}

bool operator==(const Document& d, const Value& v) { return d.ToValue() == v; }

std::ostream& operator<<(std::ostream& os, const Document& d) {
  std::string text;
  Writer w(&text);
  d.Encode(w);
  return os << text;
}

}  // namespace ovrin::json
