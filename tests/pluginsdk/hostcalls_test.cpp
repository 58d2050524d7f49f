// Host-bound calls, the registration records, configuration updates and shutdown.
#include <gmock/gmock.h>

#include "sdk_fixture.h"

namespace ovrin::pluginsdk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using pluginbus::Envelope;

// A tool definition with only a name, which is all the registration record looks at.
ToolDef Named(std::string name) {
  ToolDef d;
  d.Name = std::move(name);
  return d;
}

// A hook definition with an ID and the type "pre".
HookDefinition Hook(std::string id) {
  HookDefinition h;
  h.ID = std::move(id);
  h.Type = "pre";
  return h;
}

// Dereferences Params and the payload without checks, so the caller must pass a request that
// carries params.
json::Value ParamsOf(const Envelope& e) { return *pluginbus::PayloadValue(*e.Params); }

class HostCallsTest : public SdkFixture {
 protected:
  // Waiting for system.hello before each test ensures the connection is up before any host-bound
  // call. The 2s timeout bounds every call unless a test lowers it.
  void SetUp() override {
    plugin_ = std::make_shared<TestPlugin>();
    Serve(plugin_, [](SDK& s) { s.SetCallTimeout(2s); });
    ASSERT_TRUE(host_->WaitForRequest("system.hello").has_value());
  }
  ContextPtr bg_ = Context::Background();
  std::shared_ptr<TestPlugin> plugin_;
};

TEST_F(HostCallsTest, ToolRegistrationsReplaceTheRecord) {
  // The record drops the empty name but keeps the duplicate "a" in order, while the host receives
  // all four definitions unchanged.
  ASSERT_TRUE(sdk_->RegisterTools(bg_, {Named("a"), Named(""), Named("b"), Named("a")}).ok());
  EXPECT_THAT(sdk_->registeredToolNames(), ElementsAre("a", "b", "a"));
  auto sent = host_->WaitForRequest("tool.register");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(ParamsOf(*sent)["tools"].size(), 4u) << "the nameless definition is sent too";

  ASSERT_TRUE(sdk_->RegisterTools(bg_, {Named("c")}).ok());
  EXPECT_THAT(sdk_->registeredToolNames(), ElementsAre("c"));

  // An empty list short-circuits: the record is untouched and no request is made.
  ASSERT_TRUE(sdk_->RegisterTools(bg_, {}).ok());
  EXPECT_THAT(sdk_->registeredToolNames(), ElementsAre("c")) << "an empty list changes nothing";
  EXPECT_EQ(host_->PluginRequests("tool.register").size(), 2u) << "and sends nothing";
}

TEST_F(HostCallsTest, HookRegistrationsAreUnioned) {
  // Hooks accumulate across calls: duplicates and the empty ID are dropped, and first-seen order
  // is kept, giving h1, h2, h3.
  ASSERT_TRUE(sdk_->RegisterHooks(bg_, {Hook("h1"), Hook("h2"), Hook("h1")}).ok());
  ASSERT_TRUE(sdk_->RegisterHooks(bg_, {Hook("h3"), Hook("h2"), Hook("")}).ok());
  EXPECT_THAT(sdk_->registeredHookIDs(), ElementsAre("h1", "h2", "h3"));
  auto first = host_->WaitForRequest("hook.register");
  // The first request still carries the duplicate h1, because the record's filtering does not
  // alter what is sent.
  EXPECT_EQ(ParamsOf(*first)["hooks"].size(), 3u) << "the host receives the list unchanged";
}

TEST_F(HostCallsTest, UnregisteringDiffersForToolsAndHooks) {
  ASSERT_TRUE(sdk_->RegisterTools(bg_, {Named("a"), Named("b"), Named("a")}).ok());
  ASSERT_TRUE(sdk_->RegisterHooks(bg_, {Hook("h1"), Hook("h2")}).ok());

  // As with registration, an empty tool list sends no request.
  ASSERT_TRUE(sdk_->UnregisterTools(bg_, {}).ok());
  EXPECT_TRUE(host_->PluginRequests("tool.unregister").empty());
  // Both copies of "a" leave the record, and "zzz", which was never registered, is still forwarded
  // to the host.
  ASSERT_TRUE(sdk_->UnregisterTools(bg_, {"a", "zzz"}).ok());
  EXPECT_THAT(sdk_->registeredToolNames(), ElementsAre("b"));
  EXPECT_EQ(ParamsOf(host_->PluginRequests("tool.unregister")[0])["names"],
            json::Value({"a", "zzz"}));

  ASSERT_TRUE(sdk_->UnregisterHooks(bg_, {"h2"}).ok());
  EXPECT_THAT(sdk_->registeredHookIDs(), ElementsAre("h1"));
  // Hooks differ: an empty list is sent as an empty ids array and clears the whole record.
  ASSERT_TRUE(sdk_->UnregisterHooks(bg_, {}).ok());
  EXPECT_THAT(sdk_->registeredHookIDs(), IsEmpty()) << "an empty list forgets every hook";
  auto sent = host_->PluginRequests("hook.unregister");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ParamsOf(sent[1])["ids"], json::Value::array());
}

// After a host error, register and unregister prefix their verb to the error and keep the host
// error as its cause, and the records stay as they were. EmitPerception returns the host error
// without a prefix.
TEST_F(HostCallsTest, FailedCallsWrapTheErrorAndKeepTheRecords) {
  ASSERT_TRUE(sdk_->RegisterTools(bg_, {Named("a")}).ok());
  host_->On("tool.register", [](const Envelope&) { return HostAnswer::Fail("DENIED", "no"); });
  host_->On("tool.unregister", [](const Envelope&) { return HostAnswer::Fail("BUSY", "later"); });
  host_->On("perception.emit", [](const Envelope&) { return HostAnswer::Fail("X", "y"); });

  auto reg = sdk_->RegisterTools(bg_, {Named("b")});
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().message(), "register tools: DENIED: no");
  ASSERT_TRUE(reg.error().cause().has_value());
  EXPECT_EQ(reg.error().cause()->message(), "DENIED: no");
  auto unreg = sdk_->UnregisterTools(bg_, {"a"});
  EXPECT_EQ(unreg.error().message(), "unregister tools: BUSY: later");
  EXPECT_THAT(sdk_->registeredToolNames(), ElementsAre("a"));
  EXPECT_EQ(sdk_->EmitPerception(bg_, {{"m", 1}}).error().message(), "X: y") << "not wrapped";
}

// The host never answers, so the 100ms timeout fires. The error wraps the deadline and keeps it
// matchable with Is, and the SDK sends a CANCEL carrying the unanswered call's ID.
TEST_F(HostCallsTest, UnansweredCallTimesOutAndSendsCancel) {
  host_->On("tool.register", [](const Envelope&) { return HostAnswer::Silence(); });
  sdk_->SetCallTimeout(100ms);
  auto reg = sdk_->RegisterTools(bg_, {Named("a")});
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().message(), "register tools: context deadline exceeded");
  EXPECT_TRUE(reg.error().Is(ErrDeadlineExceeded()));
  auto call = host_->WaitForRequest("tool.register");
  auto cancel = host_->WaitForIncoming([&](const Envelope& e) { return e.Kind == "CANCEL"; });
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->ID, call->ID);
}

// UpdatePluginConfig returns the config only if the host's answer contains one; otherwise it
// returns an empty optional and keeps the stored config.
TEST_F(HostCallsTest, UpdatePluginConfigStoresWhatTheHostAnswers) {
  sdk_->SetConfig({{"old", 1}});
  // Without config in the answer: nothing stored, none returned; the patch is sent as given.
  auto none = sdk_->UpdatePluginConfig(bg_, json::Object{{"token", "t"}});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(sdk_->Config(), json::Object({{"old", 1}}));
  EXPECT_EQ(ParamsOf(*host_->WaitForRequest("plugin.config.update")),
            json::Value({{"config", {{"token", "t"}}}}));

  // An absent patch is sent as an empty object.
  ASSERT_TRUE(sdk_->UpdatePluginConfig(bg_, std::nullopt).ok());
  EXPECT_EQ(ParamsOf(*host_->WaitForRequest("plugin.config.update", 1)),
            json::Value({{"config", json::Value::object()}}));

  // With config (even when not accepted): stored and returned.
  host_->On("plugin.config.update", [](const Envelope&) {
    // "accepted": false does not stop the returned config from being stored.
    return HostAnswer::WithResult({{"accepted", false}, {"config", {{"token", "host"}}}});
  });
  auto stored = sdk_->UpdatePluginConfig(bg_, json::Object{{"token", "t"}});
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ(**stored, json::Object({{"token", "host"}}));
  EXPECT_EQ(sdk_->Config(), json::Object({{"token", "host"}}));

  // An empty object counts as a configuration.
  host_->On("plugin.config.update", [](const Envelope&) {
    return HostAnswer::WithResult({{"config", json::Value::object()}});
  });
  // An empty config object in the answer is stored as-is, replacing the earlier one.
  auto emptied = sdk_->UpdatePluginConfig(bg_, json::Object{});
  ASSERT_TRUE(emptied->has_value());
  EXPECT_TRUE(sdk_->Config().empty());

  // An answer that does not fit is an error and stores nothing.
  sdk_->SetConfig({{"keep", true}});
  // A config that is not an object makes the call fail before anything is stored.
  host_->On("plugin.config.update", [](const Envelope&) {
    return HostAnswer::WithResult({{"config", "nope"}});
  });
  auto bad = sdk_->UpdatePluginConfig(bg_, json::Object{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(sdk_->Config(), json::Object({{"keep", true}}));
}

// Two concurrent shutdowns must unload once, send one unregister per kind for what is still
// registered, and let the plugin disconnect.
TEST_F(HostCallsTest, ShutdownTwiceUnloadsOnceAndUnregistersWhatIsLeft) {
  ASSERT_TRUE(sdk_->RegisterTools(bg_, {Named("a")}).ok());
  ASSERT_TRUE(sdk_->RegisterHooks(bg_, {Hook("h")}).ok());
  std::thread other([&] { sdk_->shutdown(bg_); });
  sdk_->shutdown(bg_);
  other.join();
  EXPECT_EQ(plugin_->unloads.load(), 1);
  EXPECT_EQ(host_->PluginRequests("tool.unregister").size(), 1u);
  EXPECT_EQ(host_->PluginRequests("hook.unregister").size(), 1u);
  EXPECT_TRUE(host_->WaitPluginGone());
}

// When the host side closes, serving ends without error and the plugin is still unloaded once.
// Later calls fail with the closed-connection error behind the usual prefix.
TEST_F(HostCallsTest, ShutdownAfterTheConnectionFailedStillUnloads) {
  ASSERT_TRUE(sdk_->RegisterTools(bg_, {Named("a")}).ok());
  host_->Close();
  ASSERT_TRUE(Served().ok());
  EXPECT_EQ(plugin_->unloads.load(), 1);
  auto late = sdk_->RegisterTools(bg_, {Named("b")});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "register tools: pluginbus: connection closed");
}

// With no connection, empty tool lists still succeed because they send nothing. Every other call
// fails with the bare closed-connection error and no prefix, including UnregisterHooks({}), since
// an empty hook list is a real request.
TEST(HostCallsWithoutConnectionTest, FailAtOnceUnwrapped) {
  auto sdk = SDK::New(std::make_shared<TestPlugin>());
  auto bg = Context::Background();
  EXPECT_TRUE(sdk->RegisterTools(bg, {}).ok());
  EXPECT_TRUE(sdk->UnregisterTools(bg, {}).ok());
  for (auto r : {sdk->RegisterTools(bg, {Named("a")}), sdk->RegisterHooks(bg, {Hook("h")}),
                 sdk->UnregisterTools(bg, {"a"}), sdk->UnregisterHooks(bg, {}),
                 sdk->EmitPerception(bg, {})}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "pluginbus: connection closed");
    EXPECT_TRUE(r.error().Is(pluginbus::ErrConnClosed()));
  }
  // UpdatePluginConfig fails the same way, even with no patch given.
  EXPECT_TRUE(sdk->UpdatePluginConfig(bg, std::nullopt).error().Is(pluginbus::ErrConnClosed()));
}

// SetConfig stores a copy and Config returns one, so edits on either side never reach the SDK's
// own config.
TEST(SdkConfigTest, CopiesAreIndependent) {
  auto sdk = SDK::New(std::make_shared<TestPlugin>());
  EXPECT_TRUE(sdk->Config().empty());
  json::Object given{{"a", 1}};
  sdk->SetConfig(given);
  given["a"] = 2;
  json::Object out = sdk->Config();
  out["b"] = 3;
  EXPECT_EQ(sdk->Config(), json::Object({{"a", 1}}));
  std::vector<std::string> caps{"x"};
  sdk->SetCapsWanted(caps);
  caps.push_back("y");  // the SDK keeps its own copy
}

}  // namespace
}  // namespace ovrin::pluginsdk::testing
