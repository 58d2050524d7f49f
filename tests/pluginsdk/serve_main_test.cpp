// ServeMain as a plugin program: a small plugin on it (serve_plugin.cpp) started as a process and
// driven through its pipes by the fake host, as a host would.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_host.h"
#include "pluginbus/envelope.h"

namespace ovrin::pluginsdk::testing {
namespace {

using namespace std::chrono_literals;
using ovrin::testing::ChildProcess;
using ovrin::testing::FakeHost;
using pluginbus::Envelope;

// The plugin program sits in the build directory that the OVRIN_BINARY_DIR macro names at compile
// time.
const std::string kServePlugin = std::string(OVRIN_BINARY_DIR) + "/pluginsdk-serve-plugin";

// Everything the process wrote to standard output once it has exited (bounded by that exit).
std::string OutputAfterExit(ChildProcess& p) {
  // Appends each chunk of at most 4096 bytes until Read yields no value, which ends the loop
  // whether the stream closed or the read failed.
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.stream()->Read(buf, sizeof buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

json::Value ServedToolResult(const Envelope& e) {
  // A response without a Result gives a null JSON value, so a comparison with an expected result
  // object fails as a mismatch.
  return e.Result ? *pluginbus::PayloadValue(*e.Result) : json::Value();
}

std::vector<std::string> HelloCapsWanted(const Envelope& hello) {
  std::vector<std::string> caps;
  // Expects a hello whose params hold a caps_want array of strings; the order is kept so cases can
  // compare exact sequences.
  auto params = pluginbus::PayloadValue(*hello.Params);
  for (const auto& c : (*params)["caps_want"]) caps.push_back(c.get<std::string>());
  return caps;
}

// Both flags are answered from ServeOptions' name and version, and the process exits 0 without
// writing any frame.
TEST(ServeMainTest, VersionAndHelpAnswerWithoutServing) {
  {
    ChildProcess p({kServePlugin, "--version"});
    ASSERT_EQ(p.Wait(10s), 0) << p.Stderr();
    EXPECT_EQ(OutputAfterExit(p), "serve-plugin 9.8.7\n");
  }
  {
    ChildProcess p({kServePlugin, "--help"});
    ASSERT_EQ(p.Wait(10s), 0) << p.Stderr();
    const std::string help = OutputAfterExit(p);
    // rfind with position 0 is a prefix check: it returns 0 only when the text starts with the
    // usage line.
    EXPECT_EQ(help.rfind("Usage: serve-plugin\n", 0), 0u) << help;
    EXPECT_NE(help.find("plugin-host shell -- serve-plugin"), std::string::npos) << help;
  }
}

TEST(ServeMainTest, AsksForTheFewestCapabilitiesItsKindsUse) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  // The expected lists are in the order the plugin asks for them. In the last case the
  // environment's list replaces the computed one, each piece trimmed, so " tool.register" arrives
  // as "tool.register".
  const std::vector<Case> cases = {
      {"tools only", {}, {"tool.register", "tool.unregister"}},
      {"with a hook",
       {{"SERVE_PLUGIN_SHAPE", "hooks"}},
       {"tool.register", "tool.unregister", "hook.register", "hook.unregister"}},
      {"with extra capabilities",
       {{"SERVE_PLUGIN_SHAPE", "config"}},
       {"tool.register", "tool.unregister", "plugin.config.update"}},
      {"named by the environment",
       {{"OVRIN_PLUGIN_CAPS", "system.ping, tool.register"}},
       {"system.ping", "tool.register"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh process per case, so one case's environment never reaches the next.
    ChildProcess p({kServePlugin}, c.env);
    FakeHost host(p.stream());
    auto hello = host.WaitForRequest("system.hello");
    ASSERT_TRUE(hello.has_value()) << p.Stderr();
    EXPECT_EQ(HelloCapsWanted(*hello), c.want);
    // Answered once the handshake has ended: closing before would make it fail, rightly.
    ASSERT_TRUE(host.Request("lifecycle.config.get", std::nullopt).ok());
    // Closing the stream after a finished handshake is a normal end of serving, hence exit status
    // 0.
    host.Close();
    EXPECT_EQ(p.Wait(10s), 0) << "the host closed the stream: " << p.Stderr();
  }
}

TEST(ServeMainTest, AThrowingToolFailsItsCallAndASleepEndsAtCancel) {
  // The debug level lets the nap tool's debug record reach standard error, where the test waits
  // for it before cancelling.
  ChildProcess p({kServePlugin}, {{"OVRIN_LOG_LEVEL", "debug"}});
  FakeHost host(p.stream());
  ASSERT_TRUE(host.WaitForRequest("system.hello").has_value()) << p.Stderr();

  // args.at("key") of a call without it.
  auto thrown = host.Request("tool.execute", ovrin::testing::ToolCall("lookup"));
  // The call itself succeeds as a RESPONSE; the tool's exception shows only inside the result as
  // success false.
  ASSERT_TRUE(thrown.ok()) << thrown.error().message();
  ASSERT_EQ(thrown->Kind, "RESPONSE");
  const json::Value result = ServedToolResult(*thrown);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"].get<std::string>().rfind("tool \"lookup\" threw: ", 0), 0u) << result;
  EXPECT_TRUE(p.WaitForStderr(
      [](const std::string& err) { return err.find("pluginsdk.tool_threw") != std::string::npos; },
      10s))
      << "the exception is logged";

  // An hour's sleep, cancelled once it has started (its debug record says so: OVRIN_LOG_LEVEL
  // reached the plugin's logger).
  Envelope req =
      pluginbus::NewRequest("tool.execute", pluginbus::Payload(ovrin::testing::ToolCall("nap")));
  // Sent rather than requested, so the test can go on and cancel while the call is still pending.
  ASSERT_TRUE(host.Send(req).ok());
  // Waiting for the nap's start record makes the cancel reach a sleep that is running, not a
  // request still queued.
  ASSERT_TRUE(p.WaitForStderr(
      [](const std::string& err) { return err.find("serveplug.nap_started") != std::string::npos; },
      10s))
      << p.Stderr();
  ASSERT_TRUE(host.Send(pluginbus::NewCancel(req.ID)).ok());
  auto answer = host.WaitForIncoming(
      [&](const Envelope& e) { return e.ID == req.ID && e.Kind == "RESPONSE"; }, 10s);
  ASSERT_TRUE(answer.has_value()) << "the sleep did not end at the cancel";
  // SleepFor's error ends the handler early and its message becomes the result's error, with
  // success false.
  EXPECT_EQ(ServedToolResult(*answer), json::Value({{"success", false}, {"error", "context canceled"}}));

  host.Close();
  EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
}

TEST(ServeMainTest, ANamelessToolStopsTheStartLoudly) {
  ChildProcess p({kServePlugin}, {{"SERVE_PLUGIN_SHAPE", "nameless"}});
  // Exit status 1 with the refusal on standard error, before ServeMain writes anything on standard
  // output.
  ASSERT_EQ(p.Wait(10s), 1);
  EXPECT_EQ(p.Stderr(), "serve-plugin: tool name is required\n");
  EXPECT_EQ(OutputAfterExit(p), "") << "no handshake was started";
}

}  // namespace
}  // namespace ovrin::pluginsdk::testing
