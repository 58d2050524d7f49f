// Bounded work in flight: requests queued behind a full pool, a CANCEL reaching a queued request,
// a cancelled request giving its place to the next, lifecycle requests beside busy tool calls,
// exactly-once answers under a burst, backpressure through the pipe, the host's replies getting
// through while the intake is full, replies waiting for memory while the host does not read, and
// requests too costly to decode.
#include <gmock/gmock.h>
#include <sys/socket.h>

#include <map>
#include <set>
#include <thread>

#include "../pluginbus/raw_peer.h"
#include "sdk_fixture.h"

namespace ovrin::pluginsdk::testing {
namespace {

using pluginbus::Envelope;

json::Value ResultOf(const Envelope& e) {
  return e.Result ? *pluginbus::PayloadValue(*e.Result) : json::Value();
}

// The test plugin with one more tool that waits for the host, as a set-token tool does, and one
// that runs on until the test lets it go whether or not it is cancelled, as a service exchange
// does.
class AskingPlugin : public TestPlugin {
 public:
  AskingPlugin() {
    (void)AddTool(Def("hold"), [this](const ContextPtr&, const json::Object&) {
      held.CountDown();
      const bool released = release.Wait();
      return ToolOutcome{DataResult(released ? "released" : "timed out", {}), std::nullopt};
    });
    (void)AddTool(Def("ask_host"), [this](const ContextPtr& ctx, const json::Object&) {
      auto s = sdk.lock();
      if (!s) return ToolOutcome{ErrorResult("no sdk"), std::nullopt};
      auto r = s->UpdatePluginConfig(ctx, json::Object{{"k", "v"}});
      if (!r) return ToolOutcome{ErrorResult(r.error().message()), std::nullopt};
      return ToolOutcome{DataResult("stored", {}), std::nullopt};
    });
  }
  std::weak_ptr<SDK> sdk;
  ovrin::testing::Latch held;
  ovrin::testing::Latch release;
};

using ovrin::testing::Latch;

class LimitsTest : public SdkFixture {
 protected:
  // Serves with at most `workers` tool requests running at once.
  void ServeWith(size_t workers, std::function<void(FakeHost&)> script = {}) {
    plugin_ = std::make_shared<AskingPlugin>();
    ServeLimits limits;
    limits.workers = workers;
    Serve(
        plugin_, [&](SDK& s) { s.SetServeLimits(limits); }, std::move(script));
    plugin_->sdk = sdk_;
    ASSERT_TRUE(WaitHandshake());
  }

  // Sends a request as it is and returns it (for its id).
  Envelope Send(const std::string& method, std::optional<json::Value> params) {
    Envelope req = pluginbus::NewRequest(method, std::move(params));
    EXPECT_TRUE(host_->Send(req).ok());
    return req;
  }

  std::optional<Envelope> AnswerTo(const Envelope& req, std::chrono::milliseconds within = 5s) {
    return host_->WaitForIncoming(
        [&](const Envelope& e) {
          return e.ID == req.ID && (e.Kind == "RESPONSE" || e.Kind == "ERROR");
        },
        within);
  }

  // Blocks the only worker with a tool that waits for its cancellation.
  Envelope OccupyTheWorker() {
    Envelope busy = Send("tool.execute", ovrin::testing::ToolCall("wait_cancel"));
    EXPECT_TRUE(WaitUntil([&] { return plugin_->started.load() > 0; }));
    EXPECT_EQ(plugin_->started.load(), 1);
    return busy;
  }

  std::shared_ptr<AskingPlugin> plugin_;
};

TEST_F(LimitsTest, ACancelAnswersAQueuedRequestAtOnceWithoutRunningIt) {
  struct Case {
    std::string method;
    json::Value params;
    std::string kind;
    json::Value result;         // RESPONSE
    std::string error_message;  // ERROR
  } cases[] = {
      {"tool.execute", ovrin::testing::ToolCall("wait_cancel"), "RESPONSE",
       {{"success", false}, {"error", "context canceled"}}, ""},
      {"transmission.send", json::Value{{"target", {{"platform", "x"}}}}, "RESPONSE",
       {{"success", false}, {"error", "context canceled"}}, ""},
      {"hook.execute", json::Value{{"id", "h"}, {"event", {{"name", "e"}}}}, "ERROR", nullptr,
       "context canceled"},
  };
  ServeWith(1);
  Envelope busy = OccupyTheWorker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Envelope queued = Send(c.method, c.params);
    ASSERT_TRUE(host_->Send(pluginbus::NewCancel(queued.ID)).ok());
    auto answer = AnswerTo(queued);
    ASSERT_TRUE(answer.has_value()) << "the cancelled request waited for the busy worker";
    EXPECT_EQ(answer->Kind, c.kind);
    if (c.kind == "RESPONSE") {
      EXPECT_EQ(ResultOf(*answer), c.result);
    } else {
      ASSERT_TRUE(answer->Error.has_value());
      EXPECT_EQ(answer->Error->Code, "INTERNAL");
      EXPECT_EQ(answer->Error->Message, c.error_message);
    }
  }
  EXPECT_EQ(plugin_->started.load(), 1) << "a withdrawn request ran after all";
  EXPECT_FALSE(AnswerTo(busy, 0ms).has_value()) << "the busy tool is still running";

  ASSERT_TRUE(host_->Send(pluginbus::NewCancel(busy.ID)).ok());
  auto last = AnswerTo(busy);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(ResultOf(*last)["error"], "context canceled");
  ASSERT_TRUE(sdk_->WaitIdle(5s));
  // Each request was answered once: the busy one and the three withdrawn ones.
  size_t answers = 0;
  for (const auto& s : host_->Log()) {
    if (s.dir == pluginbus::EnvelopeDirection::kIn &&
        (s.env.Kind == "RESPONSE" || s.env.Kind == "ERROR")) {
      ++answers;
    }
  }
  EXPECT_EQ(answers, 4u);
}

// A host that withdraws a slow call must not wait for it to end before its next call runs: the
// withdrawn call runs on (its exchange is not cut short) and is still answered once, but its
// place goes to the next request at once.
TEST_F(LimitsTest, ACancelledCallGivesItsPlaceToTheNextAtOnce) {
  ServeWith(1);
  Envelope slow = Send("tool.execute", ovrin::testing::ToolCall("hold"));
  ASSERT_TRUE(plugin_->held.Wait());
  Envelope next = Send("tool.execute", ovrin::testing::ToolCall("echo"));
  EXPECT_FALSE(AnswerTo(next, 50ms).has_value()) << "ran beside the busy worker";

  ASSERT_TRUE(host_->Send(pluginbus::NewCancel(slow.ID)).ok());
  auto echoed = AnswerTo(next);
  ASSERT_TRUE(echoed.has_value()) << "waited for the withdrawn call to end";
  EXPECT_EQ(ResultOf(*echoed)["output"], "echo");
  EXPECT_FALSE(AnswerTo(slow, 0ms).has_value()) << "the withdrawn call was cut short";

  plugin_->release.CountDown();
  auto ended = AnswerTo(slow);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ResultOf(*ended)["output"], "released");
  ASSERT_TRUE(sdk_->WaitIdle(5s));
  size_t answers = 0;
  for (const auto& s : host_->Log()) {
    if (s.dir == pluginbus::EnvelopeDirection::kIn && s.env.ID == slow.ID) ++answers;
  }
  EXPECT_EQ(answers, 1u);
}

TEST_F(LimitsTest, ARequestTooCostlyToDecodeIsAnsweredWithWhyWithoutRunning) {
  plugin_ = std::make_shared<AskingPlugin>();
  ServeLimits limits;
  limits.memory = {8u << 20, 8u << 20};
  Serve(plugin_, [&](SDK& s) { s.SetServeLimits(limits); });
  ASSERT_TRUE(WaitHandshake());
  // A megabyte of one-element lists: tens of megabytes once decoded.
  json::Value lists = json::Value::array();
  for (size_t i = 0; i < 300000; ++i) lists.push_back(json::Value::array({0}));
  struct Case {
    std::string method;
    json::Value params;
    std::string kind;
  } cases[] = {
      {"tool.execute", ovrin::testing::ToolCall("hold", {{"lists", lists}}), "RESPONSE"},
      {"lifecycle.config.update", json::Value{{"new_config", {{"lists", lists}}}}, "ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Envelope req = Send(c.method, c.params);
    auto answer = AnswerTo(req);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Kind, c.kind);
    std::string why;
    if (c.kind == "RESPONSE") {
      EXPECT_EQ(ResultOf(*answer)["success"], false);
      why = ResultOf(*answer)["error"].get<std::string>();
    } else {
      ASSERT_TRUE(answer->Error.has_value());
      why = answer->Error->Message;
    }
    EXPECT_THAT(why, ::testing::MatchesRegex("request too large: about [0-9]+ bytes in memory "
                                             "once decoded, more than 8388608"));
  }
  EXPECT_FALSE(plugin_->held.Done()) << "a refused tool call ran";
  EXPECT_EQ(plugin_->updates.load(), 0) << "a refused configuration was applied";
  auto echoed = host_->Request("tool.execute", ovrin::testing::ToolCall("echo"), 5s);
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  EXPECT_EQ(ResultOf(*echoed)["output"], "echo");
}

TEST_F(LimitsTest, LifecycleRequestsDoNotWaitBehindBusyToolCalls) {
  ServeWith(1);
  Envelope busy = OccupyTheWorker();
  Envelope queued = Send("tool.execute", ovrin::testing::ToolCall("echo"));

  auto load = host_->Request("lifecycle.load", json::Value{{"config", {{"k", 1}}}}, 5s);
  ASSERT_TRUE(load.ok()) << load.error().message();
  EXPECT_EQ(load->Kind, "RESPONSE");
  auto get = host_->Request("lifecycle.config.get", std::nullopt, 5s);
  ASSERT_TRUE(get.ok()) << get.error().message();
  EXPECT_EQ(ResultOf(*get)["config"], json::Value({{"k", 1}}));
  EXPECT_FALSE(AnswerTo(queued, 0ms).has_value()) << "the echo waits for the worker";

  ASSERT_TRUE(host_->Send(pluginbus::NewCancel(busy.ID)).ok());
  auto echoed = AnswerTo(queued);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(ResultOf(*echoed)["output"], "echo");
}

TEST_F(LimitsTest, EveryRequestOfABurstIsAnsweredExactlyOnce) {
  ServeWith(4);
  // Tools that answer at once, lifecycle reads, and tools that wait until they are cancelled,
  // each cancelled right behind it: some while queued, some while running.
  constexpr int kRequests = 1200;
  std::set<std::string> ids, cancelled;
  for (int i = 0; i < kRequests; ++i) {
    Envelope req;
    switch (i % 3) {
      case 0:
        req = Send("tool.execute", ovrin::testing::ToolCall("echo", {{"i", i}}));
        break;
      case 1:
        req = Send("lifecycle.config.get", std::nullopt);
        break;
      default:
        req = Send("tool.execute", ovrin::testing::ToolCall("wait_cancel"));
        ASSERT_TRUE(host_->Send(pluginbus::NewCancel(req.ID)).ok());
        cancelled.insert(req.ID);
    }
    ids.insert(req.ID);
  }
  ASSERT_TRUE(sdk_->WaitIdle(30s)) << "requests still running";
  // Answers are written before a request counts as done, and the host has read them by the time
  // it sees them; give its read loop the moment it needs for the last few.
  std::map<std::string, int> answers;
  std::map<std::string, json::Value> results;
  const auto count = [&] {
    answers.clear();
    for (const auto& s : host_->Log()) {
      if (s.dir == pluginbus::EnvelopeDirection::kIn && ids.count(s.env.ID)) {
        ++answers[s.env.ID];
        results[s.env.ID] = ResultOf(s.env);
      }
    }
    return answers.size() == ids.size();
  };
  EXPECT_TRUE(WaitUntil(count));
  EXPECT_EQ(answers.size(), ids.size());
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
  for (const auto& id : cancelled) EXPECT_EQ(results[id]["error"], "context canceled") << id;
}

// The plugin's calls to the host wait for replies that arrive behind requests the intake would
// not take: they must get through, or the tools waiting for them (and every request queued
// behind those tools) would wait out the call's time limit.
TEST_F(LimitsTest, RepliesToThePluginsCallsGetThroughWhileTheIntakeIsFull) {
  Latch requests_sent;
  plugin_ = std::make_shared<AskingPlugin>();
  const size_t small = pluginbus::IntakeCost(200);
  ServeLimits limits;
  limits.workers = 2;
  limits.intake = {3 * small, 64 * small};
  Serve(
      plugin_,
      [&](SDK& s) {
        s.SetServeLimits(limits);
        s.SetCallTimeout(5s);
      },
      [&](FakeHost& h) {
        h.On("plugin.config.update", [&](const Envelope&) {
          EXPECT_TRUE(requests_sent.Wait());
          return HostAnswer::WithResult({{"accepted", true}, {"config", {{"k", "v"}}}});
        });
      });
  plugin_->sdk = sdk_;
  ASSERT_TRUE(WaitHandshake());

  std::vector<Envelope> asks, echoes;
  for (int i = 0; i < 2; ++i) {
    asks.push_back(Send("tool.execute", ovrin::testing::ToolCall("ask_host")));
  }
  // The host answers nothing until all requests are sent (its read loop waits in the answer).
  ASSERT_TRUE(host_->WaitForRequest("plugin.config.update").has_value());
  for (int i = 0; i < 12; ++i) {
    echoes.push_back(Send("tool.execute", ovrin::testing::ToolCall("echo", {{"i", i}})));
  }
  requests_sent.CountDown();

  for (const auto& ask : asks) {
    auto answer = AnswerTo(ask, 10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(ResultOf(*answer), json::Value({{"success", true}, {"output", "stored"}}));
  }
  for (const auto& echo : echoes) {
    auto answer = AnswerTo(echo, 10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(ResultOf(*answer)["success"], true);
  }
}

// A host that stops reading: the workers block on their replies, the queue fills up to the
// intake limit and the read loop stops taking frames, so the host's own writes block. Once the
// host reads again, everything drains and every request is answered once.
TEST(BackpressureTest, TheReadLoopStopsWhileTheHostIsNotReadingAndResumesWhenItReads) {
  pluginbus::testing::RawPeer host;
  // Small send buffers on both sides: one reply fills the plugin's, and the host's holds only a
  // few requests that the plugin has not taken in.
  int sndbuf = 4096;
  ASSERT_EQ(::setsockopt(host.near(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  ASSERT_EQ(::setsockopt(host.far(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);

  auto sdk = SDK::New(std::make_shared<TestPlugin>());
  const std::string payload(8 * 1024, 'p');
  const size_t per_request = pluginbus::IntakeCost(static_cast<uint32_t>(payload.size() + 200));
  ServeLimits limits;
  limits.workers = 2;
  limits.intake = {4 * per_request, 8 * per_request};
  sdk->SetServeLimits(limits);
  auto served = std::async(std::launch::async, [sdk, stream = host.NearStream()] {
    return sdk->ServeRW(Context::Background(), stream);
  });

  auto hello = host.ReadEnv();
  ASSERT_TRUE(hello.has_value());
  host.WriteEnv(
      pluginbus::NewResponse(hello->ID, json::Value{{"caps_granted", {"tool.register"}}}));

  constexpr int kRequests = 40;
  std::set<std::string> ids;
  std::string frames;
  for (int i = 0; i < kRequests; ++i) {
    Envelope req = pluginbus::NewRequest(
        "tool.execute", ovrin::testing::ToolCall("echo", {{"i", i}, {"payload", payload}}));
    ids.insert(req.ID);
    frames += pluginbus::Frame(*pluginbus::EncodeEnvelope(req));
  }
  std::atomic<bool> all_written{false};
  std::thread writer([&] {
    host.WriteRaw(frames);
    all_written = true;
  });

  ASSERT_TRUE(sdk->WaitIntakePaused(10s)) << "the plugin kept taking requests in";
  EXPECT_FALSE(all_written.load()) << "the host's writes were not held back";

  std::map<std::string, int> answers;
  for (int i = 0; i < kRequests; ++i) {
    auto reply = host.ReadEnv(10s);
    ASSERT_TRUE(reply.has_value()) << "after " << i << " replies";
    EXPECT_EQ(reply->Kind, "RESPONSE");
    ++answers[reply->ID];
  }
  writer.join();
  EXPECT_TRUE(all_written.load());
  EXPECT_EQ(answers.size(), ids.size());
  for (const auto& [id, n] : answers) {
    EXPECT_TRUE(ids.count(id)) << id;
    EXPECT_EQ(n, 1) << id;
  }
  // Every task has ended, so an answer too many would already be on its way, ahead of this one.
  ASSERT_TRUE(sdk->WaitIdle(10s));
  Envelope last = pluginbus::NewRequest("lifecycle.config.get", std::nullopt);
  host.WriteEnv(last);
  auto next = host.ReadEnv(10s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->ID, last.ID) << "an answer too many";

  host.CloseFar();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().ok());
  EXPECT_TRUE(sdk->WaitIdle(10s));
}

// A host that stops reading while replies of megabytes are built: the reply that goes first holds
// the memory while it waits for the host, the next one waits for memory before it is built
// (instead of piling up beside it), and both arrive once the host reads again.
TEST(BackpressureTest, AReplyWaitsForMemoryWhileTheHostIsNotReadingAndGoesOnceItReads) {
  pluginbus::testing::RawPeer host;
  int sndbuf = 4096;
  ASSERT_EQ(::setsockopt(host.near(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  ASSERT_EQ(::setsockopt(host.far(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);

  auto sdk = SDK::New(std::make_shared<TestPlugin>());
  ServeLimits limits;
  limits.workers = 4;
  limits.intake = {1u << 30, 1u << 30};
  limits.memory = {1u << 20, 64u << 20};
  sdk->SetServeLimits(limits);
  auto served = std::async(std::launch::async, [sdk, stream = host.NearStream()] {
    return sdk->ServeRW(Context::Background(), stream);
  });
  auto hello = host.ReadEnv();
  ASSERT_TRUE(hello.has_value());
  host.WriteEnv(
      pluginbus::NewResponse(hello->ID, json::Value{{"caps_granted", {"tool.register"}}}));

  // Echoed back: each reply holds its request's 3 MiB.
  const std::string payload(3u << 20, 'p');
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    Envelope req = pluginbus::NewRequest(
        "tool.execute", ovrin::testing::ToolCall("echo", {{"i", i}, {"payload", payload}}));
    ids.insert(req.ID);
    host.WriteEnv(req);
  }
  ASSERT_TRUE(sdk->Memory()->WaitForWaiting(1, std::chrono::seconds(10)))
      << "no reply waited for memory";

  std::map<std::string, int> answers;
  for (int i = 0; i < 2; ++i) {
    auto reply = host.ReadEnv(10s);
    ASSERT_TRUE(reply.has_value()) << "after " << i << " replies";
    EXPECT_EQ(reply->Kind, "RESPONSE");
    ++answers[reply->ID];
  }
  for (const auto& id : ids) EXPECT_EQ(answers[id], 1) << id;
  ASSERT_TRUE(sdk->WaitIdle(10s));
  EXPECT_EQ(sdk->Memory()->Held(), 0u) << "memory kept after every reply was written";

  host.CloseFar();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().ok());
}

}  // namespace
}  // namespace ovrin::pluginsdk::testing
