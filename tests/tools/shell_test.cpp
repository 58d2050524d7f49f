// plugin-host's shell at a terminal: a pseudo-terminal drives it with the keys a person presses
// (Tab, arrows, Ctrl-C, Ctrl-D), against the example plugin.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/json.h"
#include "process.h"
#include "pty.h"

namespace ovrin::tools::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 15s;

std::vector<std::string> Shell(std::vector<std::string> ours) {
  std::vector<std::string> argv{BinaryPath("plugin-host")};
  argv.insert(argv.end(), ours.begin(), ours.end());
  argv.push_back("shell");
  argv.push_back("--");
  argv.push_back(BinaryPath("example-plugin"));
  return argv;
}

const std::map<std::string, std::string> kTerminal = {{"TERM", "xterm"}, {"LC_ALL", "C.UTF-8"}};

TEST(ShellTest, TabCompletesCtrlCClearsTheLineAndHistoryOutlivesTheSession) {
  TempDir dir;
  const std::string config = dir.File("settings/example.json");
  {
    PtyProc p(Shell({"--config-file", config}), kTerminal);
    ASSERT_TRUE(p.WaitForText("example> ", kLimit)) << p.Screen();
    ASSERT_TRUE(p.WaitForLineEditing(kLimit));

    // Tab completes the tool name, then a parameter name; the call runs with what was completed.
    // (What the screen shows of it is libedit's redrawing, so the call's output is the check.)
    p.Type("call example_e\t");
    p.Type("te\t");
    p.Type("tabbed repeat=2\r");
    ASSERT_TRUE(p.WaitForText("tabbed tabbed", kLimit)) << p.Screen();
    // Typed before the next prompt, the line would meet the terminal's own line discipline, where
    // Ctrl-C is a signal and not an editing key.
    ASSERT_TRUE(p.WaitForLineEditing(kLimit));

    // Ctrl-C at the prompt throws the line away and keeps the session.
    const size_t before = p.Screen().size();
    p.Type("call example_echo text=dropped repeat=3");
    ASSERT_TRUE(p.WaitForText("repeat=3", kLimit, before)) << p.Screen();
    p.Type("\x03");
    // The shell's own "^C" and line feed (the terminal's echo of the key has no line feed): the
    // signal has been taken and the line dropped.
    ASSERT_TRUE(p.WaitForText("^C\r\n", kLimit, before)) << p.Screen();
    ASSERT_TRUE(p.WaitForLineEditing(kLimit));
    p.Type("help\r");
    ASSERT_TRUE(p.WaitForText("commands:", kLimit, before)) << p.Screen();
    // Its example is one of this plugin's tools, not Plotra's.
    ASSERT_TRUE(p.WaitForText("e.g. call example_echo text=hello", kLimit, before)) << p.Screen();
    EXPECT_EQ(p.Screen().find("plotra_list_projects", before), std::string::npos) << p.Screen();
    EXPECT_EQ(p.Screen().find("dropped dropped"), std::string::npos) << "the cleared line ran";

    ASSERT_TRUE(p.WaitForLineEditing(kLimit));
    p.Type("\x04");  // Ctrl-D ends the session like quit
    ASSERT_EQ(p.Wait(kLimit), 0) << p.Screen();
  }

  // The history lives beside the configuration, owner-only, in folders created owner-only.
  const std::string history = dir.File("settings/example.history");
  EXPECT_EQ(ModeOf(dir.File("settings")), 0700u);
  EXPECT_EQ(ModeOf(history), 0600u);
  EXPECT_NE(ReadFile(history).find("example_echo"), std::string::npos) << ReadFile(history);

  // A new session recalls it with the arrow keys.
  PtyProc p(Shell({"--config-file", config}), kTerminal);
  ASSERT_TRUE(p.WaitForText("example> ", kLimit)) << p.Screen();
  ASSERT_TRUE(p.WaitForLineEditing(kLimit));
  p.Type("\x1b[A\x1b[A\r");  // up twice: past "help" to the call
  ASSERT_TRUE(p.WaitForText("tabbed tabbed", kLimit)) << p.Screen();
  EXPECT_EQ(p.Screen().find("unknown command"), std::string::npos) << "the arrow key became text";
  p.Type("quit\r");
  EXPECT_EQ(p.Wait(kLimit), 0) << p.Screen();
}

TEST(ShellTest, CtrlCDuringACallWithdrawsItAndReturnsToThePrompt) {
  PtyProc p(Shell({"--no-config-file", "--trace"}), kTerminal);
  ASSERT_TRUE(p.WaitForText("example> ", kLimit)) << p.Screen();
  ASSERT_TRUE(p.WaitForLineEditing(kLimit));
  const auto started = std::chrono::steady_clock::now();
  p.Type("call example_wait ms=20000\r");
  ASSERT_TRUE(p.WaitForText(R"("method":"tool.execute")", kLimit)) << p.Screen();
  p.Type("\x03");
  ASSERT_TRUE(p.WaitForText(R"("kind":"CANCEL")", kLimit)) << p.Screen();
  ASSERT_TRUE(p.WaitForText("call withdrawn", kLimit)) << p.Screen();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the call was waited out";

  // The same plugin process goes on serving.
  const size_t before = p.Screen().size();
  p.Type("call example_echo text=after repeat=2\r");
  ASSERT_TRUE(p.WaitForText("after after", kLimit, before)) << p.Screen();
  p.Type("quit\r");
  EXPECT_EQ(p.Wait(kLimit), 0) << p.Screen();
  EXPECT_EQ(Count(p.Screen(), R"("method":"system.hello")"), 1u) << "the plugin was restarted";
}

TEST(ShellTest, SecretIsReadWithoutEchoAndStoredLikeThePluginsOwnUpdate) {
  TempDir dir;
  const std::string config = dir.File("c.json");
  const std::string secret = "s3cret-value-typed";
  PtyProc p(Shell({"--config-file", config}), kTerminal);
  ASSERT_TRUE(p.WaitForText("example> ", kLimit)) << p.Screen();
  p.Type("secret token\r");
  ASSERT_TRUE(p.WaitForText("(not shown): ", kLimit)) << p.Screen();
  p.Type(secret + "\r");
  ASSERT_TRUE(p.WaitForText("stored token in " + config, kLimit)) << p.Screen();
  p.Type("config\r");
  ASSERT_TRUE(p.WaitForText(R"("token": "s3cr...yped")", kLimit)) << p.Screen();
  p.Type("quit\r");
  ASSERT_EQ(p.Wait(kLimit), 0) << p.Screen();
  EXPECT_EQ(p.Screen().find(secret), std::string::npos) << p.Screen();

  EXPECT_EQ(ModeOf(config), 0600u);
  auto stored = json::Parse(ReadFile(config));
  ASSERT_TRUE(stored.ok()) << ReadFile(config);
  EXPECT_EQ((*stored)["token"], secret);
}

TEST(ShellTest, ACallThatRunsOutOfTimeIsWithdrawnAndThePromptComesBack) {
  PtyProc p(Shell({"--no-config-file", "--trace", "--timeout", "0.5"}), kTerminal);
  ASSERT_TRUE(p.WaitForText("example> ", kLimit)) << p.Screen();
  ASSERT_TRUE(p.WaitForLineEditing(kLimit));
  p.Type("call example_wait ms=20000\r");
  ASSERT_TRUE(p.WaitForText("plugin did not answer tool.execute within 500ms (the call was "
                            "cancelled)",
                            kLimit))
      << p.Screen();
  EXPECT_EQ(Count(p.Screen(), R"("kind":"CANCEL")"), 1u) << p.Screen();
  ASSERT_TRUE(p.WaitForText("example> ", kLimit, p.Screen().rfind("cancelled)"))) << p.Screen();

  // The same plugin process takes the next call, and a second time-out is the same.
  const size_t before = p.Screen().size();
  ASSERT_TRUE(p.WaitForLineEditing(kLimit));
  p.Type("call example_echo text=still-here repeat=2\r");
  ASSERT_TRUE(p.WaitForText("still-here still-here", kLimit, before)) << p.Screen();
  ASSERT_TRUE(p.WaitForLineEditing(kLimit));
  p.Type("call example_wait ms=20000\r");
  ASSERT_TRUE(p.WaitForText("(the call was cancelled)", kLimit, before)) << p.Screen();
  ASSERT_TRUE(p.WaitForLineEditing(kLimit));
  p.Type("quit\r");
  EXPECT_EQ(p.Wait(kLimit), 0) << p.Screen();
  EXPECT_EQ(Count(p.Screen(), R"("method":"system.hello")"), 1u) << "the plugin was restarted";
}

TEST(ShellTest, HistoryFileKeepsNoSecret) {
  ASSERT_EQ(::access(BinaryPath("plotra-plugin").c_str(), X_OK), 0) << "plotra-plugin is not built";
  TempDir dir;
  const std::string config = dir.File("plotra.json");
  const std::string history = dir.File("plotra.history");
  // A history from before secrets were kept out of it: a rotated token, in clear.
  {
    std::ofstream out(history);
    out << "_HiStOrY_V2_\n"
        << "call\\040plotra_set_token\\040token=rotated-token-0000\n"
        << "help\n";
  }
  const std::string token = "raw-token-typed-1234";
  const std::vector<std::string> argv = {BinaryPath("plugin-host"), "--config-file", config,
                                         "shell", "--", BinaryPath("plotra-plugin")};
  {
    PtyProc p(argv, kTerminal);
    ASSERT_TRUE(p.WaitForText("plotra> ", kLimit)) << p.Screen();
    ASSERT_TRUE(p.WaitForLineEditing(kLimit));
    p.Type("call plotra_set_token token=" + token + " timeout=7\r");
    ASSERT_TRUE(p.WaitForText("Plotra token 已更新", kLimit)) << p.Screen();
    ASSERT_TRUE(p.WaitForLineEditing(kLimit));
    const size_t before = p.Screen().size();
    p.Type("config\r");
    ASSERT_TRUE(p.WaitForText(R"("timeout": 7)", kLimit, before)) << p.Screen();
    ASSERT_TRUE(p.WaitForLineEditing(kLimit));
    p.Type("quit\r");
    ASSERT_EQ(p.Wait(kLimit), 0) << p.Screen();
  }
  const std::string kept = ReadFile(history);
  EXPECT_EQ(kept.find(token), std::string::npos) << kept;
  EXPECT_EQ(kept.find("rotated-token-0000"), std::string::npos) << kept;
  EXPECT_NE(kept.find("config"), std::string::npos) << kept;
  EXPECT_NE(kept.find("help"), std::string::npos) << kept;
  EXPECT_EQ(ModeOf(history), 0600u);
  auto stored = json::Parse(ReadFile(config));
  ASSERT_TRUE(stored.ok()) << ReadFile(config);
  EXPECT_EQ((*stored)["token"], token);  // stored all the same
}

TEST(ShellTest, CtrlCDuringSecretStoresNothingAndSaysSo) {
  TempDir dir;
  const std::string config = dir.File("c.json");
  PtyProc p(Shell({"--config-file", config}), kTerminal);
  ASSERT_TRUE(p.WaitForText("example> ", kLimit)) << p.Screen();
  ASSERT_TRUE(p.WaitForLineEditing(kLimit));
  p.Type("secret token\r");
  ASSERT_TRUE(p.WaitForText("(not shown): ", kLimit)) << p.Screen();
  p.Type("half-typed");
  p.Type("\x03");
  ASSERT_TRUE(p.WaitForText("interrupted: nothing stored, token is as it was", kLimit))
      << p.Screen();
  ASSERT_TRUE(p.WaitForLineEditing(kLimit));
  p.Type("quit\r");
  ASSERT_EQ(p.Wait(kLimit), 0) << p.Screen();
  EXPECT_EQ(ReadFile(config), "");
  EXPECT_EQ(p.Screen().find("half-typed"), std::string::npos) << p.Screen();
}

}  // namespace
}  // namespace ovrin::tools::e2e
