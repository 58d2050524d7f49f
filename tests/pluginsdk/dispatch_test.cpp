// Dispatch of host requests: every subject, exactly-once replies, cancellation, the reply mend.
#include <gmock/gmock.h>

#include <set>
#include <thread>

#include "sdk_fixture.h"

namespace ovrin::pluginsdk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using pluginbus::Envelope;

// Result gives the envelope's result payload decoded, or null when there is none, so an ERROR
// envelope compares as null.
json::Value Result(const Envelope& e) {
  return e.Result ? *pluginbus::PayloadValue(*e.Result) : json::Value();
}

// The position of the first logged envelope matching pred, or -1.
int IndexOf(const std::vector<ovrin::testing::SeenEnvelope>& log,
            std::function<bool(const ovrin::testing::SeenEnvelope&)> pred) {
  // IndexOf scans the host's log in the order frames were seen; comparing two indexes proves which
  // frame went first.
  for (size_t i = 0; i < log.size(); ++i) {
    if (pred(log[i])) return static_cast<int>(i);
  }
  return -1;
}

class DispatchTest : public SdkFixture {
 protected:
  // Each test starts with a fresh TestPlugin served and only after its system.hello, so the host's
  // later requests meet a plugin that is ready.
  void SetUp() override {
    plugin_ = std::make_shared<TestPlugin>();
    Serve(plugin_);
    ASSERT_TRUE(host_->WaitForRequest("system.hello").has_value());
  }

  // `within` bounds the wait; the 17 MiB replies below need more than the default on a loaded
  // machine under a sanitizer.
  Envelope Call(const std::string& method, std::optional<json::Value> params = std::nullopt,
                std::chrono::milliseconds within = 10s) {
    // A failed request is recorded by EXPECT_TRUE and an empty Envelope is returned, so the test
    // goes on and later checks fail on its empty Kind.
    auto r = host_->Request(method, std::move(params), within);
    EXPECT_TRUE(r.ok()) << method << ": " << r.error().message();
    return r.ok() ? *r : Envelope{};
  }

  // Tool expects a RESPONSE even for failing tools, because a tool's failure travels inside its
  // result, not as an ERROR.
  json::Value Tool(const std::string& name, json::Value args = json::Value::object()) {
    Envelope r = Call("tool.execute", ovrin::testing::ToolCall(name, std::move(args)));
    EXPECT_EQ(r.Kind, "RESPONSE");
    return Result(r);
  }

  std::shared_ptr<TestPlugin> plugin_;
};

TEST_F(DispatchTest, LoadRegistersToolsBeforeReplying) {
  // The config given at load is read back by lifecycle.config.get at the end of the test.
  Envelope reply = Call("lifecycle.load", json::Value{{"config", {{"k", 1}}}});
  ASSERT_EQ(reply.Kind, "RESPONSE");
  json::Value result = Result(reply);
  ASSERT_TRUE(result.contains("tools"));
  ASSERT_TRUE(result.contains("hooks")) << "a ToolPluginBase is also a hook plugin";
  EXPECT_EQ(result["tools"][0]["name"], "echo");
  // A ToolPluginBase with no hooks sends an empty array, not null or nothing.
  EXPECT_EQ(result["hooks"], json::Value::array());
  // On the wire the result's members are in order (hooks before tools) and each tool definition
  // keeps its own member order.
  EXPECT_THAT(host_->RawFrame(reply.ID, "RESPONSE").value_or(""),
              HasSubstr(R"("result":{"hooks":[],"tools":[{"name":"echo","description":"test tool"})"));

  auto log = host_->Log();
  // tool.register appears in the log before the load's RESPONSE, so load waits for registration
  // before it replies.
  int reg = IndexOf(log, [](const auto& s) { return s.env.Method == "tool.register"; });
  int rep = IndexOf(log, [&](const auto& s) { return s.env.ID == reply.ID && s.env.Kind == "RESPONSE"; });
  ASSERT_GE(reg, 0);
  ASSERT_GE(rep, 0);
  EXPECT_LT(reg, rep);
  // The names are registered in the order TestPlugin adds its tools.
  EXPECT_THAT(sdk_->registeredToolNames(),
              ElementsAre("echo", "wait_cancel", "result_and_error", "error_only", "nothing",
                          "huge", "throws"));
  EXPECT_EQ(Result(Call("lifecycle.config.get"))["config"], json::Value({{"k", 1}}));
}

TEST_F(DispatchTest, LoadFailures) {
  // The host refuses registration; the load then fails with INTERNAL, not retryable, and a message
  // wrapping the host's code and text, and no tool names are kept.
  host_->On("tool.register",
            [](const Envelope&) { return HostAnswer::Fail("DENIED", "no tools today"); });
  Envelope refused = Call("lifecycle.load", json::Value::object());
  ASSERT_EQ(refused.Kind, "ERROR");
  EXPECT_EQ(refused.Error->Code, "INTERNAL");
  EXPECT_FALSE(refused.Error->Retryable);
  EXPECT_EQ(refused.Error->Message, "register tools: DENIED: no tools today");
  EXPECT_TRUE(sdk_->registeredToolNames().empty());

  // With fail_load the plugin's own load refuses, and its message reaches the host unchanged.
  plugin_->fail_load = true;
  Envelope failed = Call("lifecycle.load", json::Value::object());
  EXPECT_EQ(failed.Error->Message, "load refused");

  // A config that is not an object fails decoding before the plugin is called.
  Envelope bad = Call("lifecycle.load", json::Value{{"config", "not an object"}});
  ASSERT_EQ(bad.Kind, "ERROR");
  EXPECT_THAT(bad.Error->Message, HasSubstr("cannot unmarshal string"));
}

TEST_F(DispatchTest, ConfigUpdateUnregistersThenRegistersAgain) {
  Call("lifecycle.load", json::Value{{"config", {{"a", 1}}}});
  // The update runs the plugin's handler once and replaces the old config ({"a":1}) with the new
  // one rather than merging.
  Envelope reply = Call("lifecycle.config.update", json::Value{{"new_config", {{"b", 2}}}});
  EXPECT_EQ(Result(reply), json::Value({{"accepted", true}}));
  EXPECT_EQ(plugin_->updates.load(), 1);
  EXPECT_EQ(plugin_->Config(), json::Object({{"b", 2}}));

  std::vector<std::string> order;
  // system.hello is left out so only the registration traffic is compared: register at load, then
  // unregister and register for the update.
  for (const auto& r : host_->PluginRequests()) {
    if (r.Method != "system.hello") order.push_back(r.Method);
  }
  EXPECT_THAT(order, ElementsAre("tool.register", "tool.unregister", "tool.register"));
  auto unreg = host_->PluginRequests("tool.unregister");
  // The unregister names the tools registered before, echo first.
  EXPECT_EQ((*pluginbus::PayloadValue(*unreg[0].Params))["names"][0], "echo");

  // Without new_config the configuration is emptied.
  Call("lifecycle.config.update", json::Value::object());
  EXPECT_EQ(Result(Call("lifecycle.config.get"))["config"], json::Value::object());
  EXPECT_TRUE(plugin_->Config().empty());
}

TEST_F(DispatchTest, ConfigGetBeforeLoadIsEmpty) {
  // Before any load, config.get answers with an empty object rather than an error.
  EXPECT_EQ(Result(Call("lifecycle.config.get")), json::Value({{"config", json::Value::object()}}));
}

TEST_F(DispatchTest, UnloadRepliesBeforeItsUnregistration) {
  Call("lifecycle.load", json::Value::object());
  // Unload's reply must be in the log before its tool.unregister; the plugin then shuts down and
  // closes the connection.
  Envelope reply = Call("lifecycle.unload");
  EXPECT_EQ(Result(reply), json::Value::object());
  ASSERT_TRUE(host_->WaitForRequest("tool.unregister").has_value());
  auto log = host_->Log();
  int rep = IndexOf(log, [&](const auto& s) { return s.env.ID == reply.ID && s.env.Kind == "RESPONSE"; });
  int unreg = IndexOf(log, [](const auto& s) { return s.env.Method == "tool.unregister"; });
  EXPECT_LT(rep, unreg);
  EXPECT_TRUE(host_->WaitPluginGone()) << "shutdown closes the connection";
  EXPECT_EQ(plugin_->unloads.load(), 1);
}

TEST_F(DispatchTest, ToolResultShaping) {
  // echo returns its args as data; result_and_error keeps both output and error with success
  // false; a tool giving neither gets "nil tool result"; an unknown name gets a failed result, not
  // an ERROR.
  EXPECT_EQ(Tool("echo", {{"x", 1}}), json::Value({{"success", true}, {"output", "echo"}, {"data", {{"x", 1}}}}));
  EXPECT_EQ(Tool("result_and_error"),
            json::Value({{"success", false}, {"output", "partial"}, {"error", "went wrong"}}));
  EXPECT_EQ(Tool("error_only"), json::Value({{"success", false}, {"error", "bad input"}}));
  EXPECT_EQ(Tool("nothing"), json::Value({{"success", false}, {"error", "nil tool result"}}));
  EXPECT_EQ(Tool("no_such_tool"),
            json::Value({{"success", false}, {"error", "unknown tool: no_such_tool"}}));
  // Absent args become an empty object; args of the wrong type fail the request.
  EXPECT_EQ(Result(Call("tool.execute", json::Value{{"name", "echo"}})),
            json::Value({{"success", true}, {"output", "echo"}}));
  // args that are not an object fail the request as a whole with an ERROR envelope.
  Envelope bad = Call("tool.execute", json::Value{{"name", "echo"}, {"args", "x"}});
  EXPECT_EQ(bad.Kind, "ERROR");
}

TEST_F(DispatchTest, AThrowingToolGetsAFailedResultNamingItNotACrash) {
  // The exception is caught and turned into a failed result naming the tool and the exception's
  // text, inside a normal RESPONSE.
  Envelope r = Call("tool.execute", ovrin::testing::ToolCall("throws"));
  ASSERT_EQ(r.Kind, "RESPONSE");
  EXPECT_EQ(Result(r), json::Value({{"success", false}, {"error", "tool \"throws\" threw: kaboom"}}));
  EXPECT_EQ(Tool("echo")["success"], true) << "the plugin keeps serving";
}

TEST_F(DispatchTest, UnknownSubjectsAndMissingContracts) {
  // Subjects match exactly: another case, a longer name or an empty one are refused, and so is
  // system.hello, which the plugin itself sends to the host rather than answers.
  for (const char* m : {"Tool.Execute", "tool.executes", "", "system.hello"}) {
    Envelope r = Call(m);
    ASSERT_EQ(r.Kind, "ERROR") << m;
    EXPECT_EQ(r.Error->Message, std::string("unknown subject: ") + m);
  }
  // transmission.send is a known subject, but TestPlugin lacks the send contract, so it is refused
  // with a message saying so.
  Envelope send = Call("transmission.send", json::Value{{"target", {{"platform", "x"}}}});
  EXPECT_EQ(send.Error->Message, "plugin does not implement PT send");
}

TEST_F(DispatchTest, HooksOfTheRegistry) {
  // An unknown hook id is an ERROR envelope, unlike an unknown tool.
  Envelope r = Call("hook.execute", json::Value{{"id", "nope"}, {"event", {{"name", "e"}}}});
  ASSERT_EQ(r.Kind, "ERROR");
  EXPECT_EQ(r.Error->Message, "unknown hook: nope");

  // The hook echoes the event's name and time, so the reply shows the time was read and written
  // back in the same RFC 3339 form.
  ASSERT_TRUE(plugin_
                  ->AddHook(HookDefinition{"h1", "pre_tool", "echo"},
                            [](const ContextPtr&, const HookEvent& e) {
                              HookDecision d;
                              d.Reason = e.Name + "@" + FormatRFC3339(e.Time);
                              return HookOutcome{d, std::nullopt};
                            })
                  .ok());
  Envelope ok = Call("hook.execute",
                     json::Value{{"id", "h1"},
                                 {"event", {{"name", "ev"}, {"time", "2026-12-15T01:02:03Z"}}}});
  // A decision with only its reason set goes out as "allow".
  EXPECT_EQ(Result(ok), json::Value({{"decision", "allow"}, {"reason", "ev@2026-12-15T01:02:03Z"}}));
}

TEST_F(DispatchTest, CancelReachesARunningTool) {
  // The request is sent by hand so the CANCEL can follow it once the tool is known to be running,
  // checked by started.
  Envelope req = pluginbus::NewRequest("tool.execute", ovrin::testing::ToolCall("wait_cancel"));
  ASSERT_TRUE(host_->Send(req).ok());
  ASSERT_TRUE(WaitUntil([&] { return plugin_->started.load() > 0; }));
  ASSERT_EQ(plugin_->started.load(), 1);
  ASSERT_TRUE(host_->Send(pluginbus::NewCancel(req.ID)).ok());
  auto reply = host_->WaitForIncoming([&](const Envelope& e) { return e.ID == req.ID; });
  ASSERT_TRUE(reply.has_value());
  // The cancelled context ends the tool, and the result says "context canceled".
  EXPECT_EQ(Result(*reply), json::Value({{"success", false}, {"error", "context canceled"}}));
}

TEST_F(DispatchTest, CancelRightAfterTheRequestIsNeverLost) {
  // The CANCEL may be read before the request's task has started; it must still arrive.
  for (int i = 0; i < 20; ++i) {
    Envelope req = pluginbus::NewRequest("tool.execute", ovrin::testing::ToolCall("wait_cancel"));
    ASSERT_TRUE(host_->Send(req).ok());
    ASSERT_TRUE(host_->Send(pluginbus::NewCancel(req.ID)).ok());
    auto reply = host_->WaitForIncoming([&](const Envelope& e) { return e.ID == req.ID; }, 5s);
    ASSERT_TRUE(reply.has_value()) << "round " << i;
    EXPECT_EQ(Result(*reply)["error"], "context canceled");
  }
}

TEST_F(DispatchTest, CancelForUnknownIdChangesNothing) {
  // A CANCEL for an id with no running request is dropped, and later requests are served as usual.
  ASSERT_TRUE(host_->Send(pluginbus::NewCancel("nobody")).ok());
  EXPECT_EQ(Tool("echo")["success"], true);
}

TEST_F(DispatchTest, TwoRequestsWithTheSameIdRunSideBySide) {
  Envelope a = pluginbus::NewRequest("tool.execute", ovrin::testing::ToolCall("wait_cancel"));
  // b is a copy of a with other params, so both requests carry the same ID.
  Envelope b = a;
  b.Params = ovrin::testing::ToolCall("echo", {{"n", 2}});
  ASSERT_TRUE(host_->Send(a).ok());
  ASSERT_TRUE(WaitUntil([&] { return plugin_->started.load() > 0; }));
  ASSERT_TRUE(host_->Send(b).ok());
  // The echo finishes first and removes the shared entry; a CANCEL then reaches neither.
  auto first = host_->WaitForIncoming([&](const Envelope& e) { return e.ID == a.ID; });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Result(*first)["output"], "echo");
  ASSERT_TRUE(host_->Send(pluginbus::NewCancel(a.ID)).ok());
  // The read loop hands a CANCEL to its request before it reads the next frame, so once the echo
  // sent behind it is answered, a CANCEL that had reached the waiting tool shows in its context.
  EXPECT_EQ(Tool("echo")["success"], true);
  // WaitingCancelled(0) false means the CANCEL sent after the echo's answer did not reach the
  // still waiting tool.
  EXPECT_FALSE(plugin_->WaitingCancelled(0)) << "the waiting tool was cancelled";
  size_t answers = 0;
  for (const auto& s : host_->Log()) {
    if (s.dir == pluginbus::EnvelopeDirection::kIn && s.env.ID == a.ID) ++answers;
  }
  EXPECT_EQ(answers, 1u) << "the waiting tool was not cancelled";
  // Shutdown ends the serving context, and with it the request still waiting.
  sdk_->shutdown(Context::Background());
  EXPECT_TRUE(sdk_->WaitIdle(5s));
}

TEST_F(DispatchTest, EveryRequestIsAnsweredExactlyOnceUnderConcurrency) {
  // 300 requests go out without waiting for answers, every third a config.get and the rest echo
  // calls, so many tasks run at once.
  constexpr int kCalls = 300;
  std::set<std::string> ids;
  for (int i = 0; i < kCalls; ++i) {
    Envelope req = pluginbus::NewRequest(
        i % 3 == 0 ? "lifecycle.config.get" : "tool.execute",
        i % 3 == 0 ? json::Value() : ovrin::testing::ToolCall("echo", {{"i", i}}));
    ids.insert(req.ID);
    ASSERT_TRUE(host_->Send(req).ok());
  }
  std::map<std::string, int> answers;
  // count rebuilds the tally from the log each time and is true once every id has at least one
  // answer.
  const auto count = [&] {
    answers.clear();
    for (const auto& s : host_->Log()) {
      if (s.dir == pluginbus::EnvelopeDirection::kIn && ids.count(s.env.ID)) ++answers[s.env.ID];
    }
    return answers.size() == ids.size();
  };
  ASSERT_TRUE(WaitUntil(count));
  // Every task has ended, so an answer too many was written before the next echo's answer, which
  // the host reads after it.
  ASSERT_TRUE(sdk_->WaitIdle(10s));
  EXPECT_EQ(Tool("echo")["success"], true);
  count();
  EXPECT_EQ(answers.size(), ids.size());
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
}

// The echo answer read after WaitIdle comes behind any extra answer the ended tasks wrote, so the
// tally below sees all of them.
TEST_F(DispatchTest, OversizeToolReplyBecomesAFailedResult) {
  // The reply of "huge" is large enough to need the longer wait under a sanitizer.
  Envelope r = Call("tool.execute", ovrin::testing::ToolCall("huge"), 60s);
  ASSERT_EQ(r.Kind, "RESPONSE");
  json::Value result = Result(r);
  EXPECT_EQ(result["success"], false);
  // A tool reply over the 16 MiB frame limit is replaced by a failed result inside a RESPONSE,
  // naming its size and the limit.
  EXPECT_THAT(result["error"].get<std::string>(),
              ::testing::MatchesRegex("frame too large: [0-9]+ \\(max 16777216\\)"));
}

TEST_F(DispatchTest, OversizeReplyOfOtherSubjectsBecomesAnError) {
  // A 17 MiB config makes the config.get reply too large; for subjects other than tools it becomes
  // an INTERNAL ERROR.
  json::Object big{{"blob", std::string(17 * 1024 * 1024, 'y')}};
  sdk_->SetConfig(big);
  Envelope r = Call("lifecycle.config.get", std::nullopt, 60s);
  ASSERT_EQ(r.Kind, "ERROR");
  EXPECT_EQ(r.Error->Code, "INTERNAL");
  EXPECT_THAT(r.Error->Message, ::testing::StartsWith("frame too large: "));
}

// Encoders that write part of a reply and then throw, once or every time they are called: the
// frame writer calls them twice (to measure, then to write).
// Throws from inside the reply's encoding: before writing anything, or halfway through the data
// (after part of the frame has been written out).
class ThrowingEncoder final : public json::Encoder {
 public:
  explicit ThrowingEncoder(bool midway) : midway_(midway) {}
  // With midway false it throws before writing; with midway true it opens an object and writes a
  // key first, leaving part of a frame behind.
  void Encode(json::Writer& w) const override {
    if (!midway_) throw std::runtime_error("encoder gave up");
    w.BeginObject();
    w.Key("partial");
    throw std::runtime_error("encoder gave up");
  }

 private:
  const bool midway_;
};

class ThrowingEncoderTest : public SdkFixture {
 protected:
  void SetUp() override {
    auto plugin = std::make_shared<ToolPluginBase>("replyonce");
    // add registers a tool whose result carries a ThrowingEncoder as DataJSON, so the throw comes
    // while the reply is being encoded, not from the handler.
    auto add = [&](std::string name, bool midway) {
      ASSERT_TRUE(plugin
                      ->AddTool(TestPlugin::Def(name),
                                [midway](const ContextPtr&, const json::Object&) {
                                  ToolResult r = DataResult("", {});
                                  r.DataJSON = std::make_shared<ThrowingEncoder>(midway);
                                  return ToolOutcome{std::move(r), std::nullopt};
                                })
                      .ok());
    };
    add("throws_at_once", false);
    add("throws_midway", true);
    // The "fine" tool shows afterwards that the plugin still serves.
    ASSERT_TRUE(plugin
                    ->AddTool(TestPlugin::Def("fine"),
                              [](const ContextPtr&, const json::Object&) {
                                return ToolOutcome{DataResult("ok", {}), std::nullopt};
                              })
                    .ok());
    Serve(plugin);
    ASSERT_TRUE(host_->WaitForRequest("system.hello").has_value());
  }

  // How many frames under `id` the host has read.
  int AnswersTo(const std::string& id) {
    // AnswersTo counts the frames the host read under an id, to catch a second answer after a
    // failed encode.
    int n = 0;
    for (const auto& s : host_->Log()) {
      if (s.dir == pluginbus::EnvelopeDirection::kIn && s.env.ID == id) ++n;
    }
    return n;
  }
};

TEST_F(ThrowingEncoderTest, StillGetsExactlyOneFailedAnswerAndServingGoesOn) {
  for (const char* tool : {"throws_at_once", "throws_midway"}) {
    SCOPED_TRACE(tool);
    auto r = host_->Request("tool.execute", ovrin::testing::ToolCall(tool), 10s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->Kind, "RESPONSE");
    // Either throw gives one failed result with the exception's text behind "internal error: ".
    EXPECT_EQ(Result(*r),
              json::Value({{"success", false}, {"error", "internal error: encoder gave up"}}));

    ASSERT_TRUE(sdk_->WaitIdle(10s));
    // Frames arrive in order: once the next answer is in, anything the failed request's task
    // wrote is in too.
    auto next = host_->Request("tool.execute", ovrin::testing::ToolCall("fine"), 10s);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(Result(*next)["success"], true) << "the plugin keeps serving";
    EXPECT_EQ(AnswersTo(r->ID), 1);
  }
}

TEST_F(DispatchTest, EventsGoToTheirSubscribersOnly) {
  std::promise<std::string> got;
  // The handler sets the promise once; an event for "nobody" that reached it would either set "x"
  // or throw on a second set_value.
  sdk_->SubscribeEvents("sub-1", [&](const ContextPtr&, const RuntimeEvent& e) {
    got.set_value(e.Type);
  });
  Envelope other;
  other.Kind = "EVENT";
  other.Method = "event.deliver";
  other.Params = json::Value{{"subscription_id", "nobody"}, {"event", {{"type", "x"}}}};
  ASSERT_TRUE(host_->Send(other).ok());
  Envelope mine = other;
  mine.Params = json::Value{{"subscription_id", "sub-1"}, {"event", {{"type", "tick"}}}};
  ASSERT_TRUE(host_->Send(mine).ok());
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  // Only the event for "sub-1" arrives, carrying its own type.
  EXPECT_EQ(fut.get(), "tick");
}

}  // namespace
}  // namespace ovrin::pluginsdk::testing
