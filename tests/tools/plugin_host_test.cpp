// plugin-host as a person runs it: the real binary against the example plugin and small fake
// plugins, every run bounded in time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "common/strings.h"
#include "process.h"

namespace ovrin::tools::e2e {
namespace {

using namespace std::chrono_literals;

// Builds the argument list plugin-host expects: its own path, the host's words, "--", then the
// plugin command. Host({"tools"}, Example()) gives: plugin-host tools -- example-plugin.
std::vector<std::string> Host(std::vector<std::string> ours, std::vector<std::string> plugin) {
  std::vector<std::string> argv{BinaryPath("plugin-host")};
  argv.insert(argv.end(), ours.begin(), ours.end());
  argv.push_back("--");
  argv.insert(argv.end(), plugin.begin(), plugin.end());
  return argv;
}

std::vector<std::string> Example() { return {BinaryPath("example-plugin")}; }

// Every line of a --trace run: frames with their direction, or the plugin's relayed stderr.
void ExpectOnlyTraceLines(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // Outgoing frames begin "-> " and incoming ones "<- ". substr(3) drops that three-character
    // marker, so the remainder must parse as one JSON value.
    const bool frame = line.rfind("-> {", 0) == 0 || line.rfind("<- {", 0) == 0;
    const bool relayed = line.rfind("[plugin] ", 0) == 0;
    EXPECT_TRUE(frame || relayed) << "unexpected line: " << line;
    if (frame) {
      EXPECT_TRUE(json::Parse(line.substr(3)).ok()) << line;
    }
  }
}

// What the example plugin says about itself and its tools beside their definitions reaches an MCP
// client: its title and instructions, each tool's title and hints.
TEST(PluginHostTest, McpShowsTheExamplePluginsTitlesAndHints) {
  // Three newline-delimited JSON-RPC messages: initialize with id 1, the initialized notification,
  // and tools/list with id 2. The notification has no id and gets no reply, so exactly two answer
  // lines are expected.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  const RunResult r = RunToEnd(Host({"--no-config-file", "mcp"}, Example()), 20s, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string init_line, list_line;
  // The first line must answer initialize and the second tools/list, in the order they were sent.
  ASSERT_TRUE(std::getline(lines, init_line) && std::getline(lines, list_line)) << r.out;
  const json::Value init = json::Parse(init_line).value();
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "example");
  EXPECT_EQ(init["result"]["serverInfo"]["title"], "Example plugin");
  // value() with a default turns a missing instructions member into an empty string, so the check
  // fails instead of throwing.
  EXPECT_NE(init["result"].value("instructions", "").find("example_remember"), std::string::npos)
      << init_line;
  const json::Value tools = json::Parse(list_line).value()["result"]["tools"];
  // The example plugin offers three tools. want lists their titles and hints in the order
  // tools/list returns them.
  ASSERT_EQ(tools.size(), 3u) << list_line;
  const std::pair<const char*, const char*> want[] = {
      {"Echo", R"({"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true})"},
      {"Remember a setting",
       R"({"destructiveHint":true,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false})"},
      {"Wait", R"({"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true})"},
  };
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["title"], want[i].first) << tools[i].dump();
    // Annotations are compared as parsed JSON, so the member order in the expected strings does
    // not matter.
    EXPECT_EQ(tools[i]["annotations"], json::Parse(want[i].second).value()) << tools[i].dump();
  }
}

// Three views of one catalogue are checked in turn: the text table, the raw JSON definitions and
// the markdown row.
TEST(PluginHostTest, ToolsListsNamesTypesRequiredAndDefaults) {
  const RunResult r = RunToEnd(Host({"tools"}, Example()), 10s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("3 tools"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("example_echo\n    Repeat a text.\n"), std::string::npos) << r.out;
  // A required parameter has an empty default column; an optional one shows its default, here
  // default 1.
  EXPECT_NE(r.out.find("- text    string   required             The text to repeat"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("- repeat  integer  optional  default 1  How many times"),
            std::string::npos)
      << r.out;

  const RunResult j = RunToEnd(Host({"tools", "--json"}, Example()), 10s);
  ASSERT_EQ(j.status, 0) << j.err;
  auto parsed = json::Parse(j.out);
  ASSERT_TRUE(parsed.ok()) << j.out;
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0]["name"], "example_echo");
  // parameters[1] is repeat. Its default compares with 1.0 because JSON numbers are read as
  // doubles.
  EXPECT_EQ((*parsed)[0]["parameters"][1]["default"], 1.0);
  // Raw definitions keep the plugin's member order: name first, not sorted.
  EXPECT_LT(j.out.find("\"name\""), j.out.find("\"description\""));

  const RunResult m = RunToEnd(Host({"tools", "--markdown"}, Example()), 10s);
  ASSERT_EQ(m.status, 0) << m.err;
  // In markdown each parameter becomes one segment, joined by <br> inside a single table cell.
  EXPECT_NE(m.out.find("| `example_echo` | Repeat a text. | `text` string, required: The text "
                       "to repeat<br>`repeat` integer, default 1: How many times |"),
            std::string::npos)
      << m.out;
}

TEST(PluginHostTest, CallReadsJsonOrKeyValueArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // The commented cases show how a value after key= is read: as JSON when it parses, otherwise
  // kept as the text typed.
  const std::vector<Case> cases = {
      {{"text=你好", "repeat=2"}, "你好 你好"},
      {{R"({"text": "a b", "repeat": 3})"}, "a b a b a b"},
      {{"text=007"}, "007"},           // not JSON: stays the text, leading zeros and all
      {{"text=\"quoted\""}, "quoted"},  // a JSON string
      {{"text=[1,2]"}, "[1,2]"},       // a JSON list reaches the plugin as a list
      {{"text=x", "repeat=2", "repeat=1"}, "x"},  // the later key wins
  };
  for (const Case& c : cases) {
    std::vector<std::string> ours{"call", "example_echo"};
    ours.insert(ours.end(), c.args.begin(), c.args.end());
    const RunResult r = RunToEnd(Host(ours, Example()), 10s);
    // c.args[0] in the message tells which case failed.
    EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.out, c.output + "\n") << c.args[0];
  }
}

// Exit statuses under test: 1 for a failure the tool answered with, 2 for words the host refused
// before the plugin ran, and 3 for a plugin that could not start, handshake or stay alive.
TEST(PluginHostTest, ExitStatusTellsWhatWentWrong) {
  struct Case {
    std::vector<std::string> ours;
    std::vector<std::string> plugin;
    int status;
    std::string out;  // expected on stdout ("" = nothing checked)
    std::string err;  // expected within stderr
  };
  // The first case ends in 1 with the message on standard output, where tool failures are printed,
  // not in 2 like the refusals after it.
  const std::vector<Case> cases = {
      {{"call", "example_echo"}, Example(), 1, "error: text: required but not given\n", ""},
      // Refused by the host before anything is sent: the plugin has no such tool.
      {{"call", "example_nope"}, Example(), 2, "", "unknown tool \"example_nope\""},
      {{"call", "example_echo", "no-equals-sign"}, Example(), 2, "",
       "expected key=value, got \"no-equals-sign\""},
      {{"call", "example_echo", "{not json"}, Example(), 2, "", "arguments: json:"},
      {{"tools"}, {}, 2, "", "missing the plugin command"},
      {{"--config", "novalue", "tools"}, Example(), 2, "", "--config: expected key=value"},
      {{"tools"}, {"/nonexistent/plugin"}, 3, "",
       "start /nonexistent/plugin: No such file or directory"},
  };
  for (const Case& c : cases) {
    // Built by hand rather than through Host so that a case can give an empty plugin command. The
    // list then ends at "--", which the host reports as a missing plugin command.
    std::vector<std::string> argv{BinaryPath("plugin-host")};
    argv.insert(argv.end(), c.ours.begin(), c.ours.end());
    argv.push_back("--");
    argv.insert(argv.end(), c.plugin.begin(), c.plugin.end());
    const RunResult r = RunToEnd(argv, 10s);
    // c.ours.back() names the failing case.
    EXPECT_EQ(r.status, c.status) << c.ours.back() << "\n" << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    // For an empty c.err, find returns 0, so such a case puts no condition on standard error.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// The script exits with status 3 before any handshake. The host's own 3 is its code for a plugin
// failure, as the crash test shows by returning 3 for a plugin that exits with 7.
TEST(PluginHostTest, PluginThatExitsBeforeTheHandshakeIsAClearError) {
  const RunResult r =
      RunToEnd(Host({"tools"}, {SourcePath("tests/tools/fake-plugins/exits-early.sh")}), 10s);
  ASSERT_EQ(r.status, 3) << r.err;
  // Far under any time limit: the host must notice the exit at once instead of waiting for a
  // handshake timeout.
  EXPECT_LT(r.took, 5s);
  EXPECT_NE(r.err.find("[plugin] fake plugin: cannot read my settings"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("plugin-host: plugin exited before the handshake (exit status 3)"),
            std::string::npos)
      << r.err;

  // Quiet hides the relay but still quotes the plugin's last words with the error.
  const RunResult q =
      RunToEnd(Host({"-q", "tools"}, {SourcePath("tests/tools/fake-plugins/exits-early.sh")}), 10s);
  // -q changes only what is relayed, not the exit status.
  ASSERT_EQ(q.status, 3);
  EXPECT_EQ(q.err.find("[plugin]"), std::string::npos) << q.err;
  EXPECT_NE(q.err.find("last stderr line: fake plugin: cannot read my settings"),
            std::string::npos)
      << q.err;
}

TEST(PluginHostTest, StderrWithoutLineBreaksIsRelayedInBoundedLines) {
  // 40,000 bytes and no line break: relayed whole, in lines of at most 16 KiB.
  const RunResult r = RunToEnd(
      Host({"tools"}, {"/bin/sh", "-c", "head -c 40000 /dev/zero | tr '\\0' x >&2; exit 3"}), 10s);
  // The failure message quotes only the first 200 bytes of a stderr made of 40,000 x's.
  ASSERT_EQ(r.status, 3) << r.err.substr(0, 200);
  size_t relayed = 0;
  size_t lines = 0;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[plugin] ", 0) != 0) continue;
    ++lines;
    // 9 is the length of "[plugin] ", so this measures the relayed payload. 16 << 10 is 16384.
    EXPECT_LE(line.size() - 9, size_t{16 << 10});
    relayed += line.size() - 9;
  }
  EXPECT_EQ(relayed, 40000u);
  // 40,000 bytes split as 16384 + 16384 + 7232, hence three lines.
  EXPECT_EQ(lines, 3u);
}

// --start-timeout 1 bounds the wait for system.hello. Taking at least 900 ms shows the host
// waited; under 6 s shows it gave up.
TEST(PluginHostTest, PluginThatNeverHandshakesTimesOut) {
  const RunResult r =
      RunToEnd(Host({"--start-timeout", "1", "tools"},
               {SourcePath("tests/tools/fake-plugins/never-handshakes.sh")}),
          10s);
  ASSERT_EQ(r.status, 3) << r.err;
  EXPECT_GE(r.took, 900ms);
  EXPECT_LT(r.took, 6s);
  EXPECT_NE(r.err.find("plugin did not send system.hello within 1s"), std::string::npos) << r.err;
}

TEST(PluginHostTest, PluginThatDiesDuringACallIsAClearError) {
  // tools-crashing-plugin exits with status 7 during the call. The host names that status in the
  // message but itself exits 3.
  const RunResult r = RunToEnd(Host({"call", "crash"}, {BinaryPath("tools-crashing-plugin")}), 10s);
  ASSERT_EQ(r.status, 3) << r.err;
  EXPECT_LT(r.took, 5s);
  EXPECT_NE(r.err.find("plugin exited during tool.execute (exit status 7)"), std::string::npos)
      << r.err;
}

TEST(PluginHostTest, CallThatOutlivesTheTimeLimitIsCancelled) {
  // The limit bounds the plugin's start and lifecycle.load too: short enough to be far from the
  // call's 20 s, long enough that a loaded machine still starts the plugin within it.
  const RunResult r =
      RunToEnd(Host({"--trace", "--timeout", "2", "call", "example_wait", "ms=20000"}, Example()),
               15s);
  // The 2 s limit fires before the plugin's 20 s wait and the 15 s run bound. Finishing under 8 s
  // shows the host did not wait for the plugin to finish.
  ASSERT_EQ(r.status, 3) << r.err;
  EXPECT_LT(r.took, 8s);
  EXPECT_NE(r.err.find("plugin did not answer tool.execute within 2s"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(R"(-> {"jsonrpc":"2.0","id":)"), std::string::npos);
  // The trace must show the host sending a CANCEL for the abandoned call.
  EXPECT_NE(r.err.find(R"("kind":"CANCEL")"), std::string::npos) << r.err;
}

TEST(PluginHostTest, InterruptDuringACallSendsCancelAndExitsNonZero) {
  // Proc runs the host in the background so the test can signal it mid-call. Waiting for the
  // traced tool.execute frame makes sure the call was sent before SIGINT arrives.
  Proc p(Host({"--trace", "call", "example_wait", "ms=20000"}, Example()));
  ASSERT_TRUE(p.WaitForErr(
      [](const std::string& err) { return err.find(R"("method":"tool.execute")") != std::string::npos; },
      10s))
      << p.Err();
  p.Signal(SIGINT);
  const auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value()) << "plugin-host did not end after SIGINT";
  // 130 is 128 plus SIGINT's number 2, the usual status for a run ended by an interrupt.
  EXPECT_EQ(*status, 130);
  const std::string err = p.Err();
  EXPECT_NE(err.find(R"("kind":"CANCEL")"), std::string::npos) << err;
  EXPECT_NE(err.find("tool.execute: interrupted"), std::string::npos) << err;
  // The plugin answered the cancelled call and was still unloaded cleanly.
  EXPECT_NE(err.find(R"("method":"lifecycle.unload")"), std::string::npos) << err;
}

TEST(PluginHostTest, StoredConfigurationIsWrittenBackAtomicallyOwnerOnly) {
  TempDir dir;
  const std::string file = dir.File("config.json");
  {
    std::ofstream out(file);
    out << R"({"keep": 1, "token": "file-token-abcdefgh"})";
  }
  // Starting from 0644 means the 0600 checked below shows the write-back narrows an existing
  // file's mode.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  const RunResult r = RunToEnd(Host({"--config-file", file, "--config", "run_only=yes", "call",
                                "example_remember", "key=note", "value=记住我"},
                               Example()),
                          10s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stored note\n");
  EXPECT_EQ(ModeOf(file), 0600u);
  auto stored = json::Parse(ReadFile(file));
  ASSERT_TRUE(stored.ok()) << ReadFile(file);
  // The existing keep and token members survive and the plugin's note is added. run_only, given
  // with --config for this run only, is absent.
  EXPECT_EQ(*stored, json::Parse(R"({"keep": 1, "note": "记住我", "token": "file-token-abcdefgh"})")
                         .value());
  // Settings given for the run are not persisted, and no temporary file is left behind.
  size_t entries = 0;
  // Exactly one entry, config.json itself, so no temporary file was left beside it.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // A missing file is created, owner-only from the start.
  const std::string fresh = dir.File("fresh.json");
  const RunResult f = RunToEnd(
      Host({"--config-file", fresh, "call", "example_remember", "key=a", "value=b"}, Example()),
      10s);
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(ModeOf(fresh), 0600u);
  EXPECT_EQ(json::Parse(ReadFile(fresh)).value(), json::Parse(R"({"a":"b"})").value());

  // A file that cannot be written is the plugin's failure to store, with the reason. (Missing
  // folders are created, so the file goes where nobody may create one, not even root.)
  const RunResult w = RunToEnd(
      Host({"--config-file", "/proc/self/c.json", "call", "example_remember", "key=a", "value=b"},
           Example()),
      10s);
  // Status 1: the failed write comes back as the plugin's store failing, with the error code and
  // the path.
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.out.rfind("error: CONFIG_WRITE_FAILED: write config file /proc/self/c.json: ", 0), 0u)
      << w.out;

  // A file in the way of a folder is refused before the plugin starts.
  std::ofstream(dir.File("not-a-folder")) << "x";
  const RunResult nf = RunToEnd(
      Host({"--config-file", dir.File("not-a-folder/c.json"), "tools"}, Example()), 10s);
  EXPECT_EQ(nf.status, 2);
  EXPECT_NE(nf.err.find("read config file " + dir.File("not-a-folder/c.json") + ": Not a directory"),
            std::string::npos)
      << nf.err;

  // A file that is not a JSON object is refused before the plugin starts.
  const std::string bad = dir.File("bad.json");
  // Valid JSON, but an array rather than an object.
  std::ofstream(bad) << "[1,2]";
  const RunResult b = RunToEnd(Host({"--config-file", bad, "tools"}, Example()), 10s);
  EXPECT_EQ(b.status, 2);
  EXPECT_NE(b.err.find("expected a JSON object"), std::string::npos) << b.err;
}

TEST(PluginHostTest, TraceShowsEveryFrameWithTheTokenMasked) {
  struct Case {
    std::string token;
    std::string masked;
    std::vector<std::string> call;
    std::vector<std::string> methods;
  };
  // Long enough to be masked as first four, "...", last four: "tok-...cret". The five-character
  // "short" becomes five asterisks instead.
  const std::string long_token = "tok-0123456789-secret";
  const std::vector<Case> cases = {
      // The plugin stores the token through the host: it shows up in the tool's arguments, the
      // configuration update and its answer, and none of them may show it.
      {long_token,
       "tok-...cret",
       {"call", "example_remember", "key=token", "value=" + long_token},
       {"system.hello", "lifecycle.load", "tool.register", "tool.execute", "plugin.config.update",
        "lifecycle.unload", "tool.unregister"}},
      {"short", "*****", {"call", "example_echo", "text=hi"}, {"lifecycle.load", "tool.execute"}},
  };
  // For each case: every stderr line is a frame or a relay, each listed method is traced, the
  // masked form appears, and the clear token appears nowhere.
  for (const Case& c : cases) {
    std::vector<std::string> ours{"--trace", "--config", "token=" + c.token};
    ours.insert(ours.end(), c.call.begin(), c.call.end());
    const RunResult r = RunToEnd(Host(ours, Example()), 10s);
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectOnlyTraceLines(r.err);
    for (const std::string& method : c.methods) {
      EXPECT_NE(r.err.find("\"method\":\"" + method + "\""), std::string::npos) << method;
    }
    EXPECT_NE(r.err.find("\"token\":\"" + c.masked + "\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.token), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(c.token), std::string::npos) << r.out;
  }
}

// Commands after quit are in the input on purpose; the last check shows they did not run.
TEST(PluginHostTest, ShellRunsCommandsUntilQuit) {
  const std::string input =
      "help\n"
      "tools\n"
      "tools example_wait\n"
      "call example_echo text=\"a b\" repeat=2\n"
      "call example_echo {\"text\": \"json here\"}\n"
      "call example_echo\n"
      "bogus\n"
      "config\n"
      "quit\n"
      "call example_echo text=never\n";
  const RunResult r = RunToEnd(Host({"--config", "token=shell-secret-token", "shell"}, Example()), 10s,
                          input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("commands:"), std::string::npos);
  // The short tool list aligns each description in one column after the names.
  EXPECT_NE(r.out.find("example_echo      Repeat a text.\nexample_remember  Store a setting"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("- ms  integer  optional  default 1000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a b a b\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("json here\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("error: text: required but not given\n"), std::string::npos) << r.out;
  // An unknown command is reported on standard error, and the shell reads on.
  EXPECT_NE(r.err.find("unknown command: bogus"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(R"("token": "shel...oken")"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("shell-secret-token"), std::string::npos);
  EXPECT_EQ(r.out.find("never"), std::string::npos) << "commands after quit ran";
}

TEST(PluginHostTest, CallAndShellTakeTheSameCommands) {
  // Each line, typed in the shell, prints what the same words print on the command line.
  const std::vector<std::vector<std::string>> commands = {
      {"tools", "example_echo"},
      {"tools", "--json", "example_echo"},
      {"tools", "--markdown"},
      {"tools", "--json"},
      {"call", "--json", "example_echo", "text=hi", "repeat=2"},
      {"call", "example_echo", "text=hi", "--json"},
      {"call", "--json", "example_echo"},
      {"call", "example_echo", "text=plain"},
  };
  for (const auto& words : commands) {
    std::string line;
    // Joins the words with single spaces into the line typed into the shell.
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    const RunResult cli = RunToEnd(Host(words, Example()), 10s);
    const RunResult shell = RunToEnd(Host({"shell"}, Example()), 10s, line + "\nquit\n");
    EXPECT_EQ(shell.status, 0) << line << "\n" << shell.err;
    // Requiring non-empty command-line output keeps two empty outputs from passing the comparison
    // below.
    EXPECT_FALSE(cli.out.empty()) << line << "\n" << cli.err;
    EXPECT_EQ(shell.out, cli.out) << line;
  }
  // A JSON object after `call --json NAME` stays one argument, as after `call NAME`.
  const RunResult json_args = RunToEnd(Host({"shell"}, Example()), 10s,
                                       "call --json example_echo {\"text\": \"a b\"}\nquit\n");
  // The JSON result is printed compactly on one line, its members in the order success, output,
  // data.
  EXPECT_EQ(json_args.out, R"({"success":true,"output":"a b","data":{"count":1}})" "\n")
      << json_args.err;
  // Mistakes are told the same way too.
  const RunResult cli_unknown = RunToEnd(Host({"tools", "example_ehco"}, Example()), 10s);
  const RunResult shell_unknown =
      RunToEnd(Host({"shell"}, Example()), 10s, "tools example_ehco\nquit\n");
  // Only the command-line run is checked for status 2; the shell reports the same words on stderr
  // and goes on to quit.
  EXPECT_EQ(cli_unknown.status, 2);
  for (const RunResult* r : {&cli_unknown, &shell_unknown}) {
    EXPECT_NE(r->err.find("unknown tool \"example_ehco\"; did you mean example_echo?"),
              std::string::npos)
        << r->err;
  }
}

TEST(PluginHostTest, ShellGoesOnAfterACallRunsOutOfTime) {
  // As above: the limit also bounds lifecycle.load, which a loaded machine may take 300 ms for.
  const RunResult r = RunToEnd(Host({"--timeout", "2", "shell"}, Example()), 15s,
                               "call example_wait ms=20000\n"
                               "call example_echo text=after\n"
                               "quit\n");
  // The shell ends with 0 after quit even though one of its calls ran out of time.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("plugin did not answer tool.execute within 2s (the call was cancelled)"),
            std::string::npos)
      << r.err;
  // Standard output holds only the second call's text; the call that timed out printed nothing
  // there.
  EXPECT_EQ(r.out, "after\n") << r.err;
}

TEST(PluginHostTest, CallArgumentsFollowTheDeclaredParameters) {
  TempDir dir;
  std::ofstream(dir.File("text.txt")) << "from a file";
  struct Case {
    std::vector<std::string> args;
    std::string input;  // standard input
    int status;
    std::string out;  // expected standard output (exact)
    std::string err;  // expected within standard error
  };
  // Worked example for the first case: text is a string parameter, so "2024.10" is passed as text
  // and repeated twice, not read as the number 2024.1. name=@path passes the file's content, and
  // "-" reads a JSON object of arguments from standard input.
  const std::vector<Case> cases = {
      {{"text=2024.10", "repeat=2"}, "", 0, "2024.10 2024.10\n", ""},  // text stays text
      {{"text=@" + dir.File("text.txt")}, "", 0, "from a file\n", ""},
      {{"-"}, R"({"text": "from stdin", "repeat": 2})", 0, "from stdin from stdin\n", ""},
      {{"text=x", "repeat:=3"}, "", 0, "x x x\n", ""},
      {{"text=x", "repaet=2"}, "", 2, "",
       "example_echo has no parameter \"repaet\"; did you mean repeat?"},
      {{"text=x", "repeat=two"}, "", 2, "", "repeat: expected an integer, got \"two\""},
      {{"text=@" + dir.File("missing.txt")}, "", 2, "", "text: read " + dir.File("missing.txt")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ours{"--trace", "call", "example_echo"};
    ours.insert(ours.end(), c.args.begin(), c.args.end());
    // c.input becomes the run's standard input, which only the "-" case reads.
    const RunResult r = RunToEnd(Host(ours, Example()), 10s, c.input);
    EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.status == 2) {
      // Refused before anything was sent to the plugin.
      EXPECT_EQ(r.err.find(R"("method":"tool.execute")"), std::string::npos) << r.err;
    }
  }
}

TEST(PluginHostTest, CallJsonPrintsTheWholeResult) {
  const RunResult ok = RunToEnd(Host({"call", "--json", "example_echo", "text=<a&b>"}, Example()), 10s);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, R"({"success":true,"output":"\u003ca\u0026b\u003e","data":{"count":1}})" "\n");

  const RunResult failed = RunToEnd(Host({"call", "--json", "example_echo"}, Example()), 10s);
  // A failed call exits 1 and prints success false with the error in place of output.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, R"({"success":false,"error":"text: required but not given"})" "\n");

  // For a person the same text reads as it is.
  const RunResult text = RunToEnd(Host({"call", "example_echo", "text=<a&b>"}, Example()), 10s);
  EXPECT_EQ(text.out, "<a&b>\n");
}

TEST(PluginHostTest, DefaultConfigurationFileIsPerPluginAndFoldersAreOwnerOnly) {
  TempDir dir;
  // deep/config does not exist yet, so the host must create deep, config and plugin-host, each
  // with mode 0700.
  const std::string home = dir.File("deep/config");
  const RunResult r =
      RunToEnd(Host({"call", "example_remember", "key=note", "value=kept"}, Example()), 10s, "",
               {{"XDG_CONFIG_HOME", home}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without --config-file the file is XDG_CONFIG_HOME/plugin-host/ plus the plugin's name, here
  // example.json.
  const std::string file = home + "/plugin-host/example.json";
  EXPECT_EQ(json::Parse(ReadFile(file)).value(), json::Parse(R"({"note":"kept"})").value());
  EXPECT_EQ(ModeOf(file), 0600u);
  for (const std::string& folder : {dir.File("deep"), home, home + "/plugin-host"}) {
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
  }
  // The next run finds it; a named file gets its missing folders too.
  const RunResult again = RunToEnd(Host({"shell"}, Example()), 10s, "config\n",
                                   {{"XDG_CONFIG_HOME", home}});
  // The shell's config command shows the value stored by the first run, so the second run read the
  // same default file.
  EXPECT_NE(again.out.find(R"("note": "kept")"), std::string::npos) << again.out;
  const std::string named = dir.File("a/b/settings.json");
  ASSERT_EQ(RunToEnd(Host({"--config-file", named, "call", "example_remember", "key=k", "value=v"},
                          Example()),
                     10s)
                .status,
            0);
  // A folder created for a named file is also owner-only.
  EXPECT_EQ(ModeOf(dir.File("a")), 0700u);
  EXPECT_EQ(ModeOf(named), 0600u);

  // --no-config-file: nothing read, nothing written.
  const std::string empty_home = dir.File("untouched");
  const RunResult none =
      RunToEnd(Host({"--no-config-file", "call", "example_remember", "key=a", "value=b"}, Example()),
               10s, "", {{"XDG_CONFIG_HOME", empty_home}});
  EXPECT_EQ(none.status, 0) << none.err;
  // With --no-config-file not even the XDG_CONFIG_HOME folder is created.
  EXPECT_FALSE(std::filesystem::exists(empty_home));
  const RunResult both =
      RunToEnd(Host({"--no-config-file", "--config-file", named, "tools"}, Example()), 10s);
  // The two options contradict each other and are refused with status 2.
  EXPECT_EQ(both.status, 2);
}

TEST(PluginHostTest, ConfigEnvTakesASecretFromTheEnvironment) {
  const std::string token = "env-token-8c1f0e";
  // --config-env token=NAME takes the value of the variable NAME. Here it is set only in the run's
  // environment, so the token never appears in the arguments.
  const RunResult r = RunToEnd(Host({"--config-env", "token=EXAMPLE_TOKEN", "--trace", "shell"},
                                    Example()),
                               10s, "config\n", {{"EXAMPLE_TOKEN", token}});
  // The trace must show the config member of the frame sent to the plugin carrying the value
  // masked as "env-...1f0e".
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("token": "env-...1f0e")"), std::string::npos) << r.out;
  // It reached the plugin (masked in the trace) and is nowhere in clear.
  EXPECT_NE(r.err.find(R"("config":{"token":"env-...1f0e"})"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_EQ(r.err.find(token), std::string::npos);

  const RunResult missing = RunToEnd(
      Host({"--config-env", "token=NO_SUCH_VARIABLE_4711", "tools"}, Example()), 10s);
  // An unset variable is refused with status 2 before the plugin starts.
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("the environment variable NO_SUCH_VARIABLE_4711 is not set"),
            std::string::npos)
      << missing.err;
}

TEST(PluginHostTest, OptionRangesAreSaidInPlainWords) {
  // Each value falls outside 0.001 to 86400 or is not a usable number: 0 and -1 are below the
  // range, 0.0005 is under a millisecond, 1e400 is beyond a double's range, and nan and ten do not
  // qualify.
  for (const std::string value : {"0", "0.0005", "-1", "1e400", "nan", "ten"}) {
    for (const std::string option : {"--timeout", "--start-timeout"}) {
      const RunResult r = RunToEnd(Host({option, value, "tools"}, Example()), 10s);
      EXPECT_EQ(r.status, 2) << option << " " << value;
      EXPECT_NE(r.err.find(option + ": must be a number of seconds from 0.001 (one millisecond) "
                                    "to 86400 (one day), got " + value),
                std::string::npos)
          << r.err;
      // Keeps the error to a short message.
      EXPECT_LT(r.err.size(), 300u) << r.err;
    }
  }
  // One millisecond is accepted (whether the plugin answers that fast is another matter).
  const RunResult edge = RunToEnd(Host({"--timeout", "0.001", "tools"}, Example()), 10s);
  // Only the range check is tested: the run may fail in other ways, but not with status 2.
  EXPECT_NE(edge.status, 2) << edge.err;
  EXPECT_EQ(edge.err.find("must be a number"), std::string::npos) << edge.err;
}

TEST(PluginHostTest, TextOnThePluginsStdoutIsReportedAsSuch) {
  const RunResult r =
      RunToEnd(Host({"tools"}, {SourcePath("tests/tools/fake-plugins/prints-to-stdout.sh")}), 10s);
  EXPECT_EQ(r.status, 3);
  EXPECT_LT(r.took, 8s);
  // The message quotes how the stray text began, escaped, so its line break shows as the two
  // characters \n.
  EXPECT_NE(r.err.find("plugin wrote text on its standard output before the handshake, where only "
                       "frames may go (it must log to standard error); it began with \"Hello "
                       "from a plugin that logs to stdout\\n\""),
            std::string::npos)
      << r.err;
}

TEST(PluginHostTest, TokenIsMaskedInEverySpellingOfPrintedJson) {
  // <, & and " are escaped in JSON text (\u003c, \u0026, \"): each spelling must be masked.
  const std::string token = "tk<&\"-0123456789";
  std::string escaped;
  json::AppendQuoted(escaped, token);
  escaped = escaped.substr(1, escaped.size() - 2);
  const RunResult r = RunToEnd(Host({"--trace", "--config", "token=" + token, "call", "--json",
                                     "example_echo", "text=" + token},
                                    Example()),
                               10s);
  ASSERT_EQ(r.status, 0) << r.err;
  // The trace must still consist only of frames and relayed lines when the token contains
  // characters JSON escapes.
  ExpectOnlyTraceLines(r.err);
  for (const std::string& spelling : {token, escaped}) {
    EXPECT_EQ(r.out.find(spelling), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(spelling), std::string::npos) << r.err;
  }
  auto printed = json::Parse(r.out);
  ASSERT_TRUE(printed.ok()) << r.out;
  // The echo's output is the token itself, so the printed result must carry it masked, exactly as
  // MaskSecret gives it.
  EXPECT_EQ((*printed)["output"], MaskSecret(token));
}

}  // namespace
}  // namespace ovrin::tools::e2e
