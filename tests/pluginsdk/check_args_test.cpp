// The argument checker: each kind of value read by its declared type, each kind of problem with
// its message and the parameter it names, and the suggestions for names that are nearly right.
#include <gtest/gtest.h>

#include "common/json.h"
#include "pluginsdk/base.h"
#include "pluginsdk/check_args.h"

namespace ovrin::pluginsdk {
namespace {

using Kind = ArgProblem::Kind;

// One parameter of every kind, as the catalogues of the tree declare them.
std::vector<ToolParam> Params() {
  return {
      IntegerParam("project_id", "项目 ID", true),
      {.Name = "page", .Type = "integer", .Description = "页码", .Default = int64_t{1}},
      NumberParam("minutes", "时长", false),
      BooleanParam("create_new", "新建", false),
      {.Name = "stage", .Type = "string", .Description = "阶段", .Enum = {"synopsis", "outline"}},
      {.Name = "scenes", .Type = "array", .Description = "场景", .Items = {{"type", "string"}}},
      {.Name = "counts", .Type = "array", .Description = "数", .Items = {{"type", "integer"}}},
      {.Name = "tags", .Type = "array", .Description = "标签", .Items = {{"type", "object"}}},
      {.Name = "any", .Type = "array", .Description = "任意"},
      {.Name = "episode", .Type = "object", .Description = "单集"},
      StringParam("text", "文本", false),
      {.Name = "odd", .Type = "uuid", .Description = "a type the checker does not know"},
  };
}

struct Case {
  std::string args;  // JSON object
  std::string want;  // compact JSON of the checked object, or "error: <message>"
  Kind kind = Kind::kType;
  std::string param;  // the problem's parameter
};

std::string Outcome(const Result<json::Object>& r) {
  if (!r) return "error: " + r.error().message();
  return json::Marshal(json::Value(*r)).value();
}

TEST(CheckArgsTest, ValuesAreCheckedAndNormalisedByTheirType) {
  const std::string id = R"("project_id":7)";
  const Case cases[] = {
      // Integers: whole numbers, 4.0 and "4" included, become int64.
      {R"({"project_id":7})", R"({"project_id":7})"},
      {R"({"project_id":7.0})", R"({"project_id":7})"},
      {R"({"project_id":"7"})", R"({"project_id":7})"},
      {R"({"project_id":" +7 "})", R"({"project_id":7})"},
      {R"({"project_id":-9007199254740992})", R"({"project_id":-9007199254740992})"},
      {R"({"project_id":1.5})", "error: project_id: expected an integer, got 1.5", Kind::kType,
       "project_id"},
      {R"({"project_id":"1.5"})", R"(error: project_id: expected an integer, got "1.5")",
       Kind::kType, "project_id"},
      {R"({"project_id":"x"})", R"(error: project_id: expected an integer, got "x")", Kind::kType,
       "project_id"},
      {R"({"project_id":true})", "error: project_id: expected an integer, got true", Kind::kType,
       "project_id"},
      {R"({"project_id":[1]})", "error: project_id: expected an integer, got [1]", Kind::kType,
       "project_id"},
      {R"({"project_id":1e19})",
       "error: project_id: 10000000000000000000 is beyond the range of a 64-bit integer",
       Kind::kRange, "project_id"},
      {R"({"project_id":"99999999999999999999"})",
       R"(error: project_id: "99999999999999999999" is beyond the range of a 64-bit integer)",
       Kind::kRange, "project_id"},
      // Numbers stay as given; texts holding one are read.
      {"{" + id + R"(,"minutes":2.5})", R"({"minutes":2.5,"project_id":7})"},
      {"{" + id + R"(,"minutes":"1e3"})", R"({"minutes":1000,"project_id":7})"},
      {"{" + id + R"(,"minutes":"0x10"})", R"(error: minutes: expected a number, got "0x10")",
       Kind::kType, "minutes"},
      {"{" + id + R"(,"minutes":false})", "error: minutes: expected a number, got false",
       Kind::kType, "minutes"},
      // Booleans, and the words for them.
      {"{" + id + R"(,"create_new":"Yes"})", R"({"create_new":true,"project_id":7})"},
      {"{" + id + R"(,"create_new":" off "})", R"({"create_new":false,"project_id":7})"},
      {"{" + id + R"(,"create_new":1})", "error: create_new: expected true or false, got 1",
       Kind::kType, "create_new"},
      // Enums admit their entries only, and suggest the nearest.
      {"{" + id + R"(,"stage":"outline"})", R"({"project_id":7,"stage":"outline"})"},
      {"{" + id + R"(,"stage":"outlin"})",
       R"(error: stage: "outlin" is not one of synopsis, outline; did you mean outline?)",
       Kind::kEnum, "stage"},
      {"{" + id + R"(,"stage":"script"})",
       R"(error: stage: "script" is not one of synopsis, outline)", Kind::kEnum, "stage"},
      // Texts are texts.
      {"{" + id + R"(,"text":"长安"})", R"({"project_id":7,"text":"长安"})"},
      {"{" + id + R"(,"text":7})", "error: text: expected a string, got 7", Kind::kType, "text"},
      // Lists: as JSON or as a text; their items by the items' type.
      {"{" + id + R"(,"scenes":["码头","雨夜"]})", R"({"project_id":7,"scenes":["码头","雨夜"]})"},
      {"{" + id + R"(,"scenes":"码头, 雨夜,,"})", R"({"project_id":7,"scenes":["码头","雨夜"]})"},
      {"{" + id + R"(,"scenes":"[\"a\"]"})", R"({"project_id":7,"scenes":["a"]})"},
      {"{" + id + R"(,"scenes":["a",5]})", "error: scenes[1]: expected a string, got 5",
       Kind::kType, "scenes[1]"},
      {"{" + id + R"(,"counts":[1,"2",3.0]})", R"({"counts":[1,2,3],"project_id":7})"},
      {"{" + id + R"(,"counts":[1,2.5]})", "error: counts[1]: expected an integer, got 2.5",
       Kind::kType, "counts[1]"},
      {"{" + id + R"(,"tags":[{"id":1}]})", R"({"project_id":7,"tags":[{"id":1}]})"},
      {"{" + id + R"(,"tags":"a,b"})",
       R"(error: tags: expected a JSON list such as [1,2], got "a,b")", Kind::kType, "tags"},
      {"{" + id + R"(,"tags":{"id":1}})", R"(error: tags: expected a list, got {"id":1})",
       Kind::kType, "tags"},
      {"{" + id + R"(,"any":[1,"x",null]})", R"({"any":[1,"x",null],"project_id":7})"},
      // Objects: as JSON or as a text holding one.
      {"{" + id + R"(,"episode":{"title":"x"}})", R"({"episode":{"title":"x"},"project_id":7})"},
      {"{" + id + R"(,"episode":"{\"title\":\"x\"}"})", R"({"episode":{"title":"x"},"project_id":7})"},
      {"{" + id + R"(,"episode":"[]"})",
       R"(error: episode: expected a JSON object such as {"key": "value"}, got "[]")", Kind::kType,
       "episode"},
      {"{" + id + R"(,"episode":[]})", "error: episode: expected an object, got []", Kind::kType,
       "episode"},
      // A type the checker does not know takes anything, as it is.
      {"{" + id + R"(,"odd":[1,{"a":2}]})", R"({"odd":[1,{"a":2}],"project_id":7})"},
      // Null and the empty text are "not given", whatever the type, and left as they are.
      {"{" + id + R"(,"page":null,"minutes":"","episode":""})",
       R"({"episode":"","minutes":"","page":null,"project_id":7})"},
      // Required: not given (absent, null, empty) without a default is a problem.
      {"{}", "error: project_id: required but not given", Kind::kMissing, "project_id"},
      {R"({"project_id":null})", "error: project_id: required but not given", Kind::kMissing,
       "project_id"},
      {R"({"project_id":""})", "error: project_id: required but not given", Kind::kMissing,
       "project_id"},
      // Undeclared names come first, with the nearest declared one.
      {R"({"projct_id":7})",
       R"(error: t has no parameter "projct_id"; did you mean project_id?)", Kind::kUnknown,
       "projct_id"},
      {R"({"project_id":1.5,"zzz_unrelated":1})",
       "error: t has no parameter \"zzz_unrelated\"; its parameters: project_id page minutes "
       "create_new stage scenes counts tags any episode text odd",
       Kind::kUnknown, "zzz_unrelated"},
  };
  const std::vector<ToolParam> params = Params();
  for (const Case& c : cases) {
    auto args = json::Parse(c.args);
    ASSERT_TRUE(args.ok() && args->is_object()) << c.args;
    auto got = CheckArgs(params, args->get<json::Object>(), {.tool = "t"});
    EXPECT_EQ(Outcome(got), c.want) << c.args;
    if (!got.ok()) {
      const ArgProblem* problem = ArgProblemOf(got.error());
      ASSERT_NE(problem, nullptr) << c.args;
      EXPECT_EQ(problem->kind, c.kind) << c.args;
      EXPECT_EQ(problem->param, c.param) << c.args;
    }
  }
}

TEST(CheckArgsTest, OptionsNameTheToolAndMayLeaveRequiredToThePlugin) {
  const std::vector<ToolParam> params = {IntegerParam("n", "n", true)};
  EXPECT_EQ(Outcome(CheckArgs(params, json::Object{{"m", 1}})),
            R"(error: unknown parameter "m"; did you mean n?)");
  EXPECT_EQ(Outcome(CheckArgs(params, json::Object{}, {.required = false})), "{}");
  EXPECT_EQ(Outcome(CheckArgs(params, json::Object{{"n", "x"}}, {.required = false})),
            R"(error: n: expected an integer, got "x")");
  EXPECT_EQ(Outcome(CheckArgs({}, json::Object{{"m", 1}}, {.tool = "t"})),
            R"(error: t has no parameter "m"; it takes none)");
  // A required parameter with a default is never missing: the plugin fills it in.
  EXPECT_EQ(Outcome(CheckArgs({{.Name = "p", .Type = "integer", .Required = true, .Default = 1}},
                              json::Object{})),
            "{}");
  // A long value is shown cut, at a character boundary.
  const std::string long_text(200, 'x');
  auto err = CheckArgs(params, json::Object{{"n", json::Value::array({long_text})}});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(),
            "n: expected an integer, got [\"" + std::string(62, 'x') + "...");
}

// Values a program builds (not parsed from text) may hold unsigned integers: within the range
// they are integers like any other, beyond it they are refused, never wrapped round.
TEST(CheckArgsTest, UnsignedValuesAreIntegersWithinTheRange) {
  const ToolParam n = IntegerParam("n", "n", true);
  auto small = CheckArgValue(n, json::Value(uint64_t{5}));
  ASSERT_TRUE(small.ok());
  EXPECT_TRUE(small->is_number_integer() && !small->is_number_unsigned());
  EXPECT_EQ(small->get<int64_t>(), 5);
  auto big = CheckArgValue(n, json::Value(uint64_t{1} << 63));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "n: 9223372036854775808 is beyond the range of a 64-bit integer");
  ASSERT_NE(ArgProblemOf(big.error()), nullptr);
  EXPECT_EQ(ArgProblemOf(big.error())->kind, Kind::kRange);
}

TEST(CheckArgsTest, SuggestionsAreNearOrNone) {
  const std::vector<std::string> names = {"plotra_list_projects", "plotra_project_status", "page"};
  const std::pair<const char*, const char*> cases[] = {
      {"list_projects", "plotra_list_projects"},    // a missing prefix
      {"plotra_porject_status", "plotra_project_status"},  // a transposition
      {"pgae", "page"},
      {"delete_everything", ""},
      {"", ""},
  };
  for (const auto& [word, want] : cases) {
    EXPECT_EQ(Suggest(word, names).value_or(""), want) << word;
  }
}

}  // namespace
}  // namespace ovrin::pluginsdk
