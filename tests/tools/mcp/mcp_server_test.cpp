// plugin-host mcp as an MCP client meets it: the real binary, driven over its standard input and
// output with JSON-RPC lines, in front of the test plugin (mcp_test_plugin.cpp). Every wait is
// bounded; every test also holds standard output to carrying nothing but JSON-RPC messages.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "common/json.h"
#include "process.h"

namespace ovrin::tools::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kInit[] =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
constexpr char kInitialized[] = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string TestPlugin() { return BinaryPath("tools-mcp-plugin"); }

std::string Call(const std::string& id, const std::string& tool, const std::string& args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" +
         tool + R"(","arguments":)" + args + "}}";
}
std::string Ping(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
}
std::string Cancelled(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id +
         R"(,"reason":"test"}})";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The processes whose parent is `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    const pid_t candidate = static_cast<pid_t>(std::atoi(e->d_name));
    if (candidate <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold blanks, so read from the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(candidate);
  }
  ::closedir(proc);
  return out;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// plugin-host [ours...] mcp -- plugin, with a JSON-RPC client's view of it.
class McpPeer {
 public:
  // plugin-host [ours...] mcp [mcp_options...] -- plugin.
  explicit McpPeer(std::vector<std::string> ours = {}, std::string plugin = TestPlugin(),
                   std::vector<std::string> mcp_options = {})
      : proc_(Argv(std::move(ours), std::move(plugin), std::move(mcp_options))) {}

  Proc& proc() { return proc_; }
  void Send(const std::string& line) { proc_.WriteStdin(line + "\n"); }

  // The answer to the request with this id (its JSON text: 7 or "\"s\""), parsed; null after 10
  // seconds without one.
  json::Value Reply(const std::string& id, std::chrono::milliseconds within = 10s) {
    const std::string head = Head(id);
    if (!proc_.WaitForOut([&](const std::string& out) { return out.find(head) != std::string::npos; },
                          within)) {
      ADD_FAILURE() << "no answer to id " << id << "; stdout:\n" << proc_.Out() << "\nstderr:\n"
                    << proc_.Err();
      return nullptr;
    }
    const std::string out = proc_.Out();
    const size_t start = out.find(head);
    auto v = json::Parse(out.substr(start, out.find('\n', start) - start));
    return v.ok() ? *v : nullptr;
  }
  json::Value Request(const std::string& id, const std::string& line,
                      std::chrono::milliseconds within = 10s) {
    Send(line);
    return Reply(id, within);
  }
  size_t Answers(const std::string& id) { return Count(proc_.Out(), Head(id)); }

  void Initialize(const std::string& version = "2025-11-25") {
    std::string init = kInit;
    init.replace(init.find("2025-11-25"), 10, version);
    ASSERT_TRUE(Request("\"init\"", init).contains("result"));
    Send(kInitialized);
  }

  // Every line on standard output is one JSON-RPC 2.0 message, or a batch's answers: an array of
  // them.
  void ExpectOnlyMessages() {
    std::istringstream lines(proc_.Out());
    for (std::string line; std::getline(lines, line);) {
      auto v = json::Parse(line);
      ASSERT_TRUE(v.ok()) << "not JSON on stdout: " << line;
      const json::Value messages = v->is_array() ? *v : json::Value::array({*v});
      EXPECT_FALSE(messages.empty()) << line;
      for (const json::Value& m : messages) {
        EXPECT_TRUE(m.is_object() && m.value("jsonrpc", "") == "2.0") << line;
      }
    }
  }

 private:
  static std::string Head(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + ","; }
  static std::vector<std::string> Argv(std::vector<std::string> ours, std::string plugin,
                                       std::vector<std::string> mcp_options) {
    std::vector<std::string> argv{BinaryPath("plugin-host"), "--no-config-file"};
    argv.insert(argv.end(), ours.begin(), ours.end());
    argv.push_back("mcp");
    argv.insert(argv.end(), mcp_options.begin(), mcp_options.end());
    argv.insert(argv.end(), {"--", std::move(plugin)});
    return argv;
  }

  Proc proc_;
};

std::string Text(const json::Value& reply) {
  return reply["result"]["content"][0].value("text", "<no text>");
}

// What echo answered: its data, also as the compact text a client reads.
std::string Echoed(const json::Value& reply) {
  const std::string text = reply["result"]["structuredContent"].value("text", "<no text>");
  EXPECT_EQ(Text(reply), json::Marshal(json::Value{{"text", text}}).value());
  return text;
}

TEST(McpServerTest, RequestsBeforeInitializeAreRefusedPingIsNot) {
  McpPeer peer;
  for (const std::string& line :
       {std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), Call("2", "echo"),
        std::string(R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})")}) {
    const json::Value reply = peer.Request(json::Marshal(json::Parse(line).value()["id"]).value(), line);
    EXPECT_EQ(reply["error"]["code"], -32600) << line;
    EXPECT_EQ(reply["error"]["message"],
              "Invalid Request: the server is not initialized; send initialize first");
  }
  EXPECT_EQ(peer.Request("4", Ping("4"))["result"], json::Value::object());
  peer.Initialize();
  EXPECT_EQ(peer.Request("5", R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})")["result"]["tools"].size(), 7u);
  EXPECT_EQ(peer.Request("6", R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})")["error"]["code"],
            -32600);
  peer.ExpectOnlyMessages();
}

// plugin-host's version, as --version prints it ("plugin-host 1.2.3").
std::string HostVersion() {
  const RunResult r = RunToEnd({BinaryPath("plugin-host"), "--version"}, 10s);
  std::string v = r.out.substr(r.out.find(' ') + 1);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

TEST(McpServerTest, InitializeNegotiatesTheVersionAndNamesThePlugin) {
  const std::string version = HostVersion();
  ASSERT_FALSE(version.empty());
  const std::pair<const char*, const char*> cases[] = {
      {"2025-11-25", "2025-11-25"},
      {"2025-06-18", "2025-06-18"},
      {"2024-11-05", "2024-11-05"},
      {"2099-01-01", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    McpPeer peer;
    const json::Value reply = peer.Request(
        "1", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                 std::string(asked) + R"(","capabilities":{}}})");
    EXPECT_EQ(reply["result"]["protocolVersion"], answered) << asked;
    EXPECT_EQ(reply["result"]["capabilities"],
              json::Parse(R"({"logging":{},"tools":{"listChanged":true}})").value());
    // The plugin's ID and title, plugin-host's version; the plugin's instructions.
    EXPECT_EQ(reply["result"]["serverInfo"],
              json::Value({{"name", "mcptest"}, {"title", "MCP test plugin"}, {"version", version}}));
    EXPECT_EQ(reply["result"]["instructions"], "Tools that show what the bridge carries.");
  }
  McpPeer peer;
  EXPECT_EQ(peer.Request("1", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})")["error"]["code"],
            -32602);
}

struct BadInput {
  std::string line;
  int code;
  const char* id;  // JSON text of the id the answer carries
};

// Each bad line gets exactly one answer, with the code JSON-RPC names for it, and the server goes
// on: the ping that follows every case is answered after it.
TEST(McpServerTest, BadInputIsAnsweredWithItsErrorAndServingGoesOn) {
  const BadInput cases[] = {
      {"this is not json", -32700, "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700, "null"},
      {"\x01\x02\x03", -32700, "null"},
      {"[]", -32600, "null"},
      {Ping("2").insert(0, "[") + "]", -32600, "null"},
      {"42", -32600, "null"},
      {R"("ping")", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, "null"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", -32600, "3"},
      {R"({"id":4,"method":"ping"})", -32600, "4"},
      {R"({"jsonrpc":"2.0","id":5})", -32600, "5"},
      {R"({"jsonrpc":"2.0","id":6,"method":7})", -32600, "6"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":"x"})", -32600, "7"},
      {R"({"jsonrpc":"2.0","method":"ping","params":3})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/unknown"})", -32601, "8"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})", -32602, "9"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"arguments":{}}})", -32602, "10"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":""}})", -32602, "11"},
      {Call("12", "echo", "[1]"), -32602, "12"},
      {Call("\"13\"", "no_such_tool"), -32602, "\"13\""},
  };
  McpPeer peer;
  peer.Initialize();
  int ping = 100;
  for (const auto& c : cases) {
    const std::string before = peer.proc().Out();
    peer.Send(c.line);
    const std::string ping_id = std::to_string(++ping);
    const json::Value pong = peer.Request(ping_id, Ping(ping_id));
    ASSERT_TRUE(pong.contains("result")) << c.line;
    // What came between: exactly the one answer to the bad line.
    const std::string out = peer.proc().Out();
    const std::string between =
        out.substr(before.size(), out.find(R"({"jsonrpc":"2.0","id":)" + ping_id + ",") - before.size());
    ASSERT_EQ(Count(between, "\n"), 1u) << c.line << " got:\n" << between;
    auto answer = json::Parse(between);
    ASSERT_TRUE(answer.ok()) << between;
    EXPECT_EQ((*answer)["error"]["code"], c.code) << c.line;
    EXPECT_EQ(json::Marshal((*answer)["id"]).value(), c.id) << c.line;
  }
  EXPECT_EQ(peer.Request("\"13b\"", Call("\"13b\"", "no_such_tool"))["error"]["message"],
            "Unknown tool: no_such_tool");

  // What needs no answer gets none: answers from the client, unknown notifications, blank lines.
  const std::string before = peer.proc().Out();
  for (const char* quiet : {R"({"jsonrpc":"2.0","id":"x","result":{}})",
                            R"({"jsonrpc":"2.0","id":"y","error":{"code":1,"message":"m"}})",
                            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})",
                            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":404}})",
                            "", "   \r"}) {
    peer.Send(quiet);
  }
  ASSERT_TRUE(peer.Request("200", Ping("200")).contains("result"));
  EXPECT_EQ(peer.proc().Out().substr(before.size()), R"({"jsonrpc":"2.0","id":200,"result":{}})" "\n");
  peer.ExpectOnlyMessages();
}

TEST(McpServerTest, AMessageOverTheBoundIsRefusedUnkept) {
  // Tens of megabytes go through both processes: under the sanitizers, beside other tests, that
  // takes longer than the usual waits allow.
  constexpr auto kLong = 90s;
  McpPeer peer({"--timeout", "120"});
  peer.Initialize();
  // 17 MiB on one line: more than one frame to the plugin can carry.
  std::string huge = Call("1", "echo", R"({"text":")" + std::string(17 << 20, 'a') + R"("})");
  peer.Send(huge);
  huge.clear();
  const json::Value pong = peer.Request("2", Ping("2"), kLong);
  ASSERT_TRUE(pong.contains("result"));
  EXPECT_EQ(peer.Answers("1"), 0u);
  EXPECT_NE(peer.proc().Out().find(
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: message longer than 16777216 bytes"}})"),
            std::string::npos)
      << peer.proc().Out().substr(0, 400);
  // Just under the bound still goes through (fail reads no arguments, so its answer is small).
  const json::Value big =
      peer.Request("3", Call("3", "fail", R"({"text":")" + std::string(15 << 20, 'b') + R"("})"),
                   kLong);
  EXPECT_EQ(Text(big), "404 not found: 999");
}

TEST(McpServerTest, CallsInFlightAreEachAnsweredOnce) {
  // Traced, to see every frame the plugin is sent.
  McpPeer peer({"--trace"});
  peer.Initialize();
  // Bursts of 100 (under the bound of 128 at once), each written in one piece.
  constexpr int kBursts = 3;
  constexpr int kPerBurst = 100;
  for (int burst = 0; burst < kBursts; ++burst) {
    std::string lines;
    for (int i = burst * kPerBurst; i < (burst + 1) * kPerBurst; ++i) {
      lines += Call(std::to_string(i), "echo", R"({"text":"n)" + std::to_string(i) + R"("})") + "\n";
    }
    peer.proc().WriteStdin(lines);
    const size_t want = static_cast<size_t>((burst + 1) * kPerBurst + 1);  // and initialize's
    ASSERT_TRUE(peer.proc().WaitForOut(
        [&](const std::string& out) { return Count(out, "\n") >= want; }, 30s))
        << peer.proc().Err();
  }
  for (int i = 0; i < kBursts * kPerBurst; ++i) {
    const std::string id = std::to_string(i);
    ASSERT_EQ(peer.Answers(id), 1u) << id;
    const json::Value reply = peer.Reply(id);
    ASSERT_EQ(Echoed(reply), "n" + id);
    EXPECT_EQ(reply["result"]["isError"], false);
  }
  // A reply that arrives while its request is still being written is no reason to withdraw it.
  EXPECT_EQ(peer.proc().Err().find(R"("kind":"CANCEL")"), std::string::npos);
  peer.ExpectOnlyMessages();
}

// 128 calls may wait at once; the next ones are told so at once, and closing the input cancels
// the waiting ones, each answered once, and ends with status 0.
TEST(McpServerTest, CallsBeyondTheBoundAreToldSoAndTheEndCancelsTheRest) {
  McpPeer peer;
  peer.Initialize();
  std::string burst;
  for (int i = 0; i < 130; ++i) {
    burst += Call(std::to_string(i), "slow", R"({"tag":"s)" + std::to_string(i) + R"("})") + "\n";
  }
  peer.proc().WriteStdin(burst);
  ASSERT_TRUE(peer.proc().WaitForOut(
      [&](const std::string& out) {
        return Count(out, R"({"jsonrpc":"2.0","id":128,)") == 1 &&
               Count(out, R"({"jsonrpc":"2.0","id":129,)") == 1;
      },
      30s));
  ASSERT_TRUE(peer.proc().WaitForErr(
      [](const std::string& err) { return Count(err, "slow started") == 128; }, 30s));
  const std::string out = peer.proc().Out();
  EXPECT_NE(out.find(R"({"jsonrpc":"2.0","id":128,"result":{"content":[{"type":"text","text":"plugin-host: 128 tool calls are already running; try again when one has finished"}],"structuredContent":{"error":"plugin-host: 128 tool calls are already running; try again when one has finished"},"isError":true}})"),
            std::string::npos) << out;

  peer.proc().CloseStdin();
  ASSERT_EQ(peer.proc().Wait(20s), 0) << peer.proc().Err();
  for (int i = 0; i < 130; ++i) {
    const std::string id = std::to_string(i);
    ASSERT_EQ(peer.Answers(id), 1u) << id;
    if (i < 128) {
      EXPECT_EQ(Text(peer.Reply(id)), "cancelled: the client closed its input") << id;
    }
  }
  peer.ExpectOnlyMessages();
}

TEST(McpServerTest, ACancelledCallIsWithdrawnAndItsLateAnswerDropped) {
  McpPeer peer;
  peer.Initialize();
  peer.Send(Call("\"long\"", "slow", R"({"tag":"one"})"));
  ASSERT_TRUE(peer.proc().WaitForErr(
      [](const std::string& err) { return err.find("slow started one") != std::string::npos; }, 10s));
  peer.Send(Cancelled("\"long\""));
  // The plugin sees the CANCEL and answers anyway; that answer must not reach the client.
  ASSERT_TRUE(peer.proc().WaitForErr(
      [](const std::string& err) { return err.find("slow cancelled one") != std::string::npos; }, 10s));
  EXPECT_EQ(Echoed(peer.Request("1", Call("1", "echo", R"({"text":"after"})"))), "after");
  EXPECT_EQ(peer.Answers("\"long\""), 0u);
  // Cancelling again, or a call already answered, changes nothing.
  peer.Send(Cancelled("\"long\""));
  peer.Send(Cancelled("1"));
  ASSERT_TRUE(peer.Request("2", Ping("2")).contains("result"));
  EXPECT_EQ(peer.Answers("\"long\""), 0u);
  EXPECT_EQ(peer.Answers("1"), 1u);
  peer.ExpectOnlyMessages();
}

TEST(McpServerTest, ACallOverTheTimeLimitIsWithdrawnAndSaysSo) {
  McpPeer peer({"--timeout", "0.3"});
  peer.Initialize();
  const json::Value reply = peer.Request("1", Call("1", "slow", R"({"tag":"late"})"));
  EXPECT_EQ(reply["result"]["isError"], true);
  EXPECT_EQ(Text(reply), "plugin-host: plugin did not answer tool.execute within 300ms (the call was cancelled)");
  ASSERT_TRUE(peer.proc().WaitForErr(
      [](const std::string& err) { return err.find("slow cancelled late") != std::string::npos; }, 10s));
  EXPECT_EQ(Echoed(peer.Request("2", Call("2", "echo", R"({"text":"still here"})"))), "still here");
  peer.ExpectOnlyMessages();
}

TEST(McpServerTest, ToolChangesAreNotifiedAndListed) {
  McpPeer peer;
  peer.Initialize();
  const std::string changed = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  EXPECT_EQ(Text(peer.Request("1", Call("1", "grow"))), "grown");
  ASSERT_TRUE(peer.proc().WaitForOut(
      [&](const std::string& out) { return Count(out, changed) == 1; }, 10s));
  json::Value tools = peer.Request("2", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")["result"]["tools"];
  ASSERT_EQ(tools.size(), 8u);
  EXPECT_EQ(tools[7]["name"], "extra");
  EXPECT_EQ(tools[7]["inputSchema"],
            json::Parse(R"({"type":"object","properties":{"n":{"type":"integer","description":"A number"}},"additionalProperties":false})").value());
  EXPECT_EQ(Text(peer.Request("3", Call("3", "extra", R"({"n":1})"))), "extra ran");

  EXPECT_EQ(Text(peer.Request("4", Call("4", "shrink"))), "shrunk");
  ASSERT_TRUE(peer.proc().WaitForOut(
      [&](const std::string& out) { return Count(out, changed) == 2; }, 10s));
  tools = peer.Request("5", R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})")["result"]["tools"];
  EXPECT_EQ(tools.size(), 7u);
  EXPECT_EQ(peer.Request("6", Call("6", "extra"))["error"]["message"], "Unknown tool: extra");
  peer.ExpectOnlyMessages();
}

TEST(McpServerTest, AFailedToolIsAnErrorResultWithItsData) {
  McpPeer peer;
  peer.Initialize();
  const json::Value reply = peer.Request("1", Call("1", "fail"));
  // The error first, with its status; its detail as the structured content and as its text.
  EXPECT_EQ(reply["result"],
            json::Parse(R"({"content":[{"type":"text","text":"404 not found: 999"},{"type":"text","text":"{\"error\":\"not found: 999\",\"status_code\":404}"}],"structuredContent":{"error":"not found: 999","status_code":404},"isError":true})")
                .value());
}

TEST(McpServerTest, APluginThatDiesFailsPendingCallsAndEndsNonZero) {
  McpPeer peer;
  peer.Initialize();
  for (const char* tag : {"a", "b", "c"}) {
    peer.Send(Call(std::string("\"") + tag + "\"", "slow", std::string(R"({"tag":")") + tag + "\"}"));
  }
  ASSERT_TRUE(peer.proc().WaitForErr(
      [](const std::string& err) { return Count(err, "slow started") == 3; }, 10s))
      << peer.proc().Err();
  peer.Send(Call("\"d\"", "die"));
  ASSERT_EQ(peer.proc().Wait(20s), 3) << peer.proc().Err();
  for (const char* id : {"\"a\"", "\"b\"", "\"c\"", "\"d\""}) {
    ASSERT_EQ(peer.Answers(id), 1u) << id;
    const json::Value reply = peer.Reply(id);
    EXPECT_EQ(reply["result"]["isError"], true) << id;
    EXPECT_EQ(Text(reply), "plugin-host: plugin exited during tool.execute") << id;
  }
  EXPECT_NE(peer.proc().Err().find("plugin-host: plugin exited while serving (exit status 7); its "
                                   "last line on standard error: dying on purpose\n"),
            std::string::npos)
      << peer.proc().Err();
  peer.ExpectOnlyMessages();
}

TEST(McpServerTest, ClosingTheInputUnloadsThePluginAndLeavesNoProcess) {
  McpPeer peer;
  peer.Initialize();
  peer.Send(Call("1", "slow", R"({"tag":"x"})"));
  ASSERT_TRUE(peer.proc().WaitForErr(
      [](const std::string& err) { return err.find("slow started x") != std::string::npos; }, 10s));
  const std::vector<pid_t> plugin = ChildrenOf(peer.proc().pid());
  ASSERT_EQ(plugin.size(), 1u);
  peer.proc().CloseStdin();
  ASSERT_EQ(peer.proc().Wait(10s), 0) << peer.proc().Err();
  EXPECT_EQ(Text(peer.Reply("1")), "cancelled: the client closed its input");
  EXPECT_NE(peer.proc().Err().find("slow cancelled x"), std::string::npos);
  EXPECT_FALSE(Alive(plugin[0])) << "plugin " << plugin[0] << " outlived plugin-host";
  peer.ExpectOnlyMessages();
}

TEST(McpServerTest, ASignalCancelsTheCallsAndEndsWith130) {
  McpPeer peer;
  peer.Initialize();
  peer.Send(Call("1", "slow", R"({"tag":"y"})"));
  ASSERT_TRUE(peer.proc().WaitForErr(
      [](const std::string& err) { return err.find("slow started y") != std::string::npos; }, 10s));
  peer.proc().Signal(SIGTERM);
  ASSERT_EQ(peer.proc().Wait(10s), 130) << peer.proc().Err();
  EXPECT_EQ(Text(peer.Reply("1")), "cancelled: plugin-host was interrupted");
  peer.ExpectOnlyMessages();
}

TEST(McpServerTest, TraceShowsBothSidesWithTheTokenMasked) {
  McpPeer peer({"--trace"});
  peer.Initialize();
  const std::string secret = "s3cret-token-value-0042";
  EXPECT_EQ(Echoed(peer.Request("1", Call("1", "echo", R"({"text":"hi","token":")" + secret + R"("})"))), "hi");
  ASSERT_TRUE(peer.proc().WaitForErr(
      [](const std::string& err) { return err.find("mcp -> {\"jsonrpc\":\"2.0\",\"id\":1,") != std::string::npos; },
      10s));
  const std::string err = peer.proc().Err();
  EXPECT_EQ(err.find(secret), std::string::npos) << err;
  EXPECT_NE(err.find(R"("token":"s3cr...0042")"), std::string::npos) << err;
  std::istringstream lines(err);
  size_t mcp_in = 0, mcp_out = 0, bus = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("mcp <- {", 0) == 0) ++mcp_in;
    if (line.rfind("mcp -> {", 0) == 0) ++mcp_out;
    if (line.rfind("-> {", 0) == 0 || line.rfind("<- {", 0) == 0) ++bus;
    if (line.rfind("mcp ", 0) == 0) {
      EXPECT_TRUE(json::Parse(line.substr(7)).ok()) << line;
    }
  }
  EXPECT_EQ(mcp_in, 3u) << err;   // initialize, initialized, the call
  EXPECT_EQ(mcp_out, 2u) << err;  // their two answers
  EXPECT_GE(bus, 6u) << err;      // hello, load, register, execute and their answers
  peer.ExpectOnlyMessages();
}


std::string List(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/list"})";
}

std::vector<std::string> NamesOf(const json::Value& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"].get<std::string>());
  return names;
}

// The lines of standard output that are this notification, parsed.
std::vector<json::Value> Notifications(const std::string& out, const std::string& method) {
  std::vector<json::Value> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Parse(line);
    if (v.ok() && v->is_object() && v->value("method", "") == method) found.push_back(*v);
  }
  return found;
}

// An id is answered with the very text it was sent as: a client matches answers by it, and an
// integer beyond 2^53 read as a double would come back as another number.
TEST(McpServerTest, IdsComeBackExactlyAsWritten) {
  McpPeer peer;
  peer.Initialize();
  for (const std::string id : {"9007199254740993", "-123456789012345678901234567890", "0",
                               "1.50", "1e2", R"("s\u0041")", R"("")"}) {
    const json::Value pong = peer.Request(id, Ping(id));
    EXPECT_TRUE(pong.contains("result")) << id;
  }
  // Two calls whose ids are one double apart are two calls, each cancelled on its own.
  peer.Send(Call("9007199254740993", "slow", R"({"tag":"odd"})"));
  peer.Send(Call("9007199254740992", "slow", R"({"tag":"even"})"));
  ASSERT_TRUE(peer.proc().WaitForErr(
      [](const std::string& err) { return Count(err, "slow started") == 2; }, 10s))
      << peer.proc().Out();
  peer.Send(Cancelled("9007199254740993"));
  ASSERT_TRUE(peer.proc().WaitForErr(
      [](const std::string& err) { return err.find("slow cancelled odd") != std::string::npos; },
      10s));
  EXPECT_EQ(peer.proc().Err().find("slow cancelled even"), std::string::npos);
  peer.Send(Cancelled("9007199254740992"));
  ASSERT_TRUE(peer.proc().WaitForErr(
      [](const std::string& err) { return err.find("slow cancelled even") != std::string::npos; },
      10s));
  ASSERT_TRUE(peer.Request("1", Ping("1")).contains("result"));
  // Cancelled calls are not answered: the one answer to ...993 is its ping's.
  EXPECT_EQ(peer.Answers("9007199254740993"), 1u);
  EXPECT_EQ(peer.Answers("9007199254740992"), 0u);
  peer.ExpectOnlyMessages();
}

struct BadArguments {
  std::string tool;
  std::string args;
  std::string text;   // the error result's text
  std::string param;  // named in its structured content
};

// Arguments are checked against the tool's parameters before anything reaches the plugin; each
// problem is an error result naming the parameter.
TEST(McpServerTest, ArgumentsAreCheckedBeforeTheyAreSent) {
  const BadArguments cases[] = {
      {"echo", R"({"text":5})", "text: expected a string, got 5", "text"},
      {"echo", R"({"txet":"x"})", R"(echo has no parameter "txet"; did you mean text?)", "txet"},
      {"echo", "{}", "text: required but not given", "text"},
      {"echo", R"({"text":null})", "text: required but not given", "text"},
      {"slow", R"({"ms":1.5})", "ms: expected an integer, got 1.5", "ms"},
      {"slow", R"({"ms":"soon"})", R"(ms: expected an integer, got "soon")", "ms"},
      {"grow", R"({"n":1})", R"(grow has no parameter "n"; it takes none)", "n"},
  };
  McpPeer peer({"--trace"});
  peer.Initialize();
  int id = 0;
  for (const auto& c : cases) {
    const std::string rid = std::to_string(++id);
    const json::Value reply = peer.Request(rid, Call(rid, c.tool, c.args));
    EXPECT_EQ(reply["result"]["isError"], true) << c.args;
    EXPECT_EQ(Text(reply), c.text) << c.args;
    EXPECT_EQ(reply["result"]["structuredContent"],
              json::Value({{"error", c.text}, {"parameter", c.param}}))
        << c.args;
  }
  EXPECT_EQ(peer.proc().Err().find(R"("method":"tool.execute")"), std::string::npos)
      << "a refused call reached the plugin";
  // "4" and 4.0 are integers: the plugin receives 4.
  const json::Value ok = peer.Request("10", Call("10", "slow", R"({"tag":"t","ms":"4"})"));
  EXPECT_EQ(ok["result"]["isError"], false) << ok.dump();
  // The trace reaches standard error on a stream of its own: the answer may be read first.
  EXPECT_TRUE(peer.proc().WaitForErr(
      [](const std::string& err) {
        return err.find(R"("args":{"ms":4,"tag":"t"})") != std::string::npos;
      },
      10s))
      << peer.proc().Err();
  peer.ExpectOnlyMessages();
}

TEST(McpServerTest, ToolsCarryTitlesAndHintsInTheFormOfTheirVersion) {
  for (const auto& [version, echo] : {
           std::pair<std::string, std::string>{
               "2025-11-25",
               R"js({"name":"echo","title":"Echo","description":"Answer the text.","inputSchema":{"type":"object","properties":{"text":{"type":"string","description":"What to answer"},"token":{"type":"string","description":"Not read (traces mask it)"}},"required":["text"],"additionalProperties":false},"annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}})js"},
           {"2025-03-26",
            R"js({"name":"echo","description":"Answer the text.","inputSchema":{"type":"object","properties":{"text":{"type":"string","description":"What to answer"},"token":{"type":"string","description":"Not read (traces mask it)"}},"required":["text"],"additionalProperties":false},"annotations":{"title":"Echo","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}})js"},
       }) {
    McpPeer peer;
    peer.Initialize(version);
    const json::Value tools = peer.Request("1", List("1"))["result"]["tools"];
    ASSERT_EQ(NamesOf(tools),
              (std::vector<std::string>{"echo", "fail", "slow", "grow", "shrink", "die", "log"}))
        << version;
    EXPECT_EQ(tools[0], json::Parse(echo).value()) << version;
    // A tool the plugin says nothing about has neither.
    EXPECT_FALSE(tools[1].contains("title")) << version;
    EXPECT_FALSE(tools[1].contains("annotations")) << version;
  }
}

TEST(McpServerTest, InternalToolsAreNeverServed) {
  McpPeer peer;
  peer.Initialize();
  const json::Value tools = peer.Request("1", List("1"))["result"]["tools"];
  for (const auto& name : NamesOf(tools)) EXPECT_NE(name, "hidden");
  const json::Value reply = peer.Request("2", Call("2", "hidden"));
  EXPECT_EQ(reply["error"]["code"], -32602);
  EXPECT_EQ(reply["error"]["message"], "Unknown tool: hidden");
}

TEST(McpServerTest, ACursorNeverIssuedIsInvalidParams) {
  McpPeer peer;
  peer.Initialize();
  const json::Value bogus = peer.Request(
      "1", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"page-2"}})");
  EXPECT_EQ(bogus["error"]["code"], -32602);
  // A null cursor is no cursor.
  EXPECT_TRUE(peer.Request(
                      "2", R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":null}})")
                  .contains("result"));
}

// A client of the stateless revisions probes with server/discover before anything else: Method
// not found tells it to fall back to initialize, which then works as ever.
TEST(McpServerTest, TheDiscoverProbeIsMethodNotFoundAndInitializeFollows) {
  McpPeer peer;
  const json::Value probe = peer.Request(
      R"("probe-1")",
      R"({"jsonrpc":"2.0","id":"probe-1","method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})");
  EXPECT_EQ(probe["error"]["code"], -32601);
  EXPECT_EQ(probe["error"]["message"], "Method not found: server/discover");
  peer.Initialize();
  EXPECT_EQ(peer.Request("1", List("1"))["result"]["tools"].size(), 7u);
}

// Sessions of 2025-03-26 may send batches: each message is handled, and the answers go out as
// one array once every one has come, in the batch's order; notifications get nothing.
TEST(McpServerTest, A20250326BatchIsAnsweredAsOneArray) {
  McpPeer peer;
  peer.Initialize("2025-03-26");
  peer.Send(R"([)" + Call("1", "echo", R"({"text":"b1"})") + "," + Ping("\"p\"") + "," +
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}},)" +
            Call("9007199254740993", "fail") + "," + R"({"jsonrpc":"2.0","id":2,"method":"nope"}])");
  ASSERT_TRUE(peer.proc().WaitForOut(
      [](const std::string& out) { return out.find("\n[") != std::string::npos; }, 10s))
      << peer.proc().Out();
  const std::string out = peer.proc().Out();
  const size_t start = out.find("\n[") + 1;
  const std::string line = out.substr(start, out.find('\n', start) - start);
  auto batch = json::Parse(line);
  ASSERT_TRUE(batch.ok() && batch->is_array()) << line;
  ASSERT_EQ(batch->size(), 4u) << line;
  EXPECT_EQ((*batch)[0]["id"], 1);
  EXPECT_EQ((*batch)[1]["id"], "p");
  EXPECT_NE(line.find(R"("id":9007199254740993,"result")"), std::string::npos) << line;
  EXPECT_EQ((*batch)[3]["error"]["code"], -32601);

  // Only notifications: no answer at all. An empty batch is Invalid Request, and so is one longer
  // than its answer may be (one answer per message).
  const std::string before = peer.proc().Out();
  peer.Send(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
  peer.Send("[]");
  std::string many = "[{}";
  for (int i = 0; i < 128; ++i) many += ",{}";
  peer.Send(many + "]");
  ASSERT_TRUE(peer.Request("3", Ping("3")).contains("result"));
  const std::string after = peer.proc().Out().substr(before.size());
  EXPECT_EQ(after,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: an empty batch"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a batch of more than 128 messages"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":3,"result":{}})"
            "\n");
  peer.ExpectOnlyMessages();
}

TEST(McpServerTest, PluginLogRecordsGoOutAtOrAboveTheLevel) {
  McpPeer peer;
  peer.Initialize();
  const auto log = [&](const std::string& id, const std::string& level) {
    return peer.Request(id, Call(id, "log", R"({"level":")" + level + R"(","message":"m-)" + id +
                                                R"("})"));
  };
  // Until the client sets a level: info and above.
  EXPECT_EQ(Text(log("1", "debug")), "logged");
  EXPECT_EQ(Text(log("2", "info")), "logged");
  EXPECT_EQ(peer.Request("3", R"({"jsonrpc":"2.0","id":3,"method":"logging/setLevel","params":{"level":"error"}})")["result"],
            json::Value::object());
  EXPECT_EQ(Text(log("4", "warn")), "logged");
  EXPECT_EQ(Text(log("5", "error")), "logged");
  EXPECT_EQ(peer.Request("6", R"({"jsonrpc":"2.0","id":6,"method":"logging/setLevel","params":{"level":"loud"}})")["error"]["code"],
            -32602);
  ASSERT_TRUE(peer.Request("7", Ping("7")).contains("result"));
  const auto records = Notifications(peer.proc().Out(), "notifications/message");
  ASSERT_EQ(records.size(), 2u) << peer.proc().Out();
  EXPECT_EQ(records[0]["params"],
            json::Value({{"level", "info"},
                         {"logger", "mcptest"},
                         {"data", {{"message", "m-2"}, {"tool", "log"}}}}));
  EXPECT_EQ(records[1]["params"]["level"], "error");
  EXPECT_EQ(records[1]["params"]["data"]["message"], "m-5");
  peer.ExpectOnlyMessages();
}

// While a call that asked for progress runs, progress goes out with a rising count, and none
// after its answer; a call that did not ask hears none.
TEST(McpServerTest, ProgressBeatsWhileACallThatAskedRuns) {
  McpPeer peer;
  peer.Initialize();
  const std::string with_token =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"tag":"p","ms":1700},"_meta":{"progressToken":12345678901234567890}}})";
  peer.Send(Call("2", "slow", R"({"tag":"q","ms":1700})"));
  const json::Value reply = peer.Request("1", with_token, 20s);
  EXPECT_EQ(Text(reply), "slept");
  ASSERT_TRUE(peer.Reply("2", 20s).contains("result"));
  const std::string out = peer.proc().Out();
  const auto beats = Notifications(out, "notifications/progress");
  ASSERT_GE(beats.size(), 2u) << out;
  for (size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i]["params"]["progress"], static_cast<double>(i + 1)) << out;
    EXPECT_NE(beats[i]["params"].value("message", "").find("slow"), std::string::npos);
  }
  // The token as written, digits and all; the last beat before the answer.
  EXPECT_NE(out.find(R"({"progressToken":12345678901234567890,"progress":1,)"), std::string::npos)
      << out;
  EXPECT_LT(out.rfind("notifications/progress"), out.find(R"({"jsonrpc":"2.0","id":1,)"));
  peer.ExpectOnlyMessages();
}

struct GoneCall {
  const char* what;
  std::string tag;
  std::string args;  // slow's: it goes on for a while after the CANCEL
};

// Once the client has cancelled a call, nothing about it reaches the client, though the plugin
// keeps working on it for a while: no heartbeat, none of the plugin's own progress, none of its
// log lines for the call. A client that has let go of a progress token reports progress for it
// as an error.
TEST(McpServerTest, NothingAboutACancelledCallFollowsItsCancellation) {
  const GoneCall cases[] = {
      // Heartbeats only: lingering for a few of them.
      {"heartbeat", "beat", R"({"tag":"beat","linger":1600})"},
      // The plugin's progress and log lines, which it keeps sending as it lingers.
      {"the plugin's reports", "own", R"({"tag":"own","linger":400,"report":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    McpPeer peer;
    peer.Initialize();
    const std::string token = R"("progressToken":"gone-)" + c.tag + R"(")";
    peer.Send(R"({"jsonrpc":"2.0","id":"gone","method":"tools/call","params":{"name":"slow",)"
              R"("arguments":)" + c.args + R"(,"_meta":{"progressToken":"gone-)" + c.tag +
              R"("}}})");
    // Progress flows before the cancellation.
    ASSERT_TRUE(peer.proc().WaitForOut(
        [&](const std::string& out) { return out.find(token) != std::string::npos; }, 10s))
        << peer.proc().Out();
    ASSERT_TRUE(peer.proc().WaitForErr(
        [&](const std::string& err) {
          return err.find("slow started " + c.tag) != std::string::npos;
        },
        10s));
    peer.Send(Cancelled(R"("gone")"));
    ASSERT_TRUE(peer.proc().WaitForErr(
        [&](const std::string& err) {
          return err.find("slow cancelled " + c.tag) != std::string::npos;
        },
        10s));
    // The plugin has its CANCEL, so the cancellation was handled before this ping was read: what
    // was told about the call before it is on its way, and nothing may follow its answer.
    ASSERT_TRUE(peer.Request("1", Ping("1")).contains("result"));
    ASSERT_TRUE(peer.proc().WaitForErr(
        [&](const std::string& err) {
          return err.find("slow lingered " + c.tag) != std::string::npos;
        },
        10s));
    // The plugin writes this answer after all it reported about the lingering call.
    EXPECT_EQ(Echoed(peer.Request("2", Call("2", "echo", R"({"text":"after"})"))), "after");
    const std::string out = peer.proc().Out();
    const std::string after = out.substr(out.find(R"({"jsonrpc":"2.0","id":1,)"));
    EXPECT_EQ(after.find(token), std::string::npos) << after;
    EXPECT_TRUE(Notifications(after, "notifications/message").empty()) << after;
    EXPECT_EQ(peer.Answers(R"("gone")"), 0u);
    peer.ExpectOnlyMessages();
  }
}

// A plugin on the SDK that reports its own progress (example-plugin's example_wait) takes over
// from the heartbeat: the client hears the plugin's steps, with their total and message, still
// rising, and its log line for the call; the SDK's checks of what the schema cannot say (a
// maximum) reach the client as the plugin's failed result.
TEST(McpServerTest, APluginsOwnProgressAndLogReachTheClient) {
  McpPeer peer({}, BinaryPath("example-plugin"));
  peer.Initialize();
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"example_wait","arguments":{"ms":300},"_meta":{"progressToken":"w"}}})";
  const json::Value reply = peer.Request("1", call, 20s);
  EXPECT_EQ(Text(reply), "waited 300ms");
  const std::string out = peer.proc().Out();
  const auto steps = Notifications(out, "notifications/progress");
  ASSERT_FALSE(steps.empty()) << out;
  double last = 0;
  for (const auto& step : steps) {
    EXPECT_EQ(step["params"]["progressToken"], "w") << out;
    const double progress = step["params"]["progress"].get<double>();
    EXPECT_GT(progress, last) << out;
    last = progress;
  }
  // The plugin's last step: all of its total, in its own words (heartbeats that came before it,
  // on a slow machine, shift both numbers alike).
  const json::Value& end = steps.back()["params"];
  EXPECT_EQ(end["progress"], end["total"]) << out;
  EXPECT_EQ(end.value("message", ""), "100%") << out;
  EXPECT_LT(out.rfind("notifications/progress"), out.find(R"({"jsonrpc":"2.0","id":1,)"));

  const auto records = Notifications(out, "notifications/message");
  ASSERT_EQ(records.size(), 1u) << out;
  EXPECT_EQ(records[0]["params"],
            json::Value({{"level", "info"},
                         {"logger", "example"},
                         {"data", {{"message", "waiting 300 ms"}, {"tool", "example_wait"}}}}));

  const json::Value beyond = peer.Request(
      "2", Call("2", "example_echo", R"({"text":"x","repeat":101})"));
  EXPECT_EQ(beyond["result"]["isError"], true);
  EXPECT_NE(Text(beyond).find("repeat: 101 is above the maximum 100"), std::string::npos)
      << Text(beyond);
  peer.ExpectOnlyMessages();
}

struct FilterCase {
  std::vector<std::string> options;
  std::vector<std::string> listed;
  std::string refused;  // a tool the filter hides, refused when called
};

TEST(McpServerTest, FiltersChooseWhatIsListedAndWhatMayBeCalled) {
  const FilterCase cases[] = {
      {{"--tools", "echo,fail"}, {"echo", "fail"}, "slow"},
      {{"--tools", "echo", "--tools", "log"}, {"echo", "log"}, "fail"},
      {{"--exclude-tools", "die,grow"}, {"echo", "fail", "slow", "shrink", "log"}, "die"},
      {{"--read-only"}, {"echo", "slow"}, "fail"},
      {{"--read-only", "--exclude-tools", "slow"}, {"echo"}, "slow"},
  };
  for (const auto& c : cases) {
    McpPeer peer({}, TestPlugin(), c.options);
    peer.Initialize();
    EXPECT_EQ(NamesOf(peer.Request("1", List("1"))["result"]["tools"]), c.listed) << c.options[0];
    const json::Value refused = peer.Request("2", Call("2", c.refused));
    EXPECT_EQ(refused["error"]["code"], -32602) << c.options[0];
    EXPECT_EQ(refused["error"]["message"].get<std::string>().rfind("Unknown tool: " + c.refused + " (not served: ", 0),
              0u)
        << refused.dump();
    EXPECT_EQ(Echoed(peer.Request("3", Call("3", "echo", R"({"text":"x"})"))), "x") << c.options[0];
  }
}

TEST(McpServerTest, AFilterNamingAnUnknownToolStopsTheStart) {
  for (const auto& [option, want] :
       {std::pair<std::string, std::string>{"--tools", R"(--tools: the plugin has no tool "ecoh"; did you mean echo?)"},
        {"--exclude-tools", R"(--exclude-tools: the plugin has no tool "ecoh"; did you mean echo?)"}}) {
    const RunResult r = RunToEnd({BinaryPath("plugin-host"), "--no-config-file", "mcp", option,
                                  "echo,ecoh", "--", TestPlugin()},
                                 20s);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("plugin-host: " + want), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A change the filters hide is no news: list_changed follows only a change of what is listed.
TEST(McpServerTest, ListChangedFollowsTheFilteredList) {
  const std::string changed = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  McpPeer hidden({}, TestPlugin(), {"--tools", "echo,grow"});
  hidden.Initialize();
  EXPECT_EQ(Text(hidden.Request("1", Call("1", "grow"))), "grown");
  ASSERT_TRUE(hidden.Request("2", Ping("2")).contains("result"));
  EXPECT_EQ(NamesOf(hidden.Request("3", List("3"))["result"]["tools"]),
            (std::vector<std::string>{"echo", "grow"}));
  EXPECT_EQ(Count(hidden.proc().Out(), changed), 0u);

  McpPeer shown({}, TestPlugin(), {"--exclude-tools", "die"});
  shown.Initialize();
  EXPECT_EQ(Text(shown.Request("1", Call("1", "grow"))), "grown");
  ASSERT_TRUE(shown.proc().WaitForOut(
      [&](const std::string& out) { return Count(out, changed) == 1; }, 10s));
}

}  // namespace
}  // namespace ovrin::tools::e2e
