// JSON: the generic value, the reader, the writer and the helpers that decode records.
//
// The generic value is nlohmann::json with its default std::map objects, so the members of every
// map are kept in ascending byte order of their keys, which is the order the writer needs.
// Numbers read from outside (Parse) are always doubles (number_float); integers the program makes
// itself are number_integer (int64) and are written as plain integers.
//
// The writer is our own: compact, "<" ">" "&" U+2028 U+2029 escaped as \u003c \u003e \u0026
// \u2028 \u2029, invalid UTF-8 written as \ufffd, doubles in their shortest round-trip form in
// plain notation for 1e-6 <= |x| < 1e21 and as 1e+21 / 1e-7 outside it. Records write themselves
// member by member through Writer, in their declared order.
//
// A Document holds a parsed text as the parser left it (one flat tape) instead of as a Value tree,
// and writes itself from there: an answer of megabytes is then held once, not as bytes, tree and
// text. Writing it gives byte for byte what writing the Value that Parse makes of the same text
// gives (members sorted, the last of a repeated name kept, numbers as doubles).
//
// All functions are reentrant; Parse keeps a per-thread parser.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace ovrin::json {

using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

// Documents nested deeper than this are rejected, never recursed into.
inline constexpr size_t kMaxDepth = 10000;

// ---- Reading -------------------------------------------------------------------------------

// Parses exactly one JSON document (RFC 8259; white space around it allowed, nothing else).
// Numbers become doubles; a number outside the double range is an error. Invalid UTF-8 in strings
// and unpaired surrogate escapes become U+FFFD. A repeated member name keeps the last value.
// Errors read "json: <what> at offset <n>" or "json: exceeded max depth".
Result<Value> Parse(std::string_view text);

// Frees what this thread's parser keeps for the next Parse (about 100 KiB however small the
// texts were: its depth bookkeeping is sized for kMaxDepth); the next Parse on this thread makes
// it again. For programs with many threads that each parse a small text and then wait long (a
// network server's connection threads), where what every idle parser keeps adds up.
void ReleaseThreadParser();

// ---- Writing -------------------------------------------------------------------------------

class Writer;
class Document;

// Something that writes one JSON value on demand, compact or indented as the writer it is given.
// Encode must write the same value each time it is called (a frame too large is written, then
// measured).
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void Encode(Writer& w) const = 0;
};

// Streams JSON text onto the end of a string, or only measures it. Separators are inserted
// automatically; the caller only has to call Key before each member value and balance Begin/End.
// The first failure (a non-finite number) is kept and reported by status(); later calls still
// write something, but the text is then not to be used.
class Writer {
 public:
  // indent = false: compact. indent = true: two spaces per level, ": " after a name, empty
  // objects and arrays as {} and [], no trailing line feed. out = nullptr: nothing is written,
  // only size() counts what would have been, at the cost of walking the values but without
  // building any text (so that a reply found too large can still report its exact size).
  explicit Writer(std::string* out, bool indent = false);

  // Text written in pieces, for text of megabytes written once without measuring it first: the
  // writer moves `out` onto `done` whenever it has reached `piece_bytes` and goes on in a fresh
  // string, so the text never needs a buffer of its whole size nor a copy when one grows. Once
  // more than `limit` bytes have been written (the pieces and what `out` holds, counted from the
  // start of `out` as given) the text so far is dropped, `over` is set and nothing more is kept:
  // the writer then costs no memory, and a caller that needs the exact size measures again.
  //
  // With `charge` set, the text is paid for before it is written: before each value, when the
  // text kept (the pieces, the current one and, for a string, the string about to be written)
  // would pass `charged`, charge(size it will reach) is called and returns the new `charged`
  // (it may block, as a budget's draw does, and may return less when it cannot do better).
  struct Pieces {
    size_t piece_bytes;
    size_t limit;
    std::vector<std::string> done;
    size_t done_bytes = 0;  // the size of everything in `done`
    bool over = false;
    std::function<size_t(size_t)> charge;
    size_t charged = 0;
  };
  Writer(std::string* out, Pieces* pieces);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  // The same for text known to be valid UTF-8 (a validating parser handed it out), which is then
  // not checked again; anything else in it would be written as it is.
  void ValidUtf8Key(std::string_view key);
  void ValidUtf8String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Any generic value: object members in the map's (ascending byte) order.
  void Value(const json::Value& v);
  // JSON text that a record's own encoder has already written, placed as the next value verbatim.
  // The text must be one valid compact JSON value.
  void RawValue(std::string_view json_text);
  // A string value whose text is the indented JSON of what `value` writes, escaped as it is
  // written: the same bytes as String(MarshalIndent(...)) without building the indented text.
  void IndentedText(const Encoder& value);

  // Bytes written (or, without an output string, counted) by this writer so far; with pieces,
  // those of every piece (meaningless once over the limit).
  size_t size() const;
  Result<void> status() const;

 private:
  // `upcoming`: the bytes the value will write at least, when that may be many (a string).
  void BeforeValue(size_t upcoming = 0);
  // Moves a full piece aside, or drops the text past the limit, and pays for what is about to be
  // written (pieces_ only).
  void NextPiece(size_t upcoming);
  void NewLine();
  void Put(char c);
  void Put(std::string_view s);
  void PutQuoted(std::string_view s, bool valid_utf8);
  void KeyOf(std::string_view key, bool valid_utf8);

  std::string* out_;  // nullptr: count only
  Pieces* pieces_ = nullptr;  // shared with the inner writer of IndentedText
  size_t start_;      // out_'s size when the writer began
  size_t counted_ = 0;
  bool indent_;
  // 1 inside IndentedText: everything written is the content of an enclosing string literal.
  int level_ = 0;
  // One entry per open container: whether it already holds an element.
  std::vector<unsigned char> has_element_;  // not vector<bool>: this is on the hot path
  bool after_key_ = false;
  std::optional<Error> error_;
};

// The compact text of a generic value, or the writer's error.
Result<std::string> Marshal(const Value& v);
// The indented text of a generic value (two spaces, ": "), or the writer's error.
Result<std::string> MarshalIndent(const Value& v);

// Appends s as a JSON string literal (quotes included) with the escapes above.
void AppendQuoted(std::string& out, std::string_view s);

// The shortest text that reads back to v, in the JSON number form above. v must be finite.
std::string FormatNumber(double v);
// The "%v" text of a double: shortest digits, plain notation when the decimal exponent is in
// [-4, 6), else d.ddde+XX with a sign and at least two exponent digits ("1e+06", "1.5e-05").
std::string FormatGeneral(double v);

// ---- Documents -----------------------------------------------------------------------------

// One JSON value, read-only: either a node of a parsed text kept in the parser's flat form, or a
// generic Value. Copies share what they hold. Threads: a Document may be read and written from
// any number of threads at once.
class Document final : public Encoder {
 public:
  // null.
  Document();
  // The value itself (nothing is re-parsed).
  explicit Document(json::Value v);

  // Parses exactly one document with the verdicts, error texts and value of Parse. `text` must
  // be followed in memory by kDocumentPadding readable bytes (any content), so that it can be
  // parsed where it lies instead of being copied first. Texts the fast parser leaves to the slow
  // one (invalid UTF-8, lone surrogates, -0, integers beyond 64 bits) come back holding a Value.
  static Result<Document> ParsePadded(std::string_view text);

  bool is_null() const;
  bool is_object() const;
  bool is_string() const;
  bool is_boolean() const;
  // The text of a string value, valid as long as any copy of the document lives; "" otherwise.
  std::string_view string_value() const;
  // The value of a boolean; false otherwise.
  bool bool_value() const;
  // The member `key` of an object (the last one of that name, as Parse keeps it); nullopt when
  // absent or when this is not an object.
  std::optional<Document> member(std::string_view key) const;

  // Keeps `resource` alive as long as this document or any copy made from it from now on (its
  // members included): what the document's memory was charged to, say.
  void Hold(std::shared_ptr<const void> resource) { held_ = std::move(resource); }

  // The generic value (a tree is built: for tests and small values; copying and comparing Value
  // trees recurses, so not for the deepest documents).
  json::Value ToValue() const;
  // Writes the value into w.
  void Encode(Writer& w) const override;

 private:
  struct Parsed;
  std::shared_ptr<const Parsed> parsed_;  // the parsed text, when this is a node of one
  unsigned char node_[16] = {};           // where in it: the parser's element (trivially copyable)
  std::shared_ptr<const json::Value> value_;  // when this holds a generic value
  std::shared_ptr<const void> held_;          // see Hold
};

inline constexpr size_t kDocumentPadding = 64;

// Equal when the generic value of `d` equals `v` (for tests).
bool operator==(const Document& d, const Value& v);
// The compact text (for test failures).
std::ostream& operator<<(std::ostream& os, const Document& d);

// ---- Decoding records ----------------------------------------------------------------------
//
// Records are decoded from generic values: members are found by their exact name first, else by a
// name that differs only in ASCII letter case; unknown members are ignored; a null or absent member
// leaves the field as it was; a member of the wrong JSON type is an error.

// The member of `object` named `name` by the rule above, or nullptr (also when `object` is not an
// object).
const Value* FindMember(const Value& object, std::string_view name);
inline Value* FindMember(Value& object, std::string_view name) {
  return const_cast<Value*>(FindMember(static_cast<const Value&>(object), name));
}

// The member named exactly `name` (the comparison that protocols with case-sensitive names and
// the service's own objects want), or nullptr; for a Value, also when it is not an object.
const Value* FindExact(const Object& object, std::string_view name);
const Value* FindExact(const Value& object, std::string_view name);
inline Value* FindExact(Object& object, std::string_view name) {
  return const_cast<Value*>(FindExact(static_cast<const Object&>(object), name));
}

// "string", "number", "bool", "array", "object" or "null".
std::string_view KindName(const Value& v);

// "json: cannot unmarshal <kind of got> into <field> of type <type>".
Error TypeError(const Value& got, std::string_view field, std::string_view type);
// A number that does not fit an integer member: "json: cannot unmarshal number <got> into field
// <name> of type <type>", the number in its shortest form.
Error RangeError(const Value& got, std::string_view name, std::string_view type);

// Each reads the member `name` of `object` into `out`. Absent or null: `out` unchanged and success.
// Integer fields accept numbers with an integral value inside the field's range.
Result<void> DecodeString(const Value& object, std::string_view name, std::string& out);
Result<void> DecodeBool(const Value& object, std::string_view name, bool& out);
Result<void> DecodeInt64(const Value& object, std::string_view name, int64_t& out);
Result<void> DecodeUint64(const Value& object, std::string_view name, uint64_t& out);
Result<void> DecodeDouble(const Value& object, std::string_view name, double& out);
Result<void> DecodeStringList(const Value& object, std::string_view name,
                              std::vector<std::string>& out);
// A JSON object member into a map (replacing it). A non-object is a type error.
Result<void> DecodeObject(const Value& object, std::string_view name, Object& out);

// ---- What a text will cost once read ------------------------------------------------------
//
// Before a large text is read, what reading it will take in memory: the bytes of the text say
// little (a megabyte of [1,1,1,...] is half a million values), so the text is walked once, building
// nothing, and its tokens are counted. The costs are estimates from above of what the allocator
// will hand out, for budgets to draw by; they hold for any text Parse accepts and stay finite and
// cheap for any other.

struct Shape {
  size_t numbers = 0;            // number tokens
  size_t literals = 0;           // true, false, null
  size_t strings = 0;            // string tokens, member names included
  size_t string_bytes = 0;       // their bytes between the quotes, as written
  size_t long_strings = 0;       // strings of more than 15 bytes (kept outside a string object)
  size_t long_string_bytes = 0;  // their bytes
  size_t arrays = 0;
  size_t objects = 0;
  size_t members = 0;            // name-value pairs (one per ':')
  size_t commas = 0;
};

// Counts the tokens of `text` in one pass. Never fails; text that is not JSON is counted as far as
// its bytes look like tokens.
Shape ShapeOf(std::string_view text);

// The memory a Document parsed from a text of this shape holds (the parser's tape and unescaped
// strings), together with the index of the text's tokens that parsing builds on the way.
size_t DocumentCost(const Shape& shape);
// The memory a Value that Parse builds from a text of this shape holds: the values, their heap
// blocks, and the room lists keep for growth while they are read.
size_t ValueCost(const Shape& shape);

// ---- Exact numbers ------------------------------------------------------------------------
//
// A generic value holds every number as a double, which carries integers exactly only up to 2^53.
// Where a record field must hold a wider integer exactly, these read it from the document's text.

// The text of the value that Parse(text) keeps at `path`: member path[0] of the top-level object,
// then member path[1] of that member's object, and so on. Names are matched exactly after
// unescaping, as Parse reads them, and a repeated name counts by its last occurrence, as in Parse.
// nullopt when a level is missing or is not an object. `text` must be a document that Parse
// accepts. A walk over the text that builds no values.
std::optional<std::string_view> MemberText(std::string_view text,
                                           std::initializer_list<std::string_view> path);

// The members of the object whose text is `text`, in the order written: each name as its string
// literal (quotes and escapes as written) and its value's text. Empty when `text` does not start
// with an object. A walk that builds no values; on text that Parse would refuse it stops at the
// first member it cannot make out, or at the end of the text.
std::vector<std::pair<std::string_view, std::string_view>> MemberTexts(std::string_view text);

// The integer that the JSON number `number` denotes when it is a whole number from 0 to 2^64 - 1
// ("18446744073709551615", "1e3", "5.0", "-0"); nullopt for any other number or text.
std::optional<uint64_t> ExactUint64(std::string_view number);

namespace internal {

// The length (2 to 4) of the well-formed UTF-8 sequence that starts at p, or 0 when the byte at p
// does not start one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut
// off by end). p < end and *p >= 0x80. Reader and writer both replace each byte for which this
// is 0 by U+FFFD, byte by byte.
inline size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Parse without its fast path: the reader Parse falls back on. Same contract as Parse; exposed
// so tests can hold both paths to the same verdicts.
Result<Value> ParseSlow(std::string_view text);

}  // namespace internal

}  // namespace ovrin::json
