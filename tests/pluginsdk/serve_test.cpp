// Serving: the handshake forms, refusals, and the end of serving.
#include <gmock/gmock.h>

#include <cstdlib>
#include <thread>

#include "sdk_fixture.h"

namespace ovrin::pluginsdk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // A null value means the test wants the variable absent, so it is unset rather than set to an
  // empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // On scope exit the variable is unset, whatever value it had before the test.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
};

class ServeTest : public SdkFixture {
 protected:
  // The params of the plugin's system.hello, as the host received them.
  json::Value HelloParams() {
    auto hello = host_->WaitForRequest("system.hello");
    EXPECT_TRUE(hello.has_value());
    // Returns a null JSON value when no hello arrived or it carried no params, so callers' lookups
    // read null instead of failing to compile or crash.
    if (!hello || !hello->Params) return nullptr;
    return *pluginbus::PayloadValue(*hello->Params);
  }
};

TEST_F(ServeTest, ExplicitCapsHideTheEnvironmentAndHandshakeBytesAreExact) {
  // The environment names x and y, yet SetCapsWanted's list is what the hello carries: an explicit
  // list takes precedence over OVRIN_PLUGIN_CAPS. The raw frame is compared byte for byte, so key
  // order and spacing count.
  ScopedEnv env("OVRIN_PLUGIN_CAPS", "x,y");
  Serve(std::make_shared<TestPlugin>(), [](SDK& s) {
    s.SetCapsWanted({"tool.register", "tool.unregister", "plugin.config.update", "system.log",
                     "system.ping"});
  });
  auto hello = host_->WaitForRequest("system.hello");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(host_->RawFrame(hello->ID, "REQUEST"),
            R"({"jsonrpc":"2.0","id":")" + hello->ID +
                R"(","kind":"REQUEST","method":"system.hello","params":{"plugin_id":"testplug",)"
                R"("name":"testplug","protocol_version":1,"caps_want":["tool.register",)"
                R"("tool.unregister","plugin.config.update","system.log","system.ping"]},)"
                R"("flags":{},"meta":{"plugin_id":"testplug"}})");
}

TEST_F(ServeTest, CapsFromTheEnvironmentKeepOrderAndRepeats) {
  // " a , b ,   , a " splits into four pieces; trimming gives "a", "b", "", "a", the empty one is
  // dropped, and the repeated "a" stays in place.
  ScopedEnv env("OVRIN_PLUGIN_CAPS", " a , b ,   , a ");
  Serve(std::make_shared<TestPlugin>());
  EXPECT_EQ(HelloParams()["caps_want"], json::Value({"a", "b", "a"}));
}

TEST_F(ServeTest, EnvironmentOfOnlyCommasAndBlanksAsksForNothing) {
  // Every piece trims to empty, so the wanted list is empty and caps_want is left out of the
  // params altogether rather than sent as an empty array.
  ScopedEnv env("OVRIN_PLUGIN_CAPS", " , ,, ");
  Serve(std::make_shared<TestPlugin>());
  json::Value params = HelloParams();
  EXPECT_FALSE(params.contains("caps_want")) << params.dump();
}

TEST_F(ServeTest, WithoutExplicitCapsOrEnvironmentAsksForTheDefaults) {
  // Unsetting the variable leaves neither an explicit list nor an environment list, so the hello
  // carries DefaultCapsWanted, 53 entries from tool.register to resource.read.
  ScopedEnv env("OVRIN_PLUGIN_CAPS", nullptr);
  Serve(std::make_shared<TestPlugin>());
  std::vector<std::string> asked;
  const json::Value params = HelloParams();
  for (const auto& c : params["caps_want"]) asked.push_back(c.get<std::string>());
  ASSERT_EQ(asked.size(), 53u);
  EXPECT_EQ(asked.front(), "tool.register");
  EXPECT_EQ(asked.back(), "resource.read");
  EXPECT_THAT(asked, ElementsAreArray(DefaultCapsWanted()));
}

TEST_F(ServeTest, GrantedCapsAreStampedOnLaterRequests) {
  // The plugin wants only tool.register but the host grants two; the granted list, not the wanted
  // one, is stamped on the registration that lifecycle.load sends.
  Serve(std::make_shared<TestPlugin>(), [](SDK& s) { s.SetCapsWanted({"tool.register"}); },
        [](FakeHost& h) {
          h.On("system.hello", [](const pluginbus::Envelope&) {
            return HostAnswer::WithResult({{"caps_granted", {"tool.register", "system.ping"}}});
          });
        });
  ASSERT_TRUE(host_->Request("lifecycle.load", json::Value{{"config", json::Value::object()}}).ok());
  auto reg = host_->WaitForRequest("tool.register");
  ASSERT_TRUE(reg.has_value());
  EXPECT_THAT(reg->Meta.Caps, ElementsAre("tool.register", "system.ping"));
  EXPECT_THAT(sdk_->CapsGranted(), ElementsAre("tool.register", "system.ping"));
}

// A host sends lifecycle.load right after its answer to system.hello. The load's registration is a
// request after the handshake, so it must carry the granted caps, although the plugin may start
// the load before its serving thread has taken the answer in.
TEST_F(ServeTest, LoadSentRightAfterTheHandshakeAnswerRegistersWithTheGrantedCaps) {
  // The race depends on timing, so it is tried 20 times. TearDown ends the previous round's
  // serving and checks its tasks went idle before a new pair of streams is made; in round 0 there
  // is nothing to end yet.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    Serve(std::make_shared<TestPlugin>(), [](SDK& s) { s.SetCapsWanted({"tool.register"}); },
          [](FakeHost& h) {
            // Silence leaves the hello unanswered so the test can send the answer itself and the
            // load straight after it.
            h.On("system.hello", [](const pluginbus::Envelope&) { return HostAnswer::Silence(); });
          });
    auto hello = host_->WaitForRequest("system.hello");
    ASSERT_TRUE(hello.has_value());
    ASSERT_TRUE(host_->Send(pluginbus::NewResponse(
                                hello->ID, json::Value{{"caps_granted", {"tool.register"}}}))
                    .ok());
    ASSERT_TRUE(
        host_->Request("lifecycle.load", json::Value{{"config", json::Value::object()}}).ok());
    auto reg = host_->WaitForRequest("tool.register");
    ASSERT_TRUE(reg.has_value());
    ASSERT_THAT(reg->Meta.Caps, ElementsAre("tool.register"));
  }
}

// A request that arrives during the handshake waits for it to end; cancelled while it waits, it is
// answered at once as a request that never ran, before the handshake has ended, and nothing of it
// runs then or later (a load would otherwise register its tools ahead of the handshake's answer).
TEST_F(ServeTest, ARequestCancelledWhileTheHandshakeHoldsItIsAnsweredAndRunsNothing) {
  // A held load that is cancelled is answered with an ERROR envelope, while a held tool call is
  // answered with a RESPONSE carrying a failed result, as a cancelled tool run would be.
  struct Case {
    std::string method;
    json::Value params;
    std::string kind;
    json::Value result;  // RESPONSE
  } cases[] = {
      {"lifecycle.load", json::Value{{"config", json::Value::object()}}, "ERROR", nullptr},
      {"tool.execute", ovrin::testing::ToolCall("echo"), "RESPONSE",
       {{"success", false}, {"error", "context canceled"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Ends the previous case's serving before a new plugin and stream pair are set up.
    TearDown();
    auto plugin = std::make_shared<TestPlugin>();
    Serve(plugin, [](SDK& s) { s.SetCapsWanted({"tool.register"}); },
          [](FakeHost& h) {
            h.On("system.hello", [](const pluginbus::Envelope&) { return HostAnswer::Silence(); });
          });
    auto hello = host_->WaitForRequest("system.hello");
    ASSERT_TRUE(hello.has_value());

    pluginbus::Envelope held = pluginbus::NewRequest(c.method, c.params);
    ASSERT_TRUE(host_->Send(held).ok());
    // The request and its cancel both arrive while the hello is still unanswered.
    ASSERT_TRUE(host_->Send(pluginbus::NewCancel(held.ID)).ok());
    // Waited for before the hello is answered: an answer that came only after the handshake would
    // time out here.
    auto answer = host_->WaitForIncoming([&](const pluginbus::Envelope& e) {
      return e.ID == held.ID && (e.Kind == "RESPONSE" || e.Kind == "ERROR");
    });
    ASSERT_TRUE(answer.has_value()) << "no answer while the handshake is in progress";
    EXPECT_EQ(answer->Kind, c.kind);
    if (c.kind == "ERROR") {
      ASSERT_TRUE(answer->Error.has_value());
      EXPECT_EQ(answer->Error->Message, "context canceled");
    } else {
      EXPECT_EQ(*pluginbus::PayloadValue(*answer->Result), c.result);
    }

    // Only now does the handshake end; nothing of the held request follows it.
    ASSERT_TRUE(host_->Send(pluginbus::NewResponse(
                                hello->ID, json::Value{{"caps_granted", {"tool.register"}}}))
                    .ok());
    ASSERT_TRUE(WaitHandshake());
    // Waiting for idle lets any late run of the held request happen before the checks below.
    ASSERT_TRUE(sdk_->WaitIdle(5s));
    // A round trip after the handshake; anything the held request sent before its answer would
    // already be in the log by now.
    auto config = host_->Request("lifecycle.config.get", std::nullopt);
    ASSERT_TRUE(config.ok());
    // OnLoad never ran and no tool.register was sent, so the cancelled load had no effect at any
    // point.
    EXPECT_EQ(plugin->loads.load(), 0);
    EXPECT_TRUE(host_->PluginRequests("tool.register").empty());
    size_t answers = 0;
    // Counts envelopes from the plugin with the held request's ID: exactly one means no second
    // answer followed the first.
    for (const auto& s : host_->Log()) {
      if (s.dir == pluginbus::EnvelopeDirection::kIn && s.env.ID == held.ID) ++answers;
    }
    EXPECT_EQ(answers, 1u);
  }
}

TEST_F(ServeTest, HelloWithoutCapsGrantedLeavesLaterRequestsWithoutCaps) {
  Serve(std::make_shared<TestPlugin>(), {}, [](FakeHost& h) {
    // WithoutResult answers the hello successfully but with no caps_granted, so the handshake
    // succeeds with an empty granted list.
    h.On("system.hello", [](const pluginbus::Envelope&) { return HostAnswer::WithoutResult(); });
  });
  ASSERT_TRUE(host_->Request("lifecycle.load", std::nullopt).ok());
  auto reg = host_->WaitForRequest("tool.register");
  ASSERT_TRUE(reg.has_value());
  EXPECT_TRUE(reg->Meta.Caps.empty());
  // The plugin's ID is still stamped even when there are no caps to stamp.
  EXPECT_EQ(reg->Meta.PluginID, "testplug");
}

TEST_F(ServeTest, RefusedHandshakeReturnsTheHostsError) {
  auto plugin = std::make_shared<TestPlugin>();
  Serve(plugin, {}, [](FakeHost& h) {
    h.On("system.hello",
         [](const pluginbus::Envelope&) { return HostAnswer::Fail("DENIED", "no"); });
  });
  auto served = Served();
  ASSERT_FALSE(served.ok());
  // The host's code and message are joined after the method name: "system.hello: DENIED: no".
  EXPECT_EQ(served.error().message(), "system.hello: DENIED: no");
  // A refused handshake returns before the plugin is served, so OnUnload is never called.
  EXPECT_EQ(plugin->unloads.load(), 0) << "no shutdown after a failed handshake";
}

TEST_F(ServeTest, HostClosingBeforeAnsweringFailsTheHandshake) {
  Serve(std::make_shared<TestPlugin>(), {}, [](FakeHost& h) {
    h.On("system.hello", [](const pluginbus::Envelope&) { return HostAnswer::Silence(); });
  });
  ASSERT_TRUE(host_->WaitForRequest("system.hello").has_value());
  // Closing while the plugin waits for the hello's answer ends that wait with the
  // connection-closed error.
  host_->Close();
  auto served = Served();
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().message(), "system.hello: pluginbus: connection closed");
  // The error keeps its cause: Is matches ErrConnClosed through the "system.hello: " prefix.
  EXPECT_TRUE(served.error().Is(pluginbus::ErrConnClosed()));
}

TEST_F(ServeTest, UndecodableHelloResultFails) {
  Serve(std::make_shared<TestPlugin>(), {}, [](FakeHost& h) {
    h.On("system.hello", [](const pluginbus::Envelope&) {
      // caps_granted is a string where a list is expected, so decoding the answer fails and
      // serving ends with that error.
      return HostAnswer::WithResult({{"caps_granted", "all"}});
    });
  });
  auto served = Served();
  ASSERT_FALSE(served.ok());
  EXPECT_THAT(served.error().message(), ::testing::StartsWith("decode hello: "));
}

TEST_F(ServeTest, HostClosingAfterServingShutsDownOnceAndReturnsNoError) {
  auto plugin = std::make_shared<TestPlugin>();
  Serve(plugin);
  // A finished load shows the plugin is past the handshake and serving before the host closes.
  ASSERT_TRUE(host_->Request("lifecycle.load", std::nullopt).ok());
  host_->Close();
  auto served = Served();
  ASSERT_TRUE(served.ok()) << served.error().message();
  EXPECT_EQ(plugin->unloads.load(), 1);
  // A second shutdown after serving ended leaves the unload count at 1.
  sdk_->shutdown(Context::Background());
  EXPECT_EQ(plugin->unloads.load(), 1) << "shutdown runs once";
}

TEST_F(ServeTest, CancellingTheServingContextEndsServing) {
  auto plugin = std::make_shared<TestPlugin>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Built by hand because Serve always serves with the background context, and this test needs a
  // context it can cancel.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  host_ = std::make_unique<FakeHost>(
      std::make_shared<FdStream>(fds[1], fds[1], FdStream::OnClose::kCloseFds));
  sdk_ = SDK::New(plugin);
  auto stream = std::make_shared<FdStream>(fds[0], fds[0], FdStream::OnClose::kCloseFds);
  served_ = std::async(std::launch::async, [sdk = sdk_, stream, c = ctx] {
    return sdk->ServeRW(c, stream);
  });
  ASSERT_TRUE(WaitHandshake()) << "cancelling during the handshake fails serving";
  // A round trip that shows serving has started before the context is cancelled.
  ASSERT_TRUE(host_->Request("lifecycle.config.get", std::nullopt).ok());
  // Cancelling ends serving with no error and shuts the plugin down once, as a host close does.
  cancel();
  ASSERT_TRUE(Served().ok());
  EXPECT_EQ(plugin->unloads.load(), 1);
  EXPECT_TRUE(host_->WaitPluginGone());
}

TEST(ServeRWTest, NilStreamIsRefused) {
  auto sdk = SDK::New(std::make_shared<TestPlugin>());
  // A null stream is refused at once, with no handshake attempted.
  auto r = sdk->ServeRW(Context::Background(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "nil plugin connection");
}

TEST(SplitCSVTest, TrimsAndDropsEmptyPieces) {
  // Each piece is trimmed and empty ones dropped, keeping order and repeats; " , ," gives nothing,
  // and text without a comma is a single piece.
  EXPECT_THAT(splitCSV(" a , b ,, a "), ElementsAre("a", "b", "a"));
  EXPECT_TRUE(splitCSV(" , ,").empty());
  EXPECT_THAT(splitCSV("single"), ElementsAre("single"));
}

}  // namespace
}  // namespace ovrin::pluginsdk::testing
