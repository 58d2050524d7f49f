// plugin-host mcp --http as an HTTP client meets it: the real binary on 127.0.0.1 in front of the
// test plugin (mcp_test_plugin.cpp), driven with cpp-httplib's client. What the HTTP layer
// answers (statuses, headers, sessions, streams, the end); what the messages mean is covered by
// the stdio tests and the TypeScript SDK's client. Every wait is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "process.h"
#include "sync.h"

namespace ovrin::tools::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kSecret[] = "http-test-secret-4711";
constexpr char kHttpInit[] =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";

std::string HttpCall(const std::string& id, const std::string& tool, const std::string& args = "{}",
                     const std::string& meta = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + (meta.empty() ? "" : R"(,"_meta":)" + meta) + "}}";
}

// The first text of a tools/call answer ("" when there is none).
std::string ResultText(const json::Value& reply) {
  const auto result = reply.find("result");
  if (result == reply.end() || !result->contains("content") || !(*result)["content"].is_array() ||
      (*result)["content"].empty()) {
    return "";
  }
  return (*result)["content"][0].value("text", "");
}

// The processes whose parent is `pid`.
std::vector<pid_t> HttpChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  for (pid_t child; children >> child;) out.push_back(child);
  return out;
}

// plugin-host --no-config-file [ours] mcp --http 0 [options] -- test plugin, and its address.
class HttpServer {
 public:
  explicit HttpServer(std::vector<std::string> mcp_options = {"--bearer-env", "MCP_HTTP_SECRET"},
                      std::vector<std::string> ours = {}, std::string listen = "0")
      : proc_(Argv(std::move(mcp_options), std::move(ours), std::move(listen)),
              {{"MCP_HTTP_SECRET", kSecret}}) {
    const std::regex listening("listening on http://([^:]+):(\\d+)/mcp");
    if (!proc_.WaitForErr([&](const std::string& err) { return std::regex_search(err, listening); },
                          10s)) {
      ADD_FAILURE() << "not listening; stderr:\n" << proc_.Err();
      return;
    }
    std::smatch m;
    const std::string err = proc_.Err();
    std::regex_search(err, m, listening);
    port_ = std::stoi(m[2]);
  }

  Proc& proc() { return proc_; }
  int port() const { return port_; }

  // `read`: how long an answer may take (a call may wait for a drain's end, about 10 s).
  std::unique_ptr<httplib::Client> Client(std::chrono::seconds read = 30s) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_connection_timeout(5s);
    c->set_read_timeout(read);
    c->set_write_timeout(10s);
    return c;
  }

  // The headers of a well-formed request of `session` ("": none).
  static httplib::Headers Headers(const std::string& session = "") {
    httplib::Headers h{{"Accept", "application/json, text/event-stream"},
                       {"Authorization", std::string("Bearer ") + kSecret}};
    if (!session.empty()) h.emplace("Mcp-Session-Id", session);
    return h;
  }

  httplib::Result Post(const std::string& body, const httplib::Headers& headers) const {
    return Client()->Post("/mcp", headers, body, "application/json");
  }

  // A new initialized session's ID.
  std::string Initialize() const {
    auto r = Post(kHttpInit, Headers());
    if (!r || r->status != 200 || !r->has_header("Mcp-Session-Id")) {
      ADD_FAILURE() << "initialize failed: " << (r ? r->status : -1);
      return "";
    }
    const std::string id = r->get_header_value("Mcp-Session-Id");
    auto done = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Headers(id));
    EXPECT_TRUE(done && done->status == 202);
    return id;
  }

  // The answer to one request of `session`, parsed from a JSON or event-stream body.
  json::Value Request(const std::string& session, const std::string& body) const {
    auto r = Post(body, Headers(session));
    if (!r || r->status != 200) {
      ADD_FAILURE() << "status " << (r ? r->status : -1) << " for " << body;
      return json::Value::object();
    }
    std::string text = r->body;
    if (r->get_header_value("Content-Type") == "text/event-stream") {
      // The last data line is the answer.
      const size_t at = text.rfind("data: ");
      text = text.substr(at + 6, text.find('\n', at) - at - 6);
    }
    auto v = json::Parse(text);
    EXPECT_TRUE(v.ok() && v->is_object()) << text;
    return v.ok() && v->is_object() ? *v : json::Value::object();
  }

 private:
  static std::vector<std::string> Argv(std::vector<std::string> mcp_options,
                                       std::vector<std::string> ours, std::string listen) {
    std::vector<std::string> argv{BinaryPath("plugin-host"), "--no-config-file"};
    argv.insert(argv.end(), ours.begin(), ours.end());
    argv.insert(argv.end(), {"mcp", "--http", std::move(listen)});
    argv.insert(argv.end(), mcp_options.begin(), mcp_options.end());
    argv.insert(argv.end(), {"--", BinaryPath("tools-mcp-plugin")});
    return argv;
  }

  Proc proc_;
  int port_ = -1;
};

// An event stream read on a thread of its own, over a plain socket (which the destructor can shut
// down from another thread), until the server ends it or the reader goes.
class StreamReader {
 public:
  StreamReader(const HttpServer& server, const std::string& session) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
                                "Authorization: Bearer " + std::string(kSecret) +
                                "\r\nMcp-Session-Id: " + session + "\r\n\r\n";
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ADD_FAILURE() << "cannot open the stream";
      ended_.store(true);
      return;
    }
    thread_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(mu_);
        text_.append(chunk, static_cast<size_t>(n));
      }
      ended_.store(true);
    });
  }
  ~StreamReader() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  // The response's status (0 until its first line has come).
  int status() {
    const std::string text = Text();
    return text.size() >= 12 && text.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(text.substr(9, 3)) : 0;
  }
  bool ended() const { return ended_.load(); }

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST(McpHttpTest, ASessionInitializesListsAndCalls) {
  HttpServer server;
  const std::string session = server.Initialize();
  ASSERT_EQ(session.size(), 32u);  // 128 random bits

  EXPECT_EQ(server.Request(session, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"].size(), 7u);
  json::Value echoed = server.Request(session, HttpCall("2", "echo", R"({"text":"über"})"));
  EXPECT_EQ(echoed["id"], 2);
  EXPECT_EQ(echoed["result"]["structuredContent"]["text"], "über");
  json::Value failed = server.Request(session, HttpCall("3", "fail"));
  EXPECT_EQ(failed["result"]["isError"], true);

  // A call that asks for progress is answered on a stream of its own: progress, then the answer.
  auto r = server.Post(HttpCall("4", "slow", R"({"tag":"p","ms":1200})", R"({"progressToken":"tok"})"),
                       HttpServer::Headers(session));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_NE(r->body.find(R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok")"),
            std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find(R"(data: {"jsonrpc":"2.0","id":4,"result":)"), std::string::npos) << r->body;
  EXPECT_LT(r->body.find("notifications/progress"), r->body.find(R"("id":4)"));
}

// --trace shows the MCP messages over HTTP as it does over stdio: each posted one ("mcp <- "), each
// JSON answer and each message of a stream ("mcp -> "), one line each, token values masked.
TEST(McpHttpTest, TraceShowsEveryMessageInBothDirections) {
  HttpServer server({"--bearer-env", "MCP_HTTP_SECRET"}, {"--trace"});
  const std::string session = server.Initialize();
  const std::string call = HttpCall("2", "echo", R"({"text":"traced","token":"s3cr3t-value"})");
  server.Request(session, call);
  auto streamed = server.Post(
      HttpCall("3", "slow", R"({"tag":"t","ms":1})", R"({"progressToken":"tok"})"),
      HttpServer::Headers(session));
  ASSERT_TRUE(streamed);
  const auto traced = [&](const std::string& line) {
    return server.proc().WaitForErr(
        [&](const std::string& err) { return err.find("\n" + line) != std::string::npos; }, 10s);
  };
  EXPECT_TRUE(traced(R"(mcp <- {"jsonrpc":"2.0","id":"init","method":"initialize")"));
  EXPECT_TRUE(traced(R"(mcp -> {"jsonrpc":"2.0","id":"init","result":)"));
  // Masking writes the message anew, its members in order of their names.
  EXPECT_TRUE(traced(R"(mcp <- {"id":2,"jsonrpc":"2.0","method":"tools/call")"));
  EXPECT_TRUE(traced(R"(mcp -> {"jsonrpc":"2.0","id":2,"result":)"));
  EXPECT_TRUE(traced(R"(mcp -> {"jsonrpc":"2.0","id":3,"result":)")) << "a stream's answer";
  EXPECT_EQ(server.proc().Err().find("s3cr3t-value"), std::string::npos) << "the token was shown";
}

struct StatusCase {
  const char* what;
  std::string method = "POST";
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  httplib::Headers headers;   // replaces the session's usual headers when not empty
  std::string content_type = "application/json";
  bool with_session = true;
  int status;
  std::string header = "";    // a header the answer must carry ("Name: value")
};

TEST(McpHttpTest, RequestsTheTransportRefusesGetTheirStatus) {
  HttpServer server;
  const std::string session = server.Initialize();
  const std::string bearer = std::string("Bearer ") + kSecret;
  const httplib::Headers accept_both{{"Accept", "application/json, text/event-stream"}};
  const auto with = [&](httplib::Headers h) {
    h.emplace("Mcp-Session-Id", session);
    return h;
  };
  const StatusCase cases[] = {
      {.what = "well formed", .status = 200},
      {.what = "a notification", .body = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", .status = 202},
      {.what = "a response", .body = R"({"jsonrpc":"2.0","id":"x","result":{}})", .status = 202},
      {.what = "no bearer", .headers = with(accept_both), .status = 401, .header = "WWW-Authenticate: Bearer"},
      {.what = "a wrong bearer",
       .headers = with({{"Accept", "application/json, text/event-stream"}, {"Authorization", bearer + "x"}}),
       .status = 401, .header = "WWW-Authenticate: Bearer"},
      {.what = "a bearer cut short",
       .headers = with({{"Accept", "application/json, text/event-stream"}, {"Authorization", bearer.substr(0, bearer.size() - 1)}}),
       .status = 401},
      {.what = "another scheme",
       .headers = with({{"Accept", "application/json, text/event-stream"}, {"Authorization", std::string("Basic ") + kSecret}}),
       .status = 401},
      {.what = "the scheme in lower case",
       .headers = with({{"Accept", "application/json, text/event-stream"}, {"Authorization", std::string("bearer ") + kSecret}}),
       .status = 200},
      {.what = "a foreign Origin",
       .headers = with({{"Accept", "application/json, text/event-stream"}, {"Authorization", bearer}, {"Origin", "https://evil.example"}}),
       .status = 403},
      {.what = "a loopback Origin",
       .headers = with({{"Accept", "application/json, text/event-stream"}, {"Authorization", bearer}, {"Origin", "http://localhost:5173"}}),
       .status = 200},
      {.what = "a foreign Host",
       .headers = with({{"Accept", "application/json, text/event-stream"}, {"Authorization", bearer}, {"Host", "evil.example:80"}}),
       .status = 403},
      {.what = "no session", .with_session = false, .status = 400},
      {.what = "an unknown session",
       .headers = {{"Accept", "application/json, text/event-stream"}, {"Authorization", bearer}, {"Mcp-Session-Id", "0123456789abcdef0123456789abcdef"}},
       .status = 404},
      {.what = "Accept without event streams",
       .headers = with({{"Accept", "application/json"}, {"Authorization", bearer}}), .status = 406},
      {.what = "a body that is not JSON text", .content_type = "text/plain", .status = 415},
      {.what = "a body that does not parse", .body = R"({"jsonrpc":)", .status = 400},
      {.what = "a version not served",
       .headers = with({{"Accept", "application/json, text/event-stream"}, {"Authorization", bearer}, {"MCP-Protocol-Version", "1999-01-01"}}),
       .status = 400},
      {.what = "a version served",
       .headers = with({{"Accept", "application/json, text/event-stream"}, {"Authorization", bearer}, {"MCP-Protocol-Version", "2025-06-18"}}),
       .status = 200},
      {.what = "a body over 4 MiB", .body = std::string(5 << 20, ' '), .status = 413},
      {.what = "a batch outside 2025-03-26", .body = R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", .status = 400},
      {.what = "initialize in a session", .body = kHttpInit, .status = 400},
      {.what = "PUT", .method = "PUT", .status = 405, .header = "Allow: GET, POST, DELETE"},
      {.what = "GET without event streams",
       .method = "GET", .headers = with({{"Accept", "application/json"}, {"Authorization", bearer}}), .status = 406},
      {.what = "DELETE of an unknown session",
       .method = "DELETE",
       .headers = {{"Authorization", bearer}, {"Mcp-Session-Id", "0123456789abcdef0123456789abcdef"}},
       .status = 404},
  };
  for (const StatusCase& c : cases) {
    httplib::Headers headers = c.headers;
    if (headers.empty()) headers = HttpServer::Headers(c.with_session ? session : "");
    auto client = server.Client();
    httplib::Result r = c.method == "PUT"      ? client->Put("/mcp", headers, c.body, c.content_type)
                        : c.method == "GET"    ? client->Get("/mcp", headers)
                        : c.method == "DELETE" ? client->Delete("/mcp", headers)
                                               : client->Post("/mcp", headers, c.body, c.content_type);
    ASSERT_TRUE(r) << c.what << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    if (!c.header.empty()) {
      const size_t colon = c.header.find(": ");
      EXPECT_EQ(r->get_header_value(c.header.substr(0, colon).c_str()), c.header.substr(colon + 2))
          << c.what;
    }
  }
  // The session lived through all of it; the log has a line for each request, and never the
  // secret.
  EXPECT_EQ(server.Request(session, R"({"jsonrpc":"2.0","id":9,"method":"ping"})")["result"],
            json::Value::object());
  const std::string err = server.proc().Err();
  EXPECT_NE(err.find("http POST /mcp 401 session=" + session.substr(0, 8)), std::string::npos) << err;
  EXPECT_NE(err.find("http PUT /mcp 405"), std::string::npos) << err;
  EXPECT_EQ(err.find(kSecret), std::string::npos);
  EXPECT_EQ(err.find(session), std::string::npos);
}

TEST(McpHttpTest, HealthNeedsNoBearerAndThePluginNeverSeesIt) {
  HttpServer server;
  auto r = server.Client()->Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The secret's variable is not in the plugin's environment.
  const std::vector<pid_t> children = HttpChildrenOf(server.proc().pid());
  ASSERT_EQ(children.size(), 1u);
  std::ifstream environ("/proc/" + std::to_string(children[0]) + "/environ");
  std::stringstream env;
  env << environ.rdbuf();
  EXPECT_NE(env.str().find("PATH="), std::string::npos);
  EXPECT_EQ(env.str().find("MCP_HTTP_SECRET"), std::string::npos);
  EXPECT_EQ(env.str().find(kSecret), std::string::npos);
}

TEST(McpHttpTest, TheSessionStreamCarriesItsNotificationsAndDeleteEndsTheSession) {
  HttpServer server;
  const std::string a = server.Initialize();
  const std::string b = server.Initialize();
  ASSERT_NE(a, b);
  StreamReader stream(server, a);
  ASSERT_TRUE(testing::WaitUntil([&] { return stream.status() != 0; }));
  EXPECT_EQ(stream.status(), 200);
  {
    // One stream per session.
    auto second = server.Client()->Get("/mcp", HttpServer::Headers(a));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409);
  }
  // The change is the session's own news, on its stream.
  EXPECT_EQ(ResultText(server.Request(b, HttpCall("1", "grow"))), "grown");
  ASSERT_TRUE(testing::WaitUntil([&] {
    return stream.Text().find(R"(data: {"jsonrpc":"2.0","method":"notifications/tools/list_changed"})") !=
           std::string::npos;
  })) << stream.Text();

  // DELETE ends the session: its running call is cancelled and answered, its stream ends, and
  // it is unknown afterwards. The other session is untouched.
  std::thread call([&] {
    const json::Value answer = server.Request(a, HttpCall("2", "slow", R"({"tag":"del"})"));
    EXPECT_EQ(ResultText(answer), "cancelled: the client ended the session");
  });
  ASSERT_TRUE(server.proc().WaitForErr(
      [](const std::string& err) { return err.find("slow started del") != std::string::npos; }, 10s));
  auto del = server.Client()->Delete("/mcp", HttpServer::Headers(a));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  call.join();
  EXPECT_TRUE(testing::WaitUntil([&] { return stream.ended(); }));
  auto after = server.Post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", HttpServer::Headers(a));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
  EXPECT_EQ(server.Request(b, R"({"jsonrpc":"2.0","id":4,"method":"ping"})")["result"], json::Value::object());
}

TEST(McpHttpTest, SessionsAreBoundedInNumberAndIdleTime) {
  HttpServer server({"--bearer-env", "MCP_HTTP_SECRET", "--max-sessions", "2", "--session-idle", "0.5"});
  const std::string a = server.Initialize();
  const std::string b = server.Initialize();
  auto third = server.Post(kHttpInit, HttpServer::Headers());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  EXPECT_NE(third->body.find("2 sessions are open"), std::string::npos) << third->body;
  // Left alone, both end and make room (a request would keep a session alive: only initialize
  // is tried until then).
  std::vector<std::string> fresh;
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto r = server.Post(kHttpInit, HttpServer::Headers());
    if (r && r->status == 200) fresh.push_back(r->get_header_value("Mcp-Session-Id"));
    return fresh.size() == 2;
  }));
  for (const std::string& ended : {a, b}) {
    auto r = server.Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", HttpServer::Headers(ended));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
}

struct RefusedStart {
  const char* what;
  std::vector<std::string> argv;  // after plugin-host --no-config-file mcp
  int status;
  std::string says;
};

TEST(McpHttpTest, AStartThatCannotServeAsAskedIsRefused) {
  HttpServer busy({"--no-auth"});
  const std::string in_use = std::to_string(busy.port());
  const RefusedStart cases[] = {
      {"--no-auth off loopback", {"--http", "0.0.0.0:0", "--no-auth"}, 1,
       "--no-auth is refused on 0.0.0.0, which is not a loopback address"},
      {"a port in use", {"--http", "127.0.0.1:" + in_use, "--no-auth"}, 1,
       "cannot listen on 127.0.0.1:" + std::string(in_use) + ": the port is in use"},
      {"no bearer and no --no-auth", {"--http", "0"}, 2, "--http needs --bearer-env VARIABLE"},
      {"a bearer variable not set", {"--http", "0", "--bearer-env", "MCP_HTTP_UNSET_4711"}, 2,
       "MCP_HTTP_UNSET_4711 is not set or empty"},
      {"a bad address", {"--http", "localhost:http"}, 2, "--http: expected ADDR:PORT"},
      {"--no-auth without --http", {"--no-auth"}, 2, "--no-auth requires --http"},
  };
  for (const RefusedStart& c : cases) {
    std::vector<std::string> argv{BinaryPath("plugin-host"), "--no-config-file", "mcp"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    argv.insert(argv.end(), {"--", BinaryPath("tools-mcp-plugin")});
    const RunResult r = RunToEnd(argv, 10s);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    // Refused before the plugin starts: nothing of it on stderr.
    EXPECT_EQ(r.err.find("listening"), std::string::npos) << c.what;
  }
}

TEST(McpHttpTest, SigtermDrainsAnswersWhatRunsAndEndsCleanly) {
  HttpServer server;
  const std::string session = server.Initialize();
  std::thread call([&] {
    const json::Value answer = server.Request(session, HttpCall("1", "slow", R"({"tag":"term","ms":60000})"));
    EXPECT_EQ(ResultText(answer), "cancelled: plugin-host is shutting down");
  });
  ASSERT_TRUE(server.proc().WaitForErr(
      [](const std::string& err) { return err.find("slow started term") != std::string::npos; }, 10s));
  server.proc().Signal(SIGTERM);
  call.join();
  EXPECT_EQ(server.proc().Wait(30s), 0) << server.proc().Err();
}

// The body of a chunked HTTP response as far as it has come ("" before its headers end).
std::string DechunkedBody(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  at += 4;
  std::string body;
  while (at < response.size()) {
    const size_t line_end = response.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const size_t n = std::stoul(response.substr(at, line_end - at), nullptr, 16);
    if (n == 0) break;
    body.append(response, line_end + 2, n);
    at = line_end + 2 + n + 2;
  }
  return body;
}

// A connection to `server` that sends one POST of `session` and never reads its answer (a client
// that has stopped reading, with a small receive buffer); -1 when it could not be sent.
int SendUnreadPost(const HttpServer& server, const std::string& session, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int small = 4096;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
      "Content-Type: application/json\r\nAuthorization: Bearer " + std::string(kSecret) +
      "\r\nMcp-Session-Id: " + session + "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    sent += static_cast<size_t>(n);
  }
  return fd;
}

// Reads what has arrived on those of `fds` not yet `ended` into `got`, waiting at most
// `timeout_ms` for any: a connection's end, or `whole` saying what it got is complete, marks it
// ended.
void ReadArrived(const std::vector<int>& fds, std::vector<std::string>& got,
                 std::vector<bool>& ended, int timeout_ms,
                 bool (*whole)(const std::string&) = nullptr) {
  std::vector<pollfd> polled;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!ended[i]) polled.push_back({fds[i], POLLIN, 0});
  }
  if (polled.empty() || ::poll(polled.data(), polled.size(), timeout_ms) <= 0) return;
  for (const pollfd& p : polled) {
    if (p.revents == 0) continue;
    const size_t i = static_cast<size_t>(std::find(fds.begin(), fds.end(), p.fd) - fds.begin());
    char chunk[65536];
    const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
    if (n > 0) got[i].append(chunk, static_cast<size_t>(n));
    if (n <= 0 || (whole != nullptr && whole(got[i]))) ended[i] = true;
  }
}

// Whether every one of `fds` has answer bytes waiting to be read.
bool AllHaveBytesWaiting(const std::vector<int>& fds) {
  return std::all_of(fds.begin(), fds.end(), [](int fd) {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
  });
}

// Answers given as application/json count with what a session holds: two large ones left unread
// hold back the session's next call (answered as JSON too) before it reaches the plugin, while
// another session is served; and when the session ends, that waiting call is answered at once
// with why, and never sent.
TEST(McpHttpTest, UnreadJsonAnswersHoldBackTheSessionsCallsAndItsEndAnswersThemAtOnce) {
  // Traced, so that the session is ended only once the held call is known to have arrived.
  HttpServer server({"--bearer-env", "MCP_HTTP_SECRET"}, {"--trace"});
  const std::string stalled = server.Initialize();
  const std::string other = server.Initialize();
  // About 6 MiB an answer: two fit in what a session may hold, a third does not.
  const std::string big_args = R"({"text":")" + std::string(3 << 20, 'y') + R"("})";
  std::vector<int> fds;
  for (const char* id : {"1", "2"}) {
    const int fd = SendUnreadPost(server, stalled, HttpCall(id, "echo", big_args));
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return AllHaveBytesWaiting(fds); }, 60s));

  std::thread held([&] {
    const json::Value answer =
        server.Request(stalled, HttpCall("3", "slow", R"({"tag":"json-held","ms":1})"));
    EXPECT_EQ(ResultText(answer), "cancelled: the session has ended");
    const json::Value* result = json::FindExact(answer, "result");
    EXPECT_TRUE(result != nullptr && result->is_object()) << answer.dump();
    if (result != nullptr && result->is_object()) {
      EXPECT_EQ((*result)["isError"], true);
    }
  });
  ASSERT_TRUE(server.proc().WaitForErr(
      [](const std::string& err) {
        for (size_t at = err.find("json-held"); at != std::string::npos;
             at = err.find("json-held", at + 1)) {
          const size_t line = err.rfind('\n', at);
          if (err.compare(line == std::string::npos ? 0 : line + 1, 7, "mcp <- ") == 0) return true;
        }
        return false;
      },
      30s))
      << "the held call never arrived";
  // The other session is served meanwhile; the plugin never gets the held call.
  EXPECT_EQ(ResultText(server.Request(other, HttpCall("1", "slow", R"({"tag":"other","ms":1})"))),
            "slept");
  auto del = server.Client()->Delete("/mcp", HttpServer::Headers(stalled));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  held.join();
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(server.proc().Err().find("slow started json-held"), std::string::npos)
      << server.proc().Err();
  EXPECT_EQ(server.Request(other, R"({"jsonrpc":"2.0","id":2,"method":"ping"})")["result"],
            json::Value::object());
}

// One HTTP/1.1 response read from `fd` (head and Content-Length body); "" when the connection
// ended first or nothing came within 10 s.
std::string ReadOneResponse(int fd) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      const size_t length =
          at == std::string::npos || at > head_end ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= head_end + 4 + length) return got;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    got.append(chunk, static_cast<size_t>(n));
  }
  return "";
}

// A request refused before its body is read (a wrong bearer) leaves no trace on its keep-alive
// connection: the next request there is read from its own first byte and answered.
TEST(McpHttpTest, ARequestRefusedUnreadLeavesItsConnectionClean) {
  HttpServer server;
  const std::string session = server.Initialize();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto request = [&](const std::string& bearer, const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Accept: application/json, text/event-stream\r\n"
           "Content-Type: application/json\r\nAuthorization: Bearer " + bearer +
           "\r\nMcp-Session-Id: " + session + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string refused = request("wrong", R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_EQ(::write(fd, refused.data(), refused.size()), static_cast<ssize_t>(refused.size()));
  EXPECT_EQ(ReadOneResponse(fd).rfind("HTTP/1.1 401 ", 0), 0u);
  const std::string ping = request(kSecret, R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  ASSERT_EQ(::write(fd, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  const std::string answer = ReadOneResponse(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"jsonrpc":"2.0","id":2,"result":{}})"), std::string::npos) << answer;
  ::close(fd);
}

// More connections than the server has threads for and lets wait: those beyond are answered 503
// at once, saying why, and closed, instead of queueing without bound; the others are served as
// ever, and at the end every connection has its answer or its end, none hangs.
TEST(McpHttpTest, ConnectionsBeyondThoseThatMayWaitAreRefusedAtOnce) {
  // One session: 257 threads (one per session and 256 more), then 64 connections may wait.
  HttpServer server({"--bearer-env", "MCP_HTTP_SECRET", "--max-sessions", "1"});
  const std::string session = server.Initialize();
  constexpr int kConnections = 400;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = SendUnreadPost(
        server, session, HttpCall(std::to_string(i), "slow", R"({"tag":"flood","ms":60000})"));
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  std::vector<std::string> got(fds.size());
  std::vector<bool> ended(fds.size(), false);
  const auto read_some = [&](int timeout_ms) { ReadArrived(fds, got, ended, timeout_ms); };
  const auto refused = [&] {
    return std::count_if(got.begin(), got.end(), [](const std::string& g) {
      return g.rfind("HTTP/1.1 503 ", 0) == 0 &&
             g.find("more connections than threads to serve them") != std::string::npos;
    });
  };
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        read_some(50);
        return refused() > 0;
      },
      60s));
  // The end answers the calls that run or wait, and closes what was never taken up.
  server.proc().Signal(SIGTERM);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        read_some(50);
        return std::count(ended.begin(), ended.end(), false) == 0;
      },
      90s))
      << std::count(ended.begin(), ended.end(), false) << " connections still open";
  EXPECT_EQ(server.proc().Wait(30s), 0) << server.proc().Err();
  for (int fd : fds) ::close(fd);
  int answered = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string answer = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":)";
    const size_t at = got[i].find(answer);
    if (at == std::string::npos) continue;
    ++answered;
    EXPECT_EQ(got[i].find(answer, at + 1), std::string::npos) << "call " << i;
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused(), 0);
  EXPECT_LE(answered + refused(), kConnections);
  EXPECT_NE(server.proc().Err().find("http - - 503"), std::string::npos);
}

// A client that leaves the answers of its call streams unread: its session's next call waits
// (it is not sent to the plugin while the answers there, and those to come, fill what the session
// may hold) instead of being worked on to be dropped; another session is served meanwhile; once
// the client reads again, every call is answered, each once.
TEST(McpHttpTest, AClientThatStopsReadingHoldsBackItsOwnCallsOnly) {
  HttpServer server;
  const std::string stalled = server.Initialize();
  const std::string other = server.Initialize();
  // About 6 MiB an answer (the text, and again as structured content): two fit in what a session
  // may hold, a third does not.
  const std::string big(3 << 20, 'x');
  const std::string big_args = R"({"text":")" + big + R"("})";
  // The size of such an answer is known once one has come.
  json::Value first =
      server.Request(stalled, HttpCall("0", "echo", big_args, R"({"progressToken":0})"));
  ASSERT_EQ(first["result"]["structuredContent"]["text"].get<std::string>().size(), big.size());

  // Two answers of that size on streams never read, then a third call on one.
  std::vector<int> fds;
  const auto send_unread = [&](const std::string& body) {
    const int fd = SendUnreadPost(server, stalled, body);
    if (fd < 0) return false;
    fds.push_back(fd);
    return true;
  };
  ASSERT_TRUE(send_unread(HttpCall("1", "echo", big_args, R"({"progressToken":1})")));
  ASSERT_TRUE(send_unread(HttpCall("2", "echo", big_args, R"({"progressToken":2})")));
  // Both answers are being written (and wait for the client): the session holds them.
  ASSERT_TRUE(testing::WaitUntil([&] { return AllHaveBytesWaiting(fds); }, 60s));
  ASSERT_TRUE(send_unread(HttpCall("3", "slow", R"({"tag":"held-back","ms":1})",
                                    R"({"progressToken":3})")));

  // Another session is served while the third call waits: the plugin starts the other's call,
  // and has not been handed the third.
  json::Value served =
      server.Request(other, HttpCall("1", "slow", R"({"tag":"other","ms":1})"));
  EXPECT_EQ(ResultText(served), "slept");
  ASSERT_TRUE(server.proc().WaitForErr(
      [](const std::string& err) { return err.find("slow started other") != std::string::npos; },
      10s));
  EXPECT_EQ(server.proc().Err().find("slow started held-back"), std::string::npos)
      << server.proc().Err();

  // The client reads again: every stream ends, with its call's answer, once.
  const size_t calls = fds.size();
  std::vector<std::string> got(calls);
  std::vector<bool> ended(calls, false);
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  // Each stream ends with its last chunk, or with the connection.
  const auto last_chunk = [](const std::string& g) {
    return g.size() >= 5 && g.compare(g.size() - 5, 5, "0\r\n\r\n") == 0;
  };
  while (std::count(ended.begin(), ended.end(), false) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    ReadArrived(fds, got, ended, 200, last_chunk);
  }
  for (size_t i = 0; i < calls; ++i) {
    ::close(fds[i]);
    const std::string body = DechunkedBody(got[i]);
    const std::string answer =
        R"(data: {"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + R"(,"result":)";
    const size_t at = body.find(answer);
    EXPECT_TRUE(ended[i]) << "call " << i + 1 << " got " << got[i].size() << " bytes";
    ASSERT_NE(at, std::string::npos) << "call " << i + 1 << ": " << body.substr(0, 300);
    EXPECT_EQ(body.find(answer, at + 1), std::string::npos) << "call " << i + 1;
    EXPECT_NE(body.find(R"("isError":false)", at), std::string::npos) << "call " << i + 1;
  }
  EXPECT_NE(server.proc().Err().find("slow started held-back"), std::string::npos);
}

// Once the client has cancelled a call answered on a stream of its own, the stream carries
// nothing more about it, though the plugin goes on reporting progress and log lines as it
// lingers: it just ends.
TEST(McpHttpTest, ACancelledCallsStreamCarriesNothingMore) {
  HttpServer server;
  const std::string session = server.Initialize();
  const int fd = SendUnreadPost(
      server, session,
      HttpCall(R"("gone")", "slow", R"({"tag":"gone","linger":400,"report":true})",
               R"({"progressToken":"gone"})"));
  ASSERT_GE(fd, 0);
  const std::vector<int> fds{fd};
  std::vector<std::string> got(1);
  std::vector<bool> ended(1, false);
  // The plugin's first report: the heartbeat has given way to it, so nothing else about the call
  // is on its way when the cancellation is sent.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        ReadArrived(fds, got, ended, 50);
        return got[0].find(R"("message":"started")") != std::string::npos || ended[0];
      },
      10s))
      << got[0];
  ASSERT_FALSE(ended[0]) << got[0];
  const size_t before = got[0].size();
  auto cancelled = server.Post(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"gone","reason":"test"}})",
      HttpServer::Headers(session));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 202);
  ASSERT_TRUE(server.proc().WaitForErr(
      [](const std::string& err) { return err.find("slow lingered gone") != std::string::npos; },
      10s))
      << server.proc().Err();
  const auto last_chunk = [](const std::string& g) {
    return g.size() >= 5 && g.compare(g.size() - 5, 5, "0\r\n\r\n") == 0;
  };
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        ReadArrived(fds, got, ended, 50, last_chunk);
        return ended[0];
      },
      10s))
      << got[0];
  ::close(fd);
  EXPECT_EQ(got[0].find("data: ", before), std::string::npos) << got[0].substr(before);
  EXPECT_EQ(server.Request(session, R"({"jsonrpc":"2.0","id":2,"method":"ping"})")["result"],
            json::Value::object());
}
}  // namespace
}  // namespace ovrin::tools::e2e
