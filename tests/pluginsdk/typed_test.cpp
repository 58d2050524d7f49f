// Typed tools: the builder's records, the definitions AddTool refuses, the checks a call meets
// before its handler runs, and the progress and log lines a handler reports to a host that listens.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginsdk/report.h"
#include "pluginsdk/typed.h"
#include "sdk_fixture.h"

namespace ovrin::pluginsdk::testing {
namespace {

using ::testing::ElementsAre;

// Gives "?" when marshalling fails, so a bad value shows in the assertion output instead of
// stopping the test.
std::string JsonText(const json::Value& v) {
  auto text = json::Marshal(v);
  return text.ok() ? *text : "?";
}

TEST(ToolBuilderTest, MakesTheRecordsAHandWrittenDefinitionMakes) {
  // Required, Default, Min and Max apply to the parameter added just before them. Title and the
  // hints go to Info, the bounds to Bounds, and neither appears in the definition, which is why
  // by_hand below has no bounds on days.
  const ToolBuilder built =
      ToolBuilder("weather", "The forecast.")
          .String("city", "City name").Required()
          .Integer("days", "Days ahead").Default(3).Min(1).Max(16)
          .Number("lat", "Latitude")
          .Boolean("hourly", "Hour by hour").Default(false)
          .Enum("units", "Units", {"metric", "imperial"}).Default("metric")
          .Array("tags", "Tags", {{"type", "string"}})
          .Object("where", "Place", {{"lat", {{"type", "number"}}}})
          .ParallelGroup("net")
          .Title("Forecast").ReadOnly().OpenWorld();
  ToolDef by_hand{
      .Name = "weather",
      .Description = "The forecast.",
      .Parameters = {StringParam("city", "City name", true),
                     {.Name = "days", .Type = "integer", .Description = "Days ahead",
                      .Default = int64_t{3}},
                     NumberParam("lat", "Latitude", false),
                     {.Name = "hourly", .Type = "boolean", .Description = "Hour by hour",
                      .Default = false},
                     {.Name = "units", .Type = "string", .Description = "Units",
                      .Enum = {"metric", "imperial"}, .Default = "metric"},
                     {.Name = "tags", .Type = "array", .Description = "Tags",
                      .Items = {{"type", "string"}}},
                     {.Name = "where", .Type = "object", .Description = "Place",
                      .Properties = {{"lat", {{"type", "number"}}}}}},
      .ParallelGroup = "net",
  };
  // Comparing the JSON forms checks every field, including ones that a field-by-field equality
  // might skip.
  EXPECT_EQ(ToJSON(built.Definition()), ToJSON(by_hand));
  EXPECT_EQ(built.Info().Title, "Forecast");
  EXPECT_EQ(built.Info().Annotations.ReadOnlyHint, true);
  EXPECT_EQ(built.Info().Annotations.OpenWorldHint, true);
  // A hint that was never set stays empty rather than false, so the host can tell "not said" from
  // "said no".
  EXPECT_FALSE(built.Info().Annotations.DestructiveHint.has_value());
  // Only days was given Min and Max, so it is the single bounds record, even though lat and the
  // others are numbers or strings too.
  ASSERT_EQ(built.Bounds().size(), 1u);
  EXPECT_EQ(built.Bounds()[0].Name, "days");
  EXPECT_EQ(built.Bounds()[0].Min, 1);
  EXPECT_EQ(built.Bounds()[0].Max, 16);
  // A builder with no mistakes has no recorded problem.
  EXPECT_EQ(built.Problem(), std::nullopt);
}

TEST(ToolBuilderTest, BadDefinitionsAreRefusedAndRecorded) {
  const TypedHandler ok = [](const ContextPtr&, const Args&) { return DataResult("", {}); };
  struct Case {
    ToolBuilder tool;
    std::string error;
  } cases[] = {
      {ToolBuilder(""), "tool name is required"},
      {ToolBuilder("t").String("", "nameless"), "tool \"t\": a parameter has no name"},
      {ToolBuilder("t").Integer("n", "d").Default("4"),
       "tool \"t\": default \"4\" of parameter \"n\" is not of its type integer"},
      {ToolBuilder("t").Integer("n", "d").Default(1.5),
       "tool \"t\": default 1.5 of parameter \"n\" is not of its type integer"},
      {ToolBuilder("t").Boolean("b", "d").Default("yes"),
       "tool \"t\": default \"yes\" of parameter \"b\" is not of its type boolean"},
      {ToolBuilder("t").Enum("u", "d", {"a", "b"}).Default("c"),
       "tool \"t\": default \"c\" of parameter \"u\" is not one of its values"},
      {ToolBuilder("t").Enum("u", "d", {}), "tool \"t\": parameter \"u\" has an empty enum"},
      {ToolBuilder("t").Required(), "tool \"t\": Required before any parameter"},
      {ToolBuilder("t").String("s", "d").Min(1),
       "tool \"t\": Min on parameter \"s\", which is no number"},
      {ToolBuilder("t").Number("x", "d").Min(2).Max(1),
       "tool \"t\": parameter \"x\" has a minimum above its maximum"},
  };
  ToolPluginBase p("p");
  std::vector<std::string> want;
  for (const auto& c : cases) {
    // All cases share one plugin, so its refusal list grows by one per case and its tool list
    // stays empty.
    auto added = p.AddTool(c.tool, ok);
    ASSERT_FALSE(added.ok()) << c.error;
    EXPECT_EQ(added.error().message(), c.error);
    want.push_back(c.error);
  }
  std::vector<std::string> recorded;
  for (const auto& e : p.RefusedTools()) recorded.push_back(e.message());
  EXPECT_EQ(recorded, want);
  EXPECT_TRUE(p.GetTools().empty());

  // The hand-written definitions meet the same rules (a type the checker does not know, here).
  ToolDef odd{.Name = "odd", .Parameters = {{.Name = "n", .Type = "int"}}};
  // Hand-written definitions take an untyped handler on a moved json::Object, yet pass the same
  // definition checks as built ones.
  auto added = p.AddTool(odd, [](const ContextPtr&, json::Object&&) { return ToolOutcome{}; });
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(),
            "tool \"odd\": parameter \"n\" has unknown type \"int\" (string, integer, number, "
            "boolean, array or object)");
}

// A typed tool whose handler writes down what it was given.
struct Recorder {
  std::shared_ptr<ToolPluginBase> plugin = std::make_shared<ToolPluginBase>("p");
  // Shared with the handler's capture, so what the handler saw stays readable through Recorder
  // after the call.
  std::shared_ptr<std::vector<json::Object>> seen = std::make_shared<std::vector<json::Object>>();

  Recorder() {
    auto tool = ToolBuilder("weather", "The forecast.")
                    .String("city", "City name").Required()
                    .Integer("days", "Days ahead").Default(3).Min(1).Max(16)
                    .Number("lat", "Latitude").Min(-90).Max(90)
                    .Boolean("hourly", "Hour by hour")
                    .Enum("units", "Units", {"metric", "imperial"}).Default("metric")
                    .Array("tags", "Tags", {{"type", "string"}});
    EXPECT_TRUE(plugin
                    ->AddTool(tool,
                              [seen = seen](const ContextPtr&, const Args& args) {
                                seen->push_back(args.All());
                                return DataResult("ok", {});
                              })
                    .ok());
  }

  ToolResult Call(json::Object args) {
    // Execute runs the argument checks and the handler in this thread, with no host or stream
    // involved.
    ToolOutcome out = plugin->Execute(Context::Background(), "weather", std::move(args));
    // Bad arguments come back as a failed ToolResult, never as the outcome's error, so every case
    // expects no error here.
    EXPECT_FALSE(out.error.has_value());
    // Defaults to an empty ToolResult if the outcome carried none, so a missing result fails the
    // Success checks instead of crashing.
    return out.result.value_or(ToolResult{});
  }
};

TEST(TypedArgsTest, EachKindOfBadArgumentIsAFailedResultNamingIt) {
  struct Case {
    json::Object args;
    std::string error;
  } cases[] = {
      {{}, "city: required but not given"},
      {{{"city", ""}}, "city: required but not given"},
      {{{"city", 5}}, "city: expected a string, got 5"},
      {{{"city", "Oslo"}, {"days", "many"}}, "days: expected an integer, got \"many\""},
      {{{"city", "Oslo"}, {"days", 2.5}}, "days: expected an integer, got 2.5"},
      {{{"city", "Oslo"}, {"days", 20}}, "days: 20 is above the maximum 16"},
      {{{"city", "Oslo"}, {"days", "0"}}, "days: 0 is below the minimum 1"},
      {{{"city", "Oslo"}, {"lat", -90.5}}, "lat: -90.5 is below the minimum -90"},
      {{{"city", "Oslo"}, {"hourly", "perhaps"}}, "hourly: expected true or false, got \"perhaps\""},
      {{{"city", "Oslo"}, {"units", "kelvin"}},
       "units: \"kelvin\" is not one of metric, imperial"},
      {{{"city", "Oslo"}, {"dyas", 2}}, "weather has no parameter \"dyas\"; did you mean days?"},
  };
  Recorder r;
  for (const auto& c : cases) {
    const ToolResult got = r.Call(c.args);
    EXPECT_FALSE(got.Success) << c.error;
    EXPECT_EQ(got.Error, c.error);
  }
  // Every case failed before its handler, so nothing was recorded.
  EXPECT_TRUE(r.seen->empty()) << "a handler ran with arguments that did not pass";
}

TEST(TypedArgsTest, TheHandlerReadsCheckedValuesWithDefaultsFilledIn) {
  Recorder r;
  // Strings are converted to the declared types: "4" to 4, "59.9" to 59.9, "yes" to true, and "a,
  // b" to the array ["a", "b"]; a null units counts as absent.
  ASSERT_TRUE(r.Call({{"city", "Oslo"}, {"days", "4"}, {"lat", "59.9"}, {"hourly", "yes"},
                      {"tags", "a, b"}, {"units", nullptr}})
                  .Success);
  // 4.0 has no fraction, so it passes as the integer 4, unlike 2.5 in the cases above.
  ASSERT_TRUE(r.Call({{"city", "Oslo"}, {"days", 4.0}}).Success);
  ASSERT_EQ(r.seen->size(), 2u);

  // The handler stored args.All(), so wrapping it again gives the same values it read, defaults
  // included.
  const Args full((*r.seen)[0]);
  EXPECT_EQ(full.String("city"), "Oslo");
  EXPECT_EQ(full.Int("days"), 4);
  EXPECT_DOUBLE_EQ(full.Number("lat"), 59.9);
  EXPECT_TRUE(full.Bool("hourly"));
  EXPECT_EQ(full.String("units"), "metric");  // null counts as not given: the default
  EXPECT_EQ(full.Array("tags"), json::Array({"a", "b"}));

  const Args sparse((*r.seen)[1]);
  EXPECT_EQ(sparse.Int("days"), 4);
  // An integer argument can also be read as a number.
  EXPECT_DOUBLE_EQ(sparse.Number("days"), 4);
  EXPECT_FALSE(sparse.Has("lat"));
  EXPECT_EQ(sparse.Number("lat"), 0);  // optional, no default: the zero value
  EXPECT_FALSE(sparse.Bool("hourly"));
  EXPECT_EQ(sparse.String("units"), "metric");
  EXPECT_TRUE(sparse.Array("tags").empty());
  // Reading a parameter as another type is the handler's fault.
  EXPECT_THROW((void)sparse.Int("city"), std::invalid_argument);
}

// A typed tool that reports two steps and a log line, then answers.
std::shared_ptr<ToolPluginBase> Reporting() {
  auto p = std::make_shared<ToolPluginBase>("reporting");
  (void)p->AddTool(ToolBuilder("steps", "Two steps.").Integer("n", "Steps").Default(2),
                   [](const ContextPtr& ctx, const Args& args) -> ToolOutcome {
                     // For gives an inactive reporter when the call's context carries none; its
                     // Log and Progress then send nothing, as the second test shows.
                     const CallReporter report = CallReporter::For(ctx);
                     report.Log("info", "starting");
                     // With n = 2 the loop reports progress 1 of 2 and then 2 of 2, each with its
                     // step number in the message.
                     for (int64_t i = 1; i <= args.Int("n"); ++i) {
                       report.Progress(static_cast<double>(i), static_cast<double>(args.Int("n")),
                                       "step " + std::to_string(i));
                     }
                     // The output tells the test whether the reporter was active.
                     return DataResult(report.Active() ? "reported" : "silent", {});
                   });
  return p;
}

// A hello answer that grants exactly these caps.
HostAnswer GrantCaps(std::vector<std::string> caps) { return HostAnswer::Hello(caps, "host"); }

class CallReporterTest : public SdkFixture {
 protected:
  // The EVENT envelopes the plugin sent, as "<reply_to> <method> <params>".
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& seen : host_->Log()) {
      // Only envelopes from the plugin of kind EVENT are kept; params that do not decode print as
      // "?".
      if (seen.dir != pluginbus::EnvelopeDirection::kIn || seen.env.Kind != "EVENT") continue;
      auto params = pluginbus::PayloadValue(*seen.env.Params);
      out.push_back(seen.env.ReplyTo + " " + seen.env.Method + " " +
                    (params.ok() ? JsonText(*params) : "?"));
    }
    return out;
  }
};

TEST_F(CallReporterTest, AHostThatGrantsTheExtensionsHearsTheCallsProgressAndLog) {
  // The plugin asks only for tool.register, yet hears the calls because the host grants the
  // extensions cap; granting, not asking, decides.
  Serve(Reporting(), [](SDK& s) { s.SetCapsWanted({"tool.register"}); },
        [](FakeHost& h) {
          h.On("system.hello", [](const pluginbus::Envelope&) {
            return GrantCaps({"tool.register", kCapPluginHostExtensions});
          });
        });
  ASSERT_TRUE(WaitHandshake());
  auto run = host_->Request("tool.execute", json::Value{{"name", "steps"}, {"args", {{"n", 2}}}});
  ASSERT_TRUE(run.ok());
  // The events come before the answer on the same stream: all are in by now.
  const std::string id = run->ID;
  // The events carry the call's request ID as reply_to, in the order the handler sent them: the
  // log line first, then the two progress steps.
  EXPECT_THAT(Events(),
              ElementsAre(id + R"( plugin-host.log {"level":"info","message":"starting"})",
                          id + R"( plugin-host.progress {"message":"step 1","progress":1,"total":2})",
                          id + R"( plugin-host.progress {"message":"step 2","progress":2,"total":2})"));
  auto result = pluginbus::PayloadValue(*run->Result);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->value("output", ""), "reported");
}

TEST_F(CallReporterTest, AnyOtherHostHearsNothingNew) {
  // The fake host's default hello answer grants no extensions cap, so the reporter is inactive and
  // the handler answers "silent".
  Serve(Reporting(), [](SDK& s) { s.SetCapsWanted({"tool.register"}); });
  ASSERT_TRUE(WaitHandshake());
  auto run = host_->Request("tool.execute", json::Value{{"name", "steps"}, {"args", {{"n", 2}}}});
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(Events().empty());
  // The exact response frame shows nothing extra was added to the answer, not even in meta.
  EXPECT_EQ(host_->RawFrame(run->ID, "RESPONSE"),
            R"({"jsonrpc":"2.0","id":")" + run->ID +
                R"(","kind":"RESPONSE","result":{"success":true,"output":"silent"},"flags":{},)"
                R"("meta":{}})");
}

TEST(CallReporterValueTest, ReachesTheCallsContextAndItsDescendantsOnly) {
  // Send is const on the sink, so the recorded lines are kept in a mutable vector.
  struct Counting : CallReporter::Sink {
    mutable std::vector<std::string> sent;
    void Send(const char* method, json::Object params) const override {
      sent.push_back(std::string(method) + " " + JsonText(json::Value(std::move(params))));
    }
  };
  auto sink = std::make_shared<Counting>();
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  // Attach returns a child of parent carrying the reporter; the parent itself stays without one.
  const ContextPtr call = CallReporter::Attach(parent, CallReporter(sink));
  const ContextPtr inner = Context::WithTimeout(call, std::chrono::hours(1)).first;
  EXPECT_FALSE(CallReporter::For(parent).Active());
  EXPECT_FALSE(CallReporter::For(nullptr).Active());
  // A context derived from the call's context finds the same reporter.
  ASSERT_TRUE(CallReporter::For(inner).Active());
  CallReporter::For(inner).Progress(0.5);
  CallReporter::For(inner).Progress(std::nan(""));  // not a number JSON can carry: dropped
  EXPECT_THAT(sink->sent, ElementsAre(R"(plugin-host.progress {"progress":0.5})"));
  // The reporter's context ends with its parent.
  cancel();
  // Cancelling the parent ends the reporter's context and the timeout context below it, well
  // before the hour.
  EXPECT_TRUE(call->Done());
  EXPECT_TRUE(inner->Done());
}

}  // namespace
}  // namespace ovrin::pluginsdk::testing
