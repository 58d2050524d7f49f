// The plugin-host extensions: a host that does not grant them sees every frame as it always was,
// byte for byte; one that does hears what the plugin says about itself and its tools.
#include "sdk_fixture.h"

namespace ovrin::pluginsdk::testing {
namespace {

// Shared handler for every tool here: it ignores the context and the arguments, so the frames
// under test depend only on the tool definitions and their extra info.
ToolOutcome Done(const ContextPtr&, const json::Object&) {
  return ToolOutcome{DataResult("done", {}), std::nullopt};
}

// Two tools, one with a title and all four hints, one with nothing to say.
std::shared_ptr<ToolPluginBase> Described() {
  // "look" carries a title and all four hints, "plain" carries no extra info and "titled" carries
  // only a title, so a granted host should see tool_info entries for "look" and "titled" but none
  // for "plain".
  auto p = std::make_shared<ToolPluginBase>("described");
  (void)p->AddTool({.Name = "look",
                    .Description = "Look <it> up.",
                    .Parameters = {StringParam("q", "Query", true)}},
                   Done,
                   {.Title = "Look up",
                    .Annotations = {.ReadOnlyHint = true,
                                    .DestructiveHint = false,
                                    .IdempotentHint = true,
                                    .OpenWorldHint = false}});
  (void)p->AddTool({.Name = "plain", .Description = "Nothing more."}, Done);
  (void)p->AddTool({.Name = "titled", .Description = "A title only."}, Done,
                   {.Title = "Only a title"});
  return p;
}

// Plugin-level info that becomes the params of plugin-host.describe, but only when the host grants
// the extension.
const PluginInfo kInfo{.Title = "Described", .Version = "1.2.3", .Instructions = "Use look."};

// The definitions as tool.register has always carried them.
constexpr char kTools[] =
    R"([{"name":"look","description":"Look \u003cit\u003e up.","parameters":[{"name":"q","type":"string","description":"Query","required":true}]},)"
    R"({"name":"plain","description":"Nothing more."},)"
    R"({"name":"titled","description":"A title only."}])";

std::string RegisterHead(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":")" + id +
         R"(","kind":"REQUEST","method":"tool.register","params":{"tools":)" + kTools;
}

// The frame of tool.register as the Ovrin host has always received it.
std::string OldRegisterFrame(const std::string& id, const std::string& caps) {
  // The caps text is spliced in as raw JSON, so callers pass an already quoted array such as
  // ["tool.register","tool.unregister"].
  return RegisterHead(id) + R"(},"flags":{},"meta":{"plugin_id":"described","caps":)" + caps + "}}";
}

// Builds the host's reply to system.hello that grants exactly the listed caps.
HostAnswer Grant(std::vector<std::string> caps) { return HostAnswer::Hello(caps, "host"); }

class ExtensionsTest : public SdkFixture {
 protected:
  // Completes the handshake, answers nothing itself but sends lifecycle.load with an empty config,
  // then returns the tool.register request the plugin sends after loading. It returns nullopt if
  // the handshake fails, the load fails or the load reply is not a RESPONSE.
  std::optional<pluginbus::Envelope> LoadAndRegister() {
    if (!WaitHandshake()) return std::nullopt;
    auto load = host_->Request("lifecycle.load", json::Value{{"config", json::Value::object()}});
    if (!load.ok() || load->Kind != "RESPONSE") return std::nullopt;
    return host_->WaitForRequest("tool.register");
  }
};

// Plugin info is set, but the default host grants only the two caps asked for, so neither the
// hello nor the register frame may show any extension data.
TEST_F(ExtensionsTest, AHostThatGrantsOnlyWhatIsAskedGetsTheFramesOfOld) {
  Serve(Described(), [](SDK& s) {
    s.SetCapsWanted({"tool.register", "tool.unregister"});
    s.SetPluginInfo(kInfo);
  });
  auto hello = host_->WaitForRequest("system.hello");
  ASSERT_TRUE(hello.has_value());
  // The hello frame's meta has no caps member, because nothing has been granted when it is sent.
  EXPECT_EQ(host_->RawFrame(hello->ID, "REQUEST"),
            R"({"jsonrpc":"2.0","id":")" + hello->ID +
                R"(","kind":"REQUEST","method":"system.hello","params":{"plugin_id":"described",)"
                R"("name":"described","protocol_version":1,"caps_want":["tool.register",)"
                R"("tool.unregister"]},"flags":{},"meta":{"plugin_id":"described"}})");
  auto reg = LoadAndRegister();
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(host_->RawFrame(reg->ID, "REQUEST"),
            OldRegisterFrame(reg->ID, R"(["tool.register","tool.unregister"])"));
  EXPECT_TRUE(host_->PluginRequests(kMethodPluginDescribe).empty());
}

// This host grants the extension and answers plugin-host.describe with an empty object, so both
// the describe call and the tool_info member are expected.
TEST_F(ExtensionsTest, AHostThatGrantsThemHearsThePluginAndItsTools) {
  Serve(
      Described(),
      [](SDK& s) {
        s.SetCapsWanted({"tool.register"});
        s.SetPluginInfo(kInfo);
      },
      [](FakeHost& h) {
        h.On("system.hello", [](const pluginbus::Envelope&) {
          return Grant({"tool.register", kCapPluginHostExtensions});
        });
        h.On(kMethodPluginDescribe, [](const pluginbus::Envelope&) {
          return HostAnswer::WithResult(json::Value::object());
        });
      });
  // Told once, before the load is answered: a host knows who the plugin is when it serves it.
  auto describe = host_->WaitForRequest(kMethodPluginDescribe);
  ASSERT_TRUE(describe.has_value());
  // The meta caps list the granted set, including the extension itself, not the set the plugin
  // asked for.
  EXPECT_EQ(host_->RawFrame(describe->ID, "REQUEST"),
            R"({"jsonrpc":"2.0","id":")" + describe->ID +
                R"(","kind":"REQUEST","method":"plugin-host.describe","params":{"title":"Described",)"
                R"("version":"1.2.3","instructions":"Use look."},"flags":{},"meta":{"plugin_id":)"
                R"("described","caps":["tool.register","plugin-host.extensions"]}})");
  auto reg = LoadAndRegister();
  ASSERT_TRUE(reg.has_value());
  // tool_info is keyed by tool name, and the hint names are written as read_only, destructive,
  // idempotent and open_world. "plain" has nothing to say and is left out entirely.
  EXPECT_EQ(host_->RawFrame(reg->ID, "REQUEST"),
            RegisterHead(reg->ID) +
                R"(,"tool_info":{"look":{"title":"Look up","annotations":{"read_only":true,)"
                R"("destructive":false,"idempotent":true,"open_world":false}},)"
                R"("titled":{"title":"Only a title"}}},"flags":{},"meta":{"plugin_id":"described",)"
                R"("caps":["tool.register","plugin-host.extensions"]}})");
  // Exactly one describe, even though load and register follow it.
  EXPECT_EQ(host_->PluginRequests(kMethodPluginDescribe).size(), 1u);
}

// The extension is granted, but with no plugin info and no tool extras the register frame differs
// from the old one only by the granted caps in meta, and describe is never sent.
TEST_F(ExtensionsTest, GrantedButWithNothingToSayTheFramesAreThoseOfOld) {
  auto plain = std::make_shared<ToolPluginBase>("described");
  (void)plain->AddTool({.Name = "plain", .Description = "Nothing more."}, Done);
  Serve(plain, [](SDK& s) { s.SetCapsWanted({"tool.register"}); },
        [](FakeHost& h) {
          h.On("system.hello", [](const pluginbus::Envelope&) {
            return Grant({"tool.register", kCapPluginHostExtensions});
          });
        });
  auto reg = LoadAndRegister();
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(host_->RawFrame(reg->ID, "REQUEST"),
            R"({"jsonrpc":"2.0","id":")" + reg->ID +
                R"(","kind":"REQUEST","method":"tool.register","params":{"tools":[)"
                R"({"name":"plain","description":"Nothing more."}]},"flags":{},"meta":{)"
                R"("plugin_id":"described","caps":["tool.register","plugin-host.extensions"]}})");
  EXPECT_TRUE(host_->PluginRequests(kMethodPluginDescribe).empty());
}

// The describe call fails, yet the plugin must still load, register and run a tool.
TEST_F(ExtensionsTest, AHostThatRefusesTheDescriptionStillServesThePlugin) {
  Serve(Described(), [](SDK& s) {
    s.SetCapsWanted({"tool.register"});
    s.SetPluginInfo(kInfo);
  },
        [](FakeHost& h) {
          h.On("system.hello", [](const pluginbus::Envelope&) {
            return Grant({"tool.register", kCapPluginHostExtensions});
          });
          // No responder for plugin-host.describe: the fake host answers NOT_FOUND.
        });
  auto reg = LoadAndRegister();
  ASSERT_TRUE(reg.has_value());
  // A RESPONSE kind here shows that the plugin kept serving after the failed describe.
  auto run = host_->Request("tool.execute", json::Value{{"name", "look"}, {"args", {{"q", "x"}}}});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->Kind, "RESPONSE");
}

// Round-trips ToolInfo through Write and Read: only the fields that were set are written, and each
// one reads back equal.
TEST(ToolInfoRecordTest, WritesOnlyWhatIsSaidAndReadsItBack) {
  struct Case {
    ToolInfo info;
    std::string text;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{.Title = "T"}, R"({"title":"T"})"},
      {{.Annotations = {.DestructiveHint = true}}, R"({"annotations":{"destructive":true}})"},
      {{.Title = "读取",
        .Annotations = {.ReadOnlyHint = false,
                        .DestructiveHint = false,
                        .IdempotentHint = false,
                        .OpenWorldHint = true}},
       R"({"title":"读取","annotations":{"read_only":false,"destructive":false,"idempotent":false,"open_world":true}})"},
  };
  for (const Case& c : cases) {
    std::string out;
    json::Writer w(&out);
    Write(w, c.info);
    EXPECT_EQ(out, c.text);
    ToolInfo back;
    // Read works on the parsed output, and the case text is printed with any failure.
    ASSERT_TRUE(Read(json::Parse(out).value(), back).ok()) << c.text;
    EXPECT_EQ(back.Title, c.info.Title);
    EXPECT_EQ(back.Annotations.ReadOnlyHint, c.info.Annotations.ReadOnlyHint) << c.text;
    EXPECT_EQ(back.Annotations.DestructiveHint, c.info.Annotations.DestructiveHint) << c.text;
    EXPECT_EQ(back.Annotations.IdempotentHint, c.info.Annotations.IdempotentHint) << c.text;
    EXPECT_EQ(back.Annotations.OpenWorldHint, c.info.Annotations.OpenWorldHint) << c.text;
  }
  ToolInfo bad;
  // A hint that is not a boolean makes Read fail.
  EXPECT_FALSE(Read(json::Parse(R"({"annotations":{"read_only":"yes"}})").value(), bad).ok());
}

}  // namespace
}  // namespace ovrin::pluginsdk::testing
