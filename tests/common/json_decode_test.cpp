// Decoding record fields from generic values: member lookup, type errors and integer ranges.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace ovrin::json {
namespace {

// Doc records a non-fatal failure with the parser's message when the text does not parse, and
// returns a default Value. A bad fixture therefore fails its test without stopping the lookups
// that follow.
Value Doc(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().message();
  return v.ok() ? *v : Value();
}

// An exact name wins over case folding: seq gives 3 and Seq gives 2. FindMember falls back to an
// ASCII case-insensitive match only when no member has the exact name, as kind and KIND finding
// Kind show. Arrays and null give nullptr, not an error.
TEST(JsonDecodeTest, FindMemberPrefersExactNameThenAsciiCase) {
  const Value v = Doc(R"({"SEQ":1,"Seq":2,"seq":3,"Kind":"x","É":4})");
  ASSERT_NE(FindMember(v, "seq"), nullptr);
  EXPECT_EQ(*FindMember(v, "seq"), 3.0);
  EXPECT_EQ(*FindMember(v, "Seq"), 2.0);
  ASSERT_NE(FindMember(v, "kind"), nullptr);
  EXPECT_EQ(*FindMember(v, "kind"), "x");
  EXPECT_EQ(*FindMember(v, "KIND"), "x");
  EXPECT_EQ(FindMember(v, "é"), nullptr) << "only ASCII letters fold";
  EXPECT_EQ(FindMember(v, "kin"), nullptr);
  EXPECT_EQ(FindMember(v, "missing"), nullptr);
  EXPECT_EQ(FindMember(Doc("[1]"), "seq"), nullptr);
  EXPECT_EQ(FindMember(Doc("null"), "seq"), nullptr);
}

TEST(JsonDecodeTest, KindNamesAndTypeErrorText) {
  // Signed, unsigned and floating Values all report "number", so KindName follows the JSON kind
  // rather than the C++ type the Value stores.
  const std::pair<Value, std::string_view> kinds[] = {
      {Value("s"), "string"},       {Value(1.5), "number"},     {Value(int64_t{-1}), "number"},
      {Value(uint64_t{1}), "number"}, {Value(true), "bool"},    {Value::array(), "array"},
      {Value::object(), "object"},  {Value(nullptr), "null"},
  };
  for (const auto& [v, want] : kinds) EXPECT_EQ(KindName(v), want) << v.dump();
  // The message has the shape "json: cannot unmarshal <kind> into <where> of type <type>", with
  // the second argument put in verbatim.
  EXPECT_EQ(TypeError(Value("1"), "field seq", "uint64").message(),
            "json: cannot unmarshal string into field seq of type uint64");
}

TEST(JsonDecodeTest, IntegersAcceptOnlyIntegralValuesInRange) {
  struct Case {
    std::string doc;
    std::optional<uint64_t> want_u;  // nullopt: error
    std::string err_u;
    std::optional<int64_t> want_i;
    std::string err_i;
  };
  // Each document goes through both decoders. Integers here arrive through a double, so an error
  // message prints the double's shortest form (9223372036854776000, 1e+300), not the source
  // digits. 5e2 and -0 are integral once parsed and are accepted, and SEQ is found by case
  // folding.
  const Case cases[] = {
      {R"({"seq":5})", 5, "", 5, ""},
      {R"({"SEQ":5e2})", 500, "", 500, ""},
      {R"({"seq":-0})", 0, "", 0, ""},
      {R"({"seq":1.5})", std::nullopt, "json: cannot unmarshal number 1.5 into field seq of type uint64",
       std::nullopt, "json: cannot unmarshal number 1.5 into field seq of type int64"},
      {R"({"seq":-1})", std::nullopt, "json: cannot unmarshal number -1 into field seq of type uint64",
       -1, ""},
      {R"({"seq":9007199254740992})", 9007199254740992, "", 9007199254740992, ""},
      // -2^63 is exact as a double; 2^63 - 1 reads as 2^63, which is out of range.
      {R"({"seq":-9223372036854775808})", std::nullopt,
       "json: cannot unmarshal number -9223372036854776000 into field seq of type uint64",
       std::numeric_limits<int64_t>::min(), ""},
      {R"({"seq":9223372036854775807})", 9223372036854775808u, "", std::nullopt,
       "json: cannot unmarshal number 9223372036854776000 into field seq of type int64"},
      {R"({"seq":18446744073709551615})", std::nullopt,
       "json: cannot unmarshal number 18446744073709552000 into field seq of type uint64", std::nullopt,
       "json: cannot unmarshal number 18446744073709552000 into field seq of type int64"},
      {R"({"seq":1e300})", std::nullopt, "json: cannot unmarshal number 1e+300 into field seq of type uint64",
       std::nullopt, "json: cannot unmarshal number 1e+300 into field seq of type int64"},
      {R"({"seq":"1"})", std::nullopt, "json: cannot unmarshal string into field seq of type uint64",
       std::nullopt, "json: cannot unmarshal string into field seq of type int64"},
      {R"({"seq":true})", std::nullopt, "json: cannot unmarshal bool into field seq of type uint64",
       std::nullopt, "json: cannot unmarshal bool into field seq of type int64"},
      {R"({"seq":[1]})", std::nullopt, "json: cannot unmarshal array into field seq of type uint64",
       std::nullopt, "json: cannot unmarshal array into field seq of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const Value v = Doc(c.doc);
    // Outputs start at 77, which no case expects, so a decode that reports success without writing
    // would fail the check.
    uint64_t u = 77;
    auto ru = DecodeUint64(v, "seq", u);
    if (c.want_u) {
      ASSERT_TRUE(ru.ok()) << ru.error().message();
      EXPECT_EQ(u, *c.want_u);
    } else {
      ASSERT_FALSE(ru.ok());
      EXPECT_EQ(ru.error().message(), c.err_u);
    }
    int64_t i = 77;
    auto ri = DecodeInt64(v, "seq", i);
    if (c.want_i) {
      ASSERT_TRUE(ri.ok()) << ri.error().message();
      EXPECT_EQ(i, *c.want_i);
    } else {
      ASSERT_FALSE(ri.ok());
      EXPECT_EQ(ri.error().message(), c.err_i);
    }
  }

  // Integers the program made itself are range-checked too.
  const Value made = {{"big", std::numeric_limits<uint64_t>::max()}, {"neg", int64_t{-3}}};
  // Values built in code keep their exact integer. uint64 max passes DecodeUint64 unchanged but
  // fails DecodeInt64. An int64 -3 is refused for uint64 with its integer text, not a double's
  // form.
  int64_t i = 0;
  EXPECT_FALSE(DecodeInt64(made, "big", i).ok());
  uint64_t u = 0;
  EXPECT_TRUE(DecodeUint64(made, "big", u).ok());
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  auto neg = DecodeUint64(made, "neg", u);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().message(), "json: cannot unmarshal number -3 into field neg of type uint64");
}

// Every decoder runs on every null member and on the absent name, and each must return ok. Any
// single write would show in the checks after the loop.
TEST(JsonDecodeTest, NullAndAbsentLeaveFieldsAlone) {
  const Value v = Doc(R"({"s":null,"b":null,"n":null,"l":null,"o":null})");
  std::string s = "keep";
  bool b = true;
  int64_t i = 7;
  uint64_t u = 8;
  double d = 9.5;
  std::vector<std::string> l = {"keep"};
  Object o = {{"keep", 1}};
  for (std::string_view name : {"s", "b", "n", "l", "o", "absent"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(DecodeString(v, name, s).ok());
    EXPECT_TRUE(DecodeBool(v, name, b).ok());
    EXPECT_TRUE(DecodeInt64(v, name, i).ok());
    EXPECT_TRUE(DecodeUint64(v, name, u).ok());
    EXPECT_TRUE(DecodeDouble(v, name, d).ok());
    EXPECT_TRUE(DecodeStringList(v, name, l).ok());
    EXPECT_TRUE(DecodeObject(v, name, o).ok());
  }
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(u, 8u);
  EXPECT_EQ(d, 9.5);
  EXPECT_EQ(l, std::vector<std::string>{"keep"});
  EXPECT_EQ(o.size(), 1u);
}

// name reaches Name by case folding. The list's null element decodes as an empty string.
// DecodeObject replaces the old contents rather than merging, so old is gone and the size is 2.
// The n member dumps as 1.0 because parsed numbers are held as doubles.
TEST(JsonDecodeTest, FieldsOfEachTypeDecodeOrFailWithTypeError) {
  const Value v = Doc(R"({"Name":"名字","ok":true,"ratio":0.25,"tags":["a",null,"b"],
                          "meta":{"k":"v","n":1},"bad_tags":["a",1],"num":3})");
  std::string s;
  ASSERT_TRUE(DecodeString(v, "name", s).ok());
  EXPECT_EQ(s, "名字");
  bool b = false;
  ASSERT_TRUE(DecodeBool(v, "ok", b).ok());
  EXPECT_TRUE(b);
  double d = 0;
  ASSERT_TRUE(DecodeDouble(v, "ratio", d).ok());
  EXPECT_EQ(d, 0.25);
  std::vector<std::string> tags = {"old"};
  ASSERT_TRUE(DecodeStringList(v, "tags", tags).ok());
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "b"}));
  Object meta = {{"old", 1}};
  ASSERT_TRUE(DecodeObject(v, "meta", meta).ok());
  EXPECT_EQ(Value(meta).dump(), R"({"k":"v","n":1.0})");

  struct Case {
    std::function<Result<void>()> decode;
    std::string want;
  };
  // Type names in the messages are spelled float64, []string and map[string]any. A wrong element
  // inside a list reports the element's type, string, under the list's field name.
  const Case errors[] = {
      {[&] { return DecodeString(v, "num", s); }, "json: cannot unmarshal number into field num of type string"},
      {[&] { return DecodeBool(v, "name", b); }, "json: cannot unmarshal string into field name of type bool"},
      {[&] { return DecodeDouble(v, "ok", d); }, "json: cannot unmarshal bool into field ok of type float64"},
      {[&] { return DecodeStringList(v, "name", tags); },
       "json: cannot unmarshal string into field name of type []string"},
      {[&] { return DecodeStringList(v, "bad_tags", tags); },
       "json: cannot unmarshal number into field bad_tags of type string"},
      {[&] { return DecodeObject(v, "tags", meta); },
       "json: cannot unmarshal array into field tags of type map[string]any"},
  };
  for (const auto& c : errors) {
    auto r = c.decode();
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A failed decode leaves the field as it was.
  EXPECT_EQ(s, "名字");
  // tags still holds the earlier result after two failed list decodes. That includes bad_tags,
  // whose first element "a" was valid, so a list decode writes the field only after every element
  // passes.
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(meta.size(), 2u);
}

}  // namespace
}  // namespace ovrin::json

namespace ovrin::json {
namespace {

TEST(JsonExactTest, ExactUint64ReadsWholeNumbersOnly) {
  struct Case {
    std::string number;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"-0.0e5", 0},
      {"0e99999999999999999999", 0},
      {"42", 42},
      {"1e3", 1000},
      {"5.0", 5},
      {"100e-2", 1},
      {"0.5e1", 5},
      {"9007199254740993", 9007199254740993u},
      {"18446744073709551615", 18446744073709551615u},
      {"1.8446744073709551615e19", 18446744073709551615u},
      {"18446744073709551615" + std::string(300, '0') + "e-300", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"1e20", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"1e-99999999999999999999", std::nullopt},
      {"1.5", std::nullopt},
      {"1e-1", std::nullopt},
      {"9007199254740993.5", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"1.", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"\"1\"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ExactUint64(c.number), c.want) << c.number;
}

// MemberText returns the raw source slice of the member named by the path from the top-level
// object, keeping inner whitespace. For repeated names it returns the last, as Parse keeps it.
// Escaped names are compared after unescaping. Braces and quotes inside strings are not taken as
// structure, and names match exactly with no case folding.
TEST(JsonExactTest, MemberTextFindsWhatParseKeeps) {
  struct Case {
    std::string doc;
    std::vector<std::string> path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"a":{"b":12345678901234567890}})", {"a", "b"}, "12345678901234567890"},
      {R"( { "a" : { "b" : 1e3 } } )", {"a", "b"}, "1e3"},
      {R"({"a":{"b":1},"a":{"b":2}})", {"a", "b"}, "2"},   // the last of repeated names
      {R"({"a":{"b":1,"b":[3, {"c":4}]}})", {"a", "b"}, R"([3, {"c":4}])"},
      {R"({"\u0061":{"b\u0000":7}})", {"a", std::string("b\0", 2)}, "7"},
      {R"({"x":"}{\"a\":9","a":{"s":"]\\","b":5}})", {"a", "b"}, "5"},
      {R"({"x":{"a":{"b":1}},"y":["a",{"b":2}]})", {"a", "b"}, std::nullopt},  // only nested
      {R"({"A":{"b":1}})", {"a", "b"}, std::nullopt},  // names match exactly
      {R"({"a":[{"b":1}]})", {"a", "b"}, std::nullopt},  // not an object
      {R"({"a":{}})", {"a", "b"}, std::nullopt},
      {R"([{"a":1}])", {"a"}, std::nullopt},
      {"{\"a\xff\":1}", {"a\xEF\xBF\xBD"}, "1"},  // invalid UTF-8 in a name, as Parse reads it
  };
  for (const Case& c : cases) {
    // Only texts that Parse accepts are used, so MemberText is compared on valid documents alone.
    ASSERT_TRUE(Parse(c.doc).ok()) << c.doc;
    std::optional<std::string_view> got;
    // The path is passed as a braced list, so the one-name and two-name paths need separate calls.
    if (c.path.size() == 1) {
      got = MemberText(c.doc, {c.path[0]});
    } else {
      got = MemberText(c.doc, {c.path[0], c.path[1]});
    }
    // Turning the view into a string compares contents, and nullopt on both sides counts as a
    // match.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.doc;
  }
}

}  // namespace
}  // namespace ovrin::json
