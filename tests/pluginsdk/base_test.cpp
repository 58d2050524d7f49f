// The tool registry, the plugin building blocks and the JSON forms of the records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "log_capture.h"
#include "pluginsdk/base.h"
#include "pluginsdk/params.h"

namespace ovrin::pluginsdk {
namespace {

using ::testing::ElementsAre;

// Returns builds a handler that ignores its context and args and always answers with the captured
// text and no error, so a test can tell by the output which handler ran.
ToolHandler Returns(std::string output) {
  return [output](const ContextPtr&, const json::Object&) {
    return ToolOutcome{DataResult(output, {}), std::nullopt};
  };
}

// Def fills only Name and Description; the default description "d" lets Names tell a replacing
// definition ("a:new") from the one it replaced ("a:d").
ToolDef Def(std::string name, std::string description = "d") {
  ToolDef d;
  d.Name = std::move(name);
  d.Description = std::move(description);
  return d;
}

// Names joins each name and description with a colon, so one ElementsAre checks the order, the
// names and which definition of a name was kept.
std::vector<std::string> Names(const std::vector<ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.Name + ":" + d.Description);
  return out;
}

TEST(ToolPluginBaseTest, ReplacingAToolKeepsItsFirstPosition) {
  ToolPluginBase p("p");
  ASSERT_TRUE(p.AddTool(Def("a"), Returns("1")).ok());
  ASSERT_TRUE(p.AddTool(Def("b"), Returns("2")).ok());
  ASSERT_TRUE(p.AddTool(Def("c"), Returns("3")).ok());
  // Adding "a" again replaces its definition and handler but keeps its slot: the list stays a, b,
  // c rather than b, c, a.
  ASSERT_TRUE(p.AddTool(Def("a", "new"), Returns("4")).ok());
  EXPECT_THAT(Names(p.GetTools()), ElementsAre("a:new", "b:d", "c:d"));
  // Execute runs the replacing handler, so the output is "4" and not the "1" of the first.
  EXPECT_EQ(p.Execute(Context::Background(), "a", {}).result->Output, "4");
}

TEST(ToolPluginBaseTest, RefusedToolsAndUnknownNames) {
  ToolPluginBase p("p");
  // AddTool refuses with an error; in the second message the quote in the name comes out escaped
  // as in a JSON string.
  EXPECT_EQ(p.AddTool(Def(""), Returns("x")).error().message(), "tool name is required");
  EXPECT_EQ(p.AddTool(Def("x\"y"), nullptr).error().message(), "tool \"x\\\"y\" handler is nil");
  EXPECT_TRUE(p.GetTools().empty());

  auto out = p.Execute(Context::Background(), "missing", {});
  ASSERT_TRUE(out.result.has_value());
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(ToJSON(*out.result), R"({"success":false,"error":"unknown tool: missing"})");

  auto hook = p.ExecuteHook(Context::Background(), "h", {});
  EXPECT_EQ(hook.error->message(), "unknown hook: h");
  EXPECT_TRUE(p.GetHooks().empty());
}

TEST(ToolPluginBaseTest, NewToolPluginSkipsRefusedEntries) {
  // NewToolPlugin adds the entries in order and goes on past the refused one with the empty name,
  // so first and third remain.
  auto p = NewToolPlugin("p", {Tool{Def("first"), Returns("1")}, Tool{Def(""), Returns("2")},
                               Tool{Def("third"), Returns("3")}});
  EXPECT_THAT(Names(p->GetTools()), ElementsAre("first:d", "third:d"));
}

// A refused tool is not lost without a word, even when the caller drops AddTool's error: it is
// recorded for ServeMain (which then refuses to start) and NewToolPlugin logs it.
TEST(ToolPluginBaseTest, RefusedToolsAreRecordedAndLogged) {
  // LogCapture gathers log lines while it lives; counting lines with "pluginsdk.tool_refused"
  // checks one warning per refused entry and none for the accepted one.
  ovrin::testing::LogCapture log;
  auto p = NewToolPlugin("p", {Tool{Def(""), Returns("1")}, Tool{Def("ok"), Returns("2")},
                               Tool{Def("no_handler"), nullptr}});
  // RefusedTools keeps the errors in the order of the entries, both the empty name and the null
  // handler.
  std::vector<std::string> refused;
  for (const Error& e : p->RefusedTools()) refused.push_back(e.message());
  EXPECT_THAT(refused, ElementsAre("tool name is required", "tool \"no_handler\" handler is nil"));
  size_t warnings = 0;
  for (const auto& line : log.lines()) {
    if (line.find("pluginsdk.tool_refused") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
  EXPECT_THAT(Names(p->GetTools()), ElementsAre("ok:d"));
}

TEST(BasePluginTest, ConfigIsCopiedInAndOut) {
  BasePlugin p("p");
  EXPECT_TRUE(p.Config().empty());
  json::Object in{{"a", 1}};
  // OnLoad stores its own copy: changing `in` afterwards, or the object returned by Config, leaves
  // the stored {"a":1} as it was.
  ASSERT_TRUE(p.OnLoad(Context::Background(), in).ok());
  in["a"] = 2;
  json::Object out = p.Config();
  out["a"] = 3;
  EXPECT_EQ(p.Config(), json::Object({{"a", 1}}));
  // SetConfig with an empty object empties the stored configuration.
  p.SetConfig({});
  EXPECT_TRUE(p.Config().empty());
}

TEST(PluginIdTest, FollowsTheHostsRule) {
  // Ids start with a letter and may go on with letters, digits, underscore, dot and hyphen, up to
  // 128 characters; a leading symbol, whitespace, a slash, a newline, non-ASCII text or 129
  // characters are refused.
  for (const std::string& ok : std::vector<std::string>{"plotra", "a", "A1_b.c-d", std::string(128, 'x')}) {
    EXPECT_TRUE(ValidPluginID(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "_a", ".a", "-a", "a b", "a/b", "a\n",
                                                         "中文", std::string(129, 'x')}) {
    EXPECT_FALSE(ValidPluginID(bad)) << bad;
  }
}

// Each case pairs the text ToJSON produced with the exact text wanted, so member order, members
// left out and escaping are all checked byte for byte.
TEST(RecordsTest, ExactJsonForms) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {ToJSON(DataResult("done", {})), R"({"success":true,"output":"done"})"},
      {ToJSON(ErrorResult("x")), R"({"success":false,"error":"x"})"},
      {ToJSON(IntegerParam("n", "d", false)),
       R"({"name":"n","type":"integer","description":"d","required":false})"},
      {ToJSON(Def("t")), R"({"name":"t","description":"d"})"},
      {[] {
         ToolResult r;
         r.TokenHint = 0;
         r.Data = {{"z", 1}, {"a", "<b>"}};
         return ToJSON(r);
       }(),
       R"({"success":false,"data":{"a":"\u003cb\u003e","z":1},"token_hint":0})"},
      {[] {
         // Every optional member of a parameter is set here; they follow the four fixed members in
         // the order enum, default, items, properties.
         ToolParam p = Param("p", "array", "list", true);
         p.Enum = {"x"};
         p.Default = json::Value(1);
         p.Items = {{"type", "string"}};
         p.Properties = {{"k", {{"type", "string"}}}};
         return ToJSON(p);
       }(),
       R"({"name":"p","type":"array","description":"list","required":true,"enum":["x"],)"
       R"("default":1,"items":{"type":"string"},"properties":{"k":{"type":"string"}}})"},
      {[] {
         ToolParam p = StringParam("s", "d", false);
         p.Default = json::Value();  // a value that is itself null is still written
         return ToJSON(p);
       }(),
       R"({"name":"s","type":"string","description":"d","required":false,"default":null})"},
      {[] {
         ToolDef d = Def("t");
         d.Parameters = {BooleanParam("b", "", true)};
         // ParallelGroup set to an empty text is still written, because it was set; the flags set
         // to true are written too.
         d.ParallelGroup = "";
         d.Internal = true;
         d.CleanupSupported = true;
         return ToJSON(d);
       }(),
       R"({"name":"t","description":"d","parameters":[{"name":"b","type":"boolean",)"
       R"("description":"","required":true}],"parallel_group":"","internal":true,)"
       R"("cleanup_supported":true})"},
      {ToJSON(HookDefinition{"h", "pre", "t", true, 5, 1.5, "allow", "deny"}),
       R"({"id":"h","type":"pre","tool_name":"t","async":true,"priority":5,)"
       R"("timeout_seconds":1.5,"on_timeout":"allow","on_error":"deny"})"},
      {ToJSON(HookDefinition{"h", "pre", "t"}), R"({"id":"h","type":"pre","tool_name":"t"})"},
      {ToJSON(HookEvent{}), R"({"name":"","phase":"","time":"0001-01-01T00:00:00Z"})"},
      {ToJSON(RuntimeEvent{"t", {}, "", "", "now"}), R"({"type":"t","timestamp":"now"})"},
      {ToJSON(TransmissionTarget{"p", "", std::nullopt}), R"({"platform":"p","platform_user_id":""})"},
      {ToJSON(UnifiedMessage{}), R"({"parts":null})"},
      {ToJSON(UnifiedMessage{std::vector<json::Value>{}, {{"m", 1}}}), R"({"parts":[],"metadata":{"m":1}})"},
      {ToJSON(SendResult{}), R"({"success":false})"},
      {ToJSON(SendResult{true, "m1", ""}), R"({"success":true,"platform_message_id":"m1","error":""})"},
  };
  // EXPECT_EQ and not ASSERT_EQ, so every mismatching form is reported in one run.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordsTest, ReadingFollowsTheDecodingRules) {
  ToolDef d;
  // Member names match regardless of case ("NAME", "Required"), an unknown member ("x") is
  // ignored, and the nested parameter keeps its default of 2.
  ASSERT_TRUE(Read(json::Value::parse(R"({"NAME":"t","parameters":[{"name":"p","Required":true,"default":2}],"x":1})"), d).ok());
  EXPECT_EQ(d.Name, "t");
  ASSERT_EQ(d.Parameters.size(), 1u);
  EXPECT_TRUE(d.Parameters[0].Required);
  EXPECT_EQ(*d.Parameters[0].Default, 2);

  HookEvent e;
  // A time that is not in RFC 3339 form fails the whole read.
  EXPECT_FALSE(Read(json::Value::parse(R"({"time":"yesterday"})"), e).ok());
  // RFC 3339 puts no bound on the fraction; what lies below a nanosecond is dropped.
  ASSERT_TRUE(Read(json::Value::parse(R"({"time":"2026-12-15T10:00:00.1234567891+08:00"})"), e).ok());
  // The offset +08:00 is kept as written rather than turned to UTC, and nine fractional digits
  // remain of the ten given.
  EXPECT_EQ(ToJSON(e), R"({"name":"","phase":"","time":"2026-12-15T10:00:00.123456789+08:00"})");
  // A JSON string where an object is wanted fails, while a null value (next line) is accepted and
  // reads as nothing.
  EXPECT_FALSE(Read(json::Value::parse(R"("text")"), e).ok());
  EXPECT_TRUE(Read(json::Value(), e).ok());
}

TEST(DecodePayloadTest, AbsentLeavesEmptyAndWrongTypeFails) {
  // An absent payload gives a record with its default values, not an error.
  auto empty = decodePayload<ToolExecuteParams>(std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->name.empty());
  EXPECT_TRUE(empty->args.empty());

  auto wrong = decodePayload<ToolExecuteParams>(pluginbus::Payload(json::Value("str")));
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().message(), ::testing::HasSubstr("cannot unmarshal string"));

  // "Name" matches the name member regardless of case, and args keeps its number.
  auto ok = decodePayload<ToolExecuteParams>(
      pluginbus::Payload(json::Value::parse(R"({"Name":"t","args":{"n":3}})")));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->name, "t");
  EXPECT_TRUE(ok->args.at("n").is_number());

  // A null config reads as an empty optional while {} reads as a present empty object, so the
  // reply tells "no config" from "empty config".
  auto reply = decodePayload<ConfigUpdateReply>(pluginbus::Payload(json::Value::parse(R"({"config":null})")));
  ASSERT_TRUE(reply.ok());
  EXPECT_FALSE(reply->config.has_value());
  reply = decodePayload<ConfigUpdateReply>(pluginbus::Payload(json::Value::parse(R"({"config":{}})")));
  EXPECT_TRUE(reply->config.has_value());
}

// The consuming decode takes the payload's values over instead of copying them; it must read
// exactly what the copying one reads, errors included, and leave the payload empty.
TEST(DecodePayloadTest, ConsumingAndCopyingDecodesAgree) {
  // The payloads cover nested args, names in other cases, null args, args and names of the wrong
  // type, a bare null and a bare array, so the error paths are compared as well as the good ones.
  const char* payloads[] = {
      R"({"name":"t","args":{"n":[1,{"a":[]}],"s":"x"}})",
      R"({"NAME":"t","Args":{"k":1}})",
      R"({"name":"t","args":null})",
      R"({"name":"t","args":"text"})",
      R"({"name":3})",
      R"({"config":{"base_url":"u","token":"t"},"new_config":{"timeout":5}})",
      R"({"config":[1],"new_config":"x"})",
      R"(null)",
      R"([1])",
  };
  // text reduces a result to its error message, or empty on success, so both decodes compare alike
  // whatever record they produce.
  auto text = [](const auto& r) -> std::string {
    if (!r) return "error: " + r.error().message();
    return "";
  };
  for (const char* p : payloads) {
    SCOPED_TRACE(p);
    // kept stays whole for the copying decodes; each consuming decode gets a fresh copy in
    // consumed.
    const std::optional<pluginbus::Payload> kept = pluginbus::Payload(json::Value::parse(p));

    std::optional<pluginbus::Payload> consumed = kept;
    auto tool_taken = decodePayload<ToolExecuteParams>(std::move(consumed));
    // The consuming decode must leave the optional empty.
    EXPECT_FALSE(consumed.has_value());
    auto tool_copied = decodePayload<ToolExecuteParams>(kept);
    ASSERT_EQ(text(tool_taken), text(tool_copied));
    if (tool_taken) {
      EXPECT_EQ(tool_taken->name, tool_copied->name);
      EXPECT_EQ(tool_taken->args, tool_copied->args);
    }

    // consumed is filled again because the decode before emptied it.
    consumed = kept;
    auto load_taken = decodePayload<LoadParams>(std::move(consumed));
    auto load_copied = decodePayload<LoadParams>(kept);
    ASSERT_EQ(text(load_taken), text(load_copied));
    if (load_taken) {
      EXPECT_EQ(load_taken->config, load_copied->config);
    }

    consumed = kept;
    auto update_taken = decodePayload<ConfigUpdateParams>(std::move(consumed));
    auto update_copied = decodePayload<ConfigUpdateParams>(kept);
    ASSERT_EQ(text(update_taken), text(update_copied));
    if (update_taken) {
      EXPECT_EQ(update_taken->new_config, update_copied->new_config);
    }
  }
}

TEST(DisposeValueTest, EmptiesEveryShapeInPlace) {
  // Nested as deep as a frame may be, and wide: both freed without recursion or a second copy.
  json::Value deep = json::Value::array();
  // Each pass replaces the current empty array with an array holding one object whose "k" is a new
  // empty array, and moves inner down to it, so the next pass nests below.
  json::Value* inner = &deep;
  for (size_t i = 1; i < json::kMaxDepth; ++i) {
    *inner = json::Value::array({json::Value::object({{"k", json::Value::array()}})});
    inner = &(*inner)[0]["k"];
  }
  json::Value wide = json::Value::array();
  // 1000 elements, each with a nested array and an inner object, make a wide value.
  for (int i = 0; i < 1000; ++i) {
    wide.push_back(json::Value{{"a", {1, 2, {{"b", "c"}}}}, {"d", json::Value::object()}});
  }
  // One value of each shape; deep and wide are moved in so the array holds their only copies.
  json::Value cases[] = {nullptr,
                         1.5,
                         "text",
                         json::Value::array(),
                         json::Value::object(),
                         json::Value::parse(R"({"a":[1,[2,[3]],{"b":{}}],"c":"d"})"),
                         std::move(deep),
                         std::move(wide)};
  for (auto& v : cases) {
    // The trace names the type of the value that failed.
    SCOPED_TRACE(v.type_name());
    disposeValue(v);
    // disposeValue leaves any shape, scalar or container, as null.
    EXPECT_TRUE(v.is_null());
  }

  // The json::Object form leaves the map empty rather than null.
  json::Object members{{"a", json::Value::parse(R"([[1],[2,{"x":[3]}]])")}, {"b", 2}};
  disposeValue(members);
  EXPECT_TRUE(members.empty());
}

}  // namespace
}  // namespace ovrin::pluginsdk
