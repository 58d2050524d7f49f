// Argument coercion: the conversion table, the missing-vs-blank rules, defaults, the readers and
// the payload accessors, with the exact refusal texts.
#include "plotra/coerce.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "json_text.h"

namespace ovrin::plotra {
namespace {

using json::Value;

using ovrin::testing::J;

// Int makes an integer-kind value, so rows built with it check int64 results, while Text wraps the
// input as a JSON string.
Value Int(int64_t v) { return Value(v); }
Value Text(std::string_view s) { return Value(std::string(s)); }

// Builds a parameter from its name and type only; every other ToolParam field keeps its
// default-constructed value unless a test sets it afterwards.
ToolParam Param(std::string name, std::string type) {
  ToolParam p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  return p;
}

// Declares the array's elements as strings. In the table, this is the case where non-JSON text is
// split on commas; object items and no item type refuse that text instead.
ToolParam StringItems(ToolParam p) {
  p.Items = json::Object{{"type", "string"}};
  return p;
}

// Same value and same kind of number: an integer coercion must yield int64, not a double.
void ExpectSameValue(const Value& got, const Value& want, const std::string& label) {
  // Equal values alone do not show the kind of number, so for numbers the float flag is also
  // compared. For example, "int from 3.99" must give integer 3 and not 3.0.
  EXPECT_EQ(got, want) << label << " got " << got.dump();
  if (want.is_number()) {
    EXPECT_EQ(got.is_number_float(), want.is_number_float()) << label << " got " << got.dump();
  }
}

// One table row: want is read only when err is empty, and err must match the refusal text exactly.
struct ValueCase {
  std::string label;
  ToolParam param;
  Value input;
  Value want;       // when err is empty
  std::string err;  // expected error text
};

// Runs every coercion through coerceValue, grouped by the parameter's declared type. Names in the
// error texts come from the parameter, so "count", "ratio", "flag", "tags", "items", "list",
// "fields" and "title" tell which branch refused.
TEST(CoerceTest, ValueConversionTable) {
  const ToolParam integer = Param("count", "integer");
  const ToolParam number = Param("ratio", "number");
  const ToolParam boolean = Param("flag", "boolean");
  const ToolParam strings = StringItems(Param("tags", "array"));
  // Built in an immediately invoked lambda because Items must change after Param returns, and the
  // result stays const.
  const ToolParam objects = [] {
    ToolParam p = Param("items", "array");
    p.Items = json::Object{{"type", "object"}};
    return p;
  }();
  // Has no Items at all, so it shows that a missing item type refuses comma text just as object
  // items do.
  const ToolParam untyped_items = Param("list", "array");
  const ToolParam object = Param("fields", "object");
  const ToolParam text = Param("title", "string");
  const ToolParam odd = Param("title", "Integer");  // types are case-sensitive: this is text

  // Integers truncate toward zero (3.99 to 3, -2.9 to -2, "4.5" to 4). Text accepts a sign and an
  // exponent, but not hex. Failed text reports "invalid integer: " plus the untrimmed text, while
  // other kinds and out-of-range numbers report the name form. Numbers given to booleans map zero
  // to false and anything else to true. Comma splitting trims the pieces and drops empty ones. The
  // generic text form prints 1000000 as "1e+06", 0.000015 as "1.5e-05", lists space-separated with
  // null as "<nil>", and objects as "map[...]" with sorted keys.
  const std::vector<ValueCase> cases = {
      // integer
      {"int from 3.99", integer, J("3.99"), Int(3), ""},
      {"int from -2.9", integer, J("-2.9"), Int(-2), ""},
      {"int from int64", integer, Int(7), Int(7), ""},
      {"int from padded text", integer, Text("  42 "), Int(42), ""},
      {"int from text 4.5", integer, Text("4.5"), Int(4), ""},
      {"int from text 1e3", integer, Text("1e3"), Int(1000), ""},
      {"int from text +8", integer, Text("+8"), Int(8), ""},
      {"int from text abc", integer, Text("abc"), {}, "invalid integer: abc"},
      {"int from two blanks", integer, Text("  "), {}, "invalid integer:   "},
      {"int from true", integer, J("true"), {}, "count 必须是整数"},
      {"int from list", integer, J("[1]"), {}, "count 必须是整数"},
      {"int from object", integer, J("{}"), {}, "count 必须是整数"},
      {"int from 1e30", integer, J("1e30"), {}, "count 必须是整数"},
      {"int from huge text", integer, Text("99999999999999999999"), {},
       "invalid integer: 99999999999999999999"},
      {"int from hex text", integer, Text("0x10"), {}, "invalid integer: 0x10"},
      // number
      {"number from text 1e3", number, Text("1e3"), J("1000"), ""},
      {"number from padded text", number, Text(" -2.5 "), J("-2.5"), ""},
      {"number from int64", number, Int(3), J("3"), ""},
      {"number from text abc", number, Text("abc"), {}, "ratio 必须是数字"},
      {"number from text inf", number, Text("inf"), {}, "ratio 必须是数字"},
      {"number from text 1e400", number, Text("1e400"), {}, "ratio 必须是数字"},
      {"number from bool", number, J("false"), {}, "ratio 必须是数字"},
      {"number from list", number, J("[]"), {}, "ratio 必须是数字"},
      // boolean
      {"bool from Yes", boolean, Text("Yes"), J("true"), ""},
      {"bool from padded ON", boolean, Text("  ON "), J("true"), ""},
      {"bool from 1 text", boolean, Text("1"), J("true"), ""},
      {"bool from y", boolean, Text("y"), J("true"), ""},
      {"bool from off", boolean, Text("off"), J("false"), ""},
      {"bool from N", boolean, Text("N"), J("false"), ""},
      {"bool from FALSE", boolean, Text("FALSE"), J("false"), ""},
      {"bool from maybe", boolean, Text("maybe"), {}, "flag 必须是布尔值"},
      {"bool from number 0", boolean, J("0"), J("false"), ""},
      {"bool from number 0.5", boolean, J("0.5"), J("true"), ""},
      {"bool from int64 -1", boolean, Int(-1), J("true"), ""},
      {"bool from bool", boolean, J("true"), J("true"), ""},
      {"bool from object", boolean, J("{}"), {}, "flag 必须是布尔值"},
      // array
      {"split text", strings, Text("a, b,,c"), J(R"(["a","b","c"])"), ""},
      {"split only commas", strings, Text(" , ,"), J("[]"), ""},
      {"JSON list in text", strings, Text(R"( ["x", "y"] )"), J(R"(["x","y"])"), ""},
      {"JSON number in text", strings, Text("5"), {}, "tags 必须是数组"},
      {"JSON object in text", strings, Text(R"({"a":1})"), {}, "tags 必须是数组"},
      {"blank text", strings, Text("   "), J("[]"), ""},
      {"list unchanged", strings, J(R"([1, "2", null])"), J(R"([1,"2",null])"), ""},
      {"not JSON, object items", objects, Text("a,b"), {}, "items 必须是 JSON 数组"},
      {"not JSON, no items type", untyped_items, Text("a,b"), {}, "list 必须是 JSON 数组"},
      {"JSON list, object items", objects, Text(R"([{"a":1}])"), J(R"([{"a":1}])"), ""},
      {"array from number", strings, J("3"), {}, "tags 必须是数组"},
      {"array from bool", strings, J("true"), {}, "tags 必须是数组"},
      {"array from object", strings, J("{}"), {}, "tags 必须是数组"},
      // object
      {"object from {} text", object, Text("{}"), J("{}"), ""},
      {"object from JSON text", object, Text(R"( {"k": [1]} )"), J(R"({"k":[1]})"), ""},
      {"object from [] text", object, Text("[]"), {}, "fields 必须是对象"},
      {"object from lone brace", object, Text("{"), {}, "fields 必须是 JSON 对象"},
      {"object from blanks", object, Text("   "), {}, "fields 不能为空对象"},
      {"object unchanged", object, J(R"({"a":{"b":null}})"), J(R"({"a":{"b":null}})"), ""},
      {"object from list", object, J("[]"), {}, "fields 必须是对象"},
      {"object from number", object, J("1"), {}, "fields 必须是对象"},
      // any other type: the generic text form
      {"text from 1000000", text, J("1000000"), Text("1e+06"), ""},
      {"text from 12", text, J("12"), Text("12"), ""},
      {"text from int64", text, Int(-12), Text("-12"), ""},
      {"text from 2.5", text, J("2.5"), Text("2.5"), ""},
      {"text from 0.0001", text, J("0.0001"), Text("0.0001"), ""},
      {"text from 0.000015", text, J("0.000015"), Text("1.5e-05"), ""},
      {"text from 123456.7", text, J("123456.7"), Text("123456.7"), ""},
      {"text from true", text, J("true"), Text("true"), ""},
      {"text unchanged", text, Text(" a "), Text(" a "), ""},
      {"text from list", text, J(R"([1,"a",null])"), Text("[1 a <nil>]"), ""},
      {"text from object", text, J(R"({"b":1,"a":[true]})"), Text("map[a:[true] b:1]"), ""},
      {"case-sensitive type", odd, J("5"), Text("5"), ""},
  };
  // Successful rows compare value and number kind; refused rows compare the exact message. ASSERT
  // returns from the whole test, so rows after a failing one are not run.
  for (const auto& c : cases) {
    auto got = coerceValue(c.input, c.param);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message();
      ExpectSameValue(*got, c.want, c.label);
    } else {
      // On an unexpected success, the message shows the value that was produced in place of the
      // refusal.
      ASSERT_FALSE(got.ok()) << c.label << " got " << got->dump();
      EXPECT_EQ(got.error().message(), c.err) << c.label;
    }
  }
}

// Long digit runs against large exponents: the value is what a correctly rounding reader makes of
// the whole text, so a run of zeros must not hide how large or small the number really is.
TEST(CoerceTest, DecimalTextsWithLongDigitRuns) {
  // 150000 zeros shift the real magnitude far from the exponent. For example, "0." plus zeros plus
  // "1e+150001" puts the 1 at 10^-150001, and the exponent brings it back to exactly 1. Likewise,
  // "e+150310" gives 10^309, which is above the largest double, so it is refused.
  const std::string zeros(150000, '0');
  struct Case {
    std::string label;
    std::string text;
    // Rows that are refused give no double to compare, so their expectation is empty.
    std::optional<double> want;  // nullopt: refused as too large
  };
  // 9007199254740993 lies exactly halfway between the doubles 9007199254740992 and
  // 9007199254740994. Alone, it is a tie and goes to the even neighbour, ...992. A 1 far behind
  // the zeros makes it just above halfway, so it rounds up to ...994. 10^-323 rounds to the
  // subnormal 9.88e-324, and 10^-330 rounds to zero.
  const std::vector<Case> cases = {
      {"0.0..01e+1000000 overflows", "0." + zeros + "1e+1000000", std::nullopt},
      {"10..0e-1000000 is a zero", "1" + zeros + "e-1000000", 0.0},
      {"-10..0e-1000000 is a negative zero", "-1" + zeros + "e-1000000", -0.0},
      {"0.0..01e+150001 is one", "0." + zeros + "1e+150001", 1.0},
      {"10..0e-150000 is one", "1" + zeros + "e-150000", 1.0},
      {"about 1e309 overflows", "0." + zeros + "1e+150310", std::nullopt},
      {"about 1e-330 is a zero", "1" + zeros + "e-150330", 0.0},
      {"about 1e-323 is not a zero", "1" + zeros + "e-150323", 9.8813129168249309e-324},
      {"just above a tie rounds up", "9007199254740993" + zeros + "1e-150001",
       9007199254740994.0},
      {"a tie rounds to even", "9007199254740993." + zeros, 9007199254740992.0},
      {"exponent beyond 64 bits", "1e99999999999999999999", std::nullopt},
      {"negative exponent beyond 64 bits", "1e-99999999999999999999", 0.0},
      {"long run, exponent beyond 64 bits", "0." + zeros + "1e+99999999999999999999",
       std::nullopt},
      {"zero with a huge exponent", "0e999999999999999999999", 0.0},
      {"smallest subnormal", "4.9406564584124654e-324", 4.9406564584124654e-324},
  };
  // Only the parameter's name is used, as the subject of the refusal text.
  const ToolParam number = Param("ratio", "number");
  for (const auto& c : cases) {
    auto got = coerceNumber(Text(c.text), number.Name);
    // For refused texts, both coerceNumber and asFloat must agree: one gives the named refusal,
    // the other an empty result.
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.label << " got " << *got;
      EXPECT_EQ(got.error().message(), "ratio 必须是数字") << c.label;
      EXPECT_EQ(asFloat(Text(c.text)), std::nullopt) << c.label;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message();
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared on its own to catch the
    // negative-zero row.
    EXPECT_EQ(*got, *c.want) << c.label;
    EXPECT_EQ(std::signbit(*got), std::signbit(*c.want)) << c.label;
    // The integer readers go through the same reading.
    EXPECT_EQ(asInt(Text(c.text)), static_cast<int64_t>(*c.want)) << c.label;
  }
}

// parseIntFlexible trims, reads decimal text that may have a fraction or exponent, and truncates
// toward zero. ".5" gives 0. INT64_MAX and INT64_MIN come back exact, while one past the top and
// 1e19 are refused as out of range. "nan", "inf" and hex floats are refused.
TEST(CoerceTest, ParseIntFlexibleTable) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"42", 42},
      {"  -17\t", -17},
      {"+5", 5},
      {"12.7", 12},
      {"-12.7", -12},
      {"1e3", 1000},
      {".5", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"\u3000" "8\u00a0", 8},  // full-width and no-break spaces trim like blanks
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
      {"1e", std::nullopt},
      {"nan", std::nullopt},
      {"-inf", std::nullopt},
      {"0x1p3", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"1e19", std::nullopt},
  };
  // Refusals repeat the input untrimmed after "invalid integer: ", so an empty input gives that
  // prefix with nothing after it.
  for (const auto& c : cases) {
    auto got = parseIntFlexible(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << "[" << c.text << "] " << got.error().message();
      EXPECT_EQ(*got, *c.want) << "[" << c.text << "]";
    } else {
      // If parsing succeeds where a refusal is expected, the message shows the integer that came
      // back.
      ASSERT_FALSE(got.ok()) << "[" << c.text << "] gave " << *got;
      EXPECT_EQ(got.error().message(), "invalid integer: " + c.text);
    }
  }
}

// Empty texts and nulls count as absent, and absent parameters take their default as stored.
// Parameters with no default are left out of the payload. Text of blanks counts as present, and
// keys with no matching parameter are dropped.
TEST(CoercePayloadTest, MissingBlankAndDefaults) {
  ToolParam page = Param("page", "integer");
  // When page is absent, this integer-kind default is copied in as it is.
  page.Default = Int(1);
  ToolParam size = Param("page_size", "integer");  // optional, no default
  ToolParam mode = Param("mode", "string");
  mode.Required = true;
  mode.Default = Text("fast");  // a default avoids the missing-parameter error
  ToolParam limit = Param("limit", "integer");
  limit.Default = Text("20");  // stored as given, not converted
  // The order matters only for which failure is reported first.
  const std::vector<ToolParam> params = {page, size, mode, limit};

  struct Case {
    std::string label;
    std::string args;  // JSON object text
    // A leading '!' marks a row that must fail; the rest of the string is then the expected
    // message.
    std::string want;  // compact payload, or the error text when it starts with '!'
  };
  // In the last row, "3" becomes 3, 2.9 truncates to 2, and 7 turns into the text "7" because mode
  // is a string parameter. limit keeps its text default "20" unchanged, as the expected payloads
  // show.
  const std::vector<Case> cases = {
      {"nothing given", "{}", R"({"limit":"20","mode":"fast","page":1})"},
      {"empty texts count as missing", R"({"page":"","page_size":"","mode":""})",
       R"({"limit":"20","mode":"fast","page":1})"},
      {"nulls count as missing", R"({"page":null,"page_size":null})",
       R"({"limit":"20","mode":"fast","page":1})"},
      {"blanks are present", R"({"page_size":"  "})", "!invalid integer:   "},
      {"values converted, extras dropped", R"({"page":"3","page_size":2.9,"mode":7,"x":1})",
       R"({"limit":"20","mode":"7","page":3,"page_size":2})"},
  };
  for (const auto& c : cases) {
    const Value args = J(c.args);
    // Borrowing form: the payload is built from a pointer to the arguments object.
    auto got = coercePayload(&args.get_ref<const json::Object&>(), params);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.label;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message();
    // Comparing marshalled text checks the keys and each value's JSON kind at once, for example
    // "20" staying a string.
    EXPECT_EQ(*json::Marshal(Value(*got)), c.want) << c.label;
    // The default keeps its own type: page 1 is the integer the catalogue gave.
    EXPECT_TRUE(got->at("page").is_number_integer()) << c.label;
  }
}

// Missing required parameters and conversion errors both end coercePayload with an error and no
// payload.
TEST(CoercePayloadTest, RequiredWithoutDefault) {
  ToolParam id = Param("project_id", "integer");
  id.Required = true;
  ToolParam name = Param("name", "string");
  name.Required = true;
  // Named "name" like the other string parameter, so its refusal reads the same as a missing name
  // would.
  ToolParam null_default = Param("name", "string");
  null_default.Required = true;
  null_default.Default = Value(nullptr);  // a null default is no default

  // Absent, null and empty text all count as missing. id comes first in the list, so it is the one
  // reported, even though name is missing too.
  for (const char* args : {"{}", R"({"project_id":null})", R"({"project_id":""})"}) {
    const Value a = J(args);
    auto got = coercePayload(&a.get_ref<const json::Object&>(), {id, name});
    ASSERT_FALSE(got.ok()) << args;
    EXPECT_EQ(got.error().message(), "缺少参数: project_id") << args;
  }
  // No arguments at all behave as an empty object; the first failing parameter wins.
  auto none = coercePayload(nullptr, {name, id});
  // With name listed before id, the missing name is reported first.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "缺少参数: name");

  // The null default counts as none, so the required check still fails.
  auto with_null_default = coercePayload(nullptr, {null_default});
  ASSERT_FALSE(with_null_default.ok());
  EXPECT_EQ(with_null_default.error().message(), "缺少参数: name");

  // A conversion error also ends the call with no partial payload.
  const Value bad = J(R"({"project_id":"x","name":"n"})");
  // name is present here, so the failure is id's text "x", and it comes with the integer refusal,
  // not the missing-parameter text.
  auto got = coercePayload(&bad.get_ref<const json::Object&>(), {name, id});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "invalid integer: x");
}

TEST(CoercePayloadTest, InputIsNotChanged) {
  const Value args = J(R"({"n":"5","tags":"a,b"})");
  // A copy made before the call, to show afterwards that the borrowed arguments were not altered.
  const Value before = args;
  auto got = coercePayload(&args.get_ref<const json::Object&>(),
                           {Param("n", "integer"), StringItems(Param("tags", "array"))});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(args, before);
  // The payload still gets the converted values even though the input kept its original texts.
  EXPECT_EQ(*json::Marshal(Value(*got)), R"({"n":5,"tags":["a","b"]})");
}

// Runs the borrowing overload and the one that takes the object by value on the same inputs. Both
// must agree on success, on the error text and on the payload. The inputs cover nested values,
// text forms, empty containers, wrong kinds, a failed conversion and a missing required parameter.
TEST(CoercePayloadTest, TakingTheArgumentsGivesTheSamePayload) {
  ToolParam n = Param("n", "integer");
  n.Required = true;
  const ToolParam tags = StringItems(Param("tags", "array"));
  const ToolParam episode = Param("episode", "object");
  ToolParam page = Param("page", "integer");
  page.Default = Int(1);
  const std::vector<ToolParam> params = {n, tags, episode, page};

  for (const char* text : {
           R"({"n":"5","tags":["a",{"b":[1,2]}],"episode":{"beats":[1,2,3],"n":{"x":null}}})",
           R"({"n":5,"tags":"a, b","episode":"{\"beats\":[1]}","page":"2","extra":[1]})",
           R"({"n":5,"tags":[],"episode":{}})",
           R"({"n":5,"tags":{"not":"a list"}})",
           R"({"n":5,"episode":[1]})",
           R"({"n":"x","episode":{"a":1}})",
           R"({"tags":["a"]})",
       }) {
    const Value args = J(text);
    auto read = coercePayload(&args.get_ref<const json::Object&>(), params);
    // A separate copy is needed because the taking overload consumes its object, while args stays
    // readable for the messages.
    json::Object own = args.get<json::Object>();
    auto taken = coercePayload(std::move(own), params);
    // Success must match first; only then is either the message or the payload compared.
    ASSERT_EQ(read.ok(), taken.ok()) << text;
    if (!read.ok()) {
      EXPECT_EQ(taken.error().message(), read.error().message()) << text;
      continue;
    }
    EXPECT_EQ(Value(*taken), Value(*read)) << text;
  }
}

// The readers give an empty result instead of an error. asInt truncates 2.9 to 2 and has no value
// for 1e300, which is out of range, while asFloat keeps it. asBool accepts booleans and word texts
// but not numbers, unlike coerceValue, where number 0 becomes false. "1" is readable by all three.
TEST(ReadersTest, AsIntFloatBool) {
  struct Case {
    Value v;
    std::optional<int64_t> i;
    std::optional<double> f;
    std::optional<bool> b;
  };
  const std::vector<Case> cases = {
      {J("2.9"), 2, 2.9, std::nullopt},
      {Int(-4), -4, -4.0, std::nullopt},
      {Text(" 12 "), 12, 12.0, std::nullopt},
      {Text("1.5e1"), 15, 15.0, std::nullopt},
      {Text("yes"), std::nullopt, std::nullopt, true},
      {Text("Off"), std::nullopt, std::nullopt, false},
      {Text("1"), 1, 1.0, true},
      {Text("x"), std::nullopt, std::nullopt, std::nullopt},
      {J("true"), std::nullopt, std::nullopt, true},
      {J("0"), 0, 0.0, std::nullopt},  // numbers are not booleans for asBool
      {J("null"), std::nullopt, std::nullopt, std::nullopt},
      {J("[1]"), std::nullopt, std::nullopt, std::nullopt},
      {J("{}"), std::nullopt, std::nullopt, std::nullopt},
      {J("1e300"), std::nullopt, 1e300, std::nullopt},
  };
  // Each value is read by all three readers, so one row shows how they differ on the same input.
  for (const auto& c : cases) {
    EXPECT_EQ(asInt(c.v), c.i) << c.v.dump();
    EXPECT_EQ(asFloat(c.v), c.f) << c.v.dump();
    EXPECT_EQ(asBool(c.v), c.b) << c.v.dump();
  }
}

TEST(ReadersTest, AsStringAndSlices) {
  // asString gives empty text for null, leaves strings untrimmed, and prints numbers in the
  // generic form, such as 1e21 as "1e+21".
  EXPECT_EQ(asString(J("null")), "");
  EXPECT_EQ(asString(Text(" a ")), " a ");
  EXPECT_EQ(asString(J("8080")), "8080");
  EXPECT_EQ(asString(J("1e21")), "1e+21");
  EXPECT_EQ(asString(J("false")), "false");

  // Each element becomes text through the same rules, with null as empty text.
  EXPECT_EQ(asStringSlice(J(R"(["a", null, 2, true, 0.5])")),
            (std::vector<std::string>{"a", "", "2", "true", "0.5"}));
  EXPECT_EQ(asStringSlice(J("[]")), std::vector<std::string>{});
  // Only arrays qualify; text is not split here, unlike the coercion path for string arrays.
  EXPECT_EQ(asStringSlice(Text("a,b")), std::nullopt);
  EXPECT_EQ(asStringSlice(J("null")), std::nullopt);

  // Non-object elements are skipped, and the objects keep their order.
  auto maps = asMapSlice(J(R"([{"a":1}, 3, {"b":2}, "x", null])"));
  ASSERT_TRUE(maps.has_value());
  ASSERT_EQ(maps->size(), 2u);
  EXPECT_EQ(Value((*maps)[0]), J(R"({"a":1})"));
  EXPECT_EQ(Value((*maps)[1]), J(R"({"b":2})"));
  // An array with no objects gives an empty list, not an empty result; only a non-array gives
  // that.
  EXPECT_EQ(asMapSlice(J("[1, 2]")), std::vector<json::Object>{});
  EXPECT_EQ(asMapSlice(J("{}")), std::nullopt);
}

// requireInt reports "缺少参数: " plus the key for anything it cannot read as an integer, not just for
// absent keys. The opt accessors return nothing for the same inputs, and optBool falls back to its
// default for nulls, absent keys, numbers and unreadable text.
TEST(PayloadAccessorsTest, RequireAndOptional) {
  const Value payload_value = J(R"({"id":"12","bad":"x","n":null,"f":"2.5","flag":"no",
                                    "zero":0,"b":true,"list":[1]})");
  const auto& payload = payload_value.get_ref<const json::Object&>();

  // "12" is text, so requireInt converts it rather than requiring an integer kind.
  EXPECT_EQ(*requireInt(payload, "id"), 12);
  for (const char* key : {"bad", "n", "absent", "b", "list"}) {
    auto r = requireInt(payload, key);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error().message(), std::string("缺少参数: ") + key);
  }

  EXPECT_EQ(optIntPtr(payload, "id"), 12);
  EXPECT_EQ(optIntPtr(payload, "bad"), std::nullopt);  // no error, just no integer
  EXPECT_EQ(optIntPtr(payload, "n"), std::nullopt);
  EXPECT_EQ(optIntPtr(payload, "absent"), std::nullopt);
  EXPECT_EQ(optFloatPtr(payload, "f"), 2.5);
  EXPECT_EQ(optFloatPtr(payload, "bad"), std::nullopt);
  // A zero that is present is still returned, so it is not mistaken for absence.
  EXPECT_EQ(optFloatPtr(payload, "zero"), 0.0);

  EXPECT_TRUE(optBool(payload, "zero", true));  // numbers fall back to the default
  EXPECT_FALSE(optBool(payload, "flag", true));
  EXPECT_TRUE(optBool(payload, "b", false));
  // Null counts as absent, so the default true is returned.
  EXPECT_TRUE(optBool(payload, "n", true));
  EXPECT_FALSE(optBool(payload, "absent", false));
  // Unreadable text also falls back silently, with no error.
  EXPECT_TRUE(optBool(payload, "bad", true));
}

// The parsed 1000000 prints as "1e+06", while the integer-kind Int(1000000) prints every digit.
// The largest uint64 also prints exactly.
TEST(GenericTextTest, Numbers) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {J("1000000"), "1e+06"}, {J("2.5"), "2.5"},         {J("0.0001"), "0.0001"},
      {J("5"), "5"},           {J("123456.7"), "123456.7"}, {J("0.000015"), "1.5e-05"},
      {J("-0.5"), "-0.5"},     {Int(1000000), "1000000"}, {Value(uint64_t{18446744073709551615u}),
                                                           "18446744073709551615"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(genericText(v), want) << v.dump();
}

}  // namespace
}  // namespace ovrin::plotra
