// MCP over HTTP end to end: `plugin-host mcp --http` in front of plotra-plugin, beside the stdio
// bridge (`plugin-host mcp`) in front of another plotra-plugin, both against one cpp-httplib
// stand-in service on 127.0.0.1.
//
// Figures:
//  - a small call, request sent to answer read: p50 and p99 over HTTP (one keep-alive
//    connection, JSON answers) and over the stdio bridge, in short runs of each in turn so that
//    drift of the machine affects both alike; the ratio of the p50s (target <= 1.5x). Both
//    clients are as thin as a client can be (a line written to a pipe; a request written to a
//    socket and its answer read by Content-Length); the figure with cpp-httplib's client is
//    printed beside, for what a heavier client adds;
//  - calls per second with 64 in flight from 8 sessions, each call on a keep-alive connection of
//    its own thread (target >= 3,000/s);
//  - plugin-host's resident set once started, with 64 sessions open, and with each of them also
//    holding its event stream open (target <= 30 MB);
//  - a client that stops reading: 1,000 calls that asked for progress (so each is answered on an
//    event stream) sent on connections it never reads, while another session calls on: the
//    highest resident set seen (target < 100 MB) and the other session's calls meanwhile; with
//    small answers, and with the stand-in's 4 MB answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_peers.h"

using namespace ovrin::bench;

namespace {

constexpr char kToken[] = "bench-token-0001";
constexpr char kSecret[] = "bench-http-secret-0001";
constexpr char kTool[] = "plotra_system_overview";

// plugin-host as built here, or the one PLUGIN_HOST names (to compare two builds in turn).
std::string HostBinary() {
  const char* other = std::getenv("PLUGIN_HOST");
  if (other != nullptr && *other != '\0') return other;
  return std::string(OVRIN_BINARY_DIR) + "/plugin-host";
}

std::vector<std::string> HostArgs(const std::string& url) {
  return {HostBinary(), "--no-config-file", "--quiet",
          "--config", "base_url=" + url, "--config", std::string("token=") + kToken, "mcp"};
}

// plugin-host's resident set in MiB.
double RssMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return -1;
}

std::string CallBody(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + kTool + R"(","arguments":{}}})";
}

bool Answered(const std::string& body) {
  return body.find(R"("isError":false)") != std::string::npos;
}

// plugin-host mcp over standard input and output, spoken to in JSON-RPC lines.
class StdioBridge {
 public:
  bool Start(const std::string& url) {
    auto argv = HostArgs(url);
    argv.insert(argv.end(), {"--", Binary()});
    child_ = std::make_unique<ChildProcess>(argv);
    if (!Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})")) {
      return false;
    }
    if (ReadLine().find(R"("result":{"protocolVersion")") == std::string::npos) return false;
    return Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  std::string Call() {
    if (!Send(CallBody(1))) return {};
    return ReadLine();
  }

 private:
  bool Send(std::string line) {
    line += '\n';
    return child_->stream()->Write(line.data(), line.size()).ok();
  }
  std::string ReadLine() {
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      auto got = child_->stream()->Read(chunk, sizeof chunk);
      if (!got.ok()) return {};
      buffer_.append(chunk, *got);
    }
  }

  std::unique_ptr<ChildProcess> child_;
  std::string buffer_;
};

// plugin-host mcp --http 127.0.0.1:0 in front of plotra-plugin.
class HttpHost {
 public:
  bool Start(const std::string& url) {
    auto argv = HostArgs(url);
    argv.insert(argv.end(), {"--http", "127.0.0.1:0", "--bearer-env", "BENCH_MCP_SECRET", "--",
                             Binary()});
    child_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{
                                                      {"BENCH_MCP_SECRET", kSecret}});
    const std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)/mcp");
    for (int i = 0; i < 2000; ++i) {
      std::smatch m;
      const std::string err = child_->Stderr();
      if (std::regex_search(err, m, listening)) {
        port_ = std::stoi(m[1]);
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = -1;
};

// One client connection of a session: keep-alive, JSON answers.
class HttpSession {
 public:
  explicit HttpSession(int port) : client_("127.0.0.1", port) {
    client_.set_keep_alive(true);
    client_.set_tcp_nodelay(true);
    client_.set_read_timeout(60s);
  }
  // Opens a new session; false when it failed.
  bool Initialize() {
    auto r = client_.Post(
        "/mcp", Headers(),
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
        "application/json");
    if (!r || r->status != 200) return false;
    id_ = r->get_header_value("Mcp-Session-Id");
    auto done = client_.Post("/mcp", Headers(),
                             R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                             "application/json");
    return done && done->status == 202;
  }
  // Another connection of an open session.
  void Join(const std::string& id) { id_ = id; }
  const std::string& id() const { return id_; }

  std::string Call(int id) {
    auto r = client_.Post("/mcp", Headers(), CallBody(id), "application/json");
    return r && r->status == 200 ? r->body : std::string();
  }

 private:
  httplib::Headers Headers() const {
    httplib::Headers h{{"Accept", "application/json, text/event-stream"},
                       {"Authorization", std::string("Bearer ") + kSecret},
                       {"MCP-Protocol-Version", "2025-11-25"}};
    if (!id_.empty()) h.emplace("Mcp-Session-Id", id_);
    return h;
  }

  httplib::Client client_;
  std::string id_;
};

// A connection to `port` on 127.0.0.1 with one socket option set before it connects; -1 when it
// failed.
int ConnectLoopback(int port, int level, int option, int value) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  (void)::setsockopt(fd, level, option, &value, sizeof value);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection that sends one request and never reads: a client that stopped reading.
int SendUnread(int port, const std::string& request) {
  // A small receive buffer, as a client would have that has stopped reading for a while.
  const int fd = ConnectLoopback(port, SOL_SOCKET, SO_RCVBUF, 4096);
  if (fd < 0) return -1;
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string RawRequest(const std::string& method, const std::string& session,
                       const std::string& body) {
  std::string r = method + " /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Accept: application/json, text/event-stream\r\n"
                  "Content-Type: application/json\r\n"
                  "Authorization: Bearer " + std::string(kSecret) + "\r\n"
                  "Mcp-Session-Id: " + session + "\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return r + body;
}


// One keep-alive connection spoken to in raw HTTP/1.1: the least a client can add to a call, so
// that the latency figure is plugin-host's and not also cpp-httplib's client (which, for one,
// matches every status line with std::regex).
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(ConnectLoopback(port, IPPROTO_TCP, TCP_NODELAY, 1)) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The body of the answer to `request` (a whole request, RawRequest); empty when it failed or
  // was not a 200.
  std::string Call(const std::string& request) {
    if (fd_ < 0 || ::write(fd_, request.data(), request.size()) !=
                       static_cast<ssize_t>(request.size())) {
      return {};
    }
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return {};
    }
    const std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    size_t length = 0;
    for (size_t at = 0; at < head.size();) {
      size_t eol = head.find("\r\n", at);
      if (eol == std::string::npos) eol = head.size();
      const std::string line = head.substr(at, eol - at);
      if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
        length = std::stoul(line.substr(15));
      }
      at = eol + 2;
    }
    while (buffer_.size() < length) {
      if (!Fill()) return {};
    }
    std::string body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return head.rfind("HTTP/1.1 200 ", 0) == 0 ? body : std::string();
  }

 private:
  bool Fill() {
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};


// 1,000 calls of `tool` that asked for progress, sent by one session on connections it never
// reads, while another session calls on; false when plugin-host did not start.
bool Stall(const StandIn& server, const char* tool, const char* what) {
  HttpHost fresh;
  if (!fresh.Start(server.url())) return false;
  HttpSession stalled(fresh.port()), healthy(fresh.port());
  if (!stalled.Initialize() || !healthy.Initialize()) return false;
  std::atomic<bool> done{false};
  std::atomic<double> peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      const double rss = RssMiB(fresh.pid());
      if (rss > peak.load()) peak.store(rss);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<int> unread;
  const auto s0 = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                             R"(,"method":"tools/call","params":{"name":")" + tool +
                             R"(","arguments":{},"_meta":{"progressToken":)" +
                             std::to_string(i) + "}}}";
    const int fd = SendUnread(fresh.port(), RawRequest("POST", stalled.id(), body));
    if (fd >= 0) unread.push_back(fd);
  }
  // The other session meanwhile: small calls on its keep-alive connection, for as long as the
  // stalled streams take to be cut (a write waits 10 s for its client).
  std::vector<double> during_us;
  int during_failed = 0;
  while (Clock::now() - s0 < 25s) {
    const auto c0 = Clock::now();
    if (!Answered(healthy.Call(1))) ++during_failed;
    during_us.push_back(Micros(Clock::now() - c0));
  }
  done.store(true);
  sampler.join();
  const double after = RssMiB(fresh.pid());
  for (int fd : unread) ::close(fd);
  std::printf("  a client that does not read, 1,000 calls with %s: %zu sent; resident set at most "
              "%6.1f MiB (target < 100), %6.1f MiB after 25 s\n",
              what, unread.size(), peak.load(), after);
  std::printf("    another session meanwhile %zu calls, %d failed, p50 %8.1f us, p99 %8.1f us\n",
              during_us.size(), during_failed, Percentile(during_us, 0.5),
              Percentile(during_us, 0.99));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure as soon as it is known, also into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  StandIn server;
  // `bench_mcp_http stall [small|large]`: only the clients that stop reading (the figures that
  // take longest to look into), with both answer sizes or one.
  const bool stall_only = argc > 1 && std::string(argv[1]) == "stall";
  if (stall_only) {
    const std::string which = argc > 2 ? argv[2] : "";
    for (const auto& [tool, what] : {std::pair{"plotra_system_overview", "small answers"},
                                     std::pair{"plotra_current_quotas", "4 MB answers"}}) {
      const bool small = std::string(what) == "small answers";
      if (which == (small ? "large" : "small")) continue;
      if (!Stall(server, tool, what)) return 1;
    }
    return 0;
  }

  // ---- Latency: HTTP beside stdio ----
  StdioBridge stdio;
  HttpHost http;
  if (!stdio.Start(server.url()) || !http.Start(server.url())) {
    std::fprintf(stderr, "plugin-host did not start\n");
    return 1;
  }
  HttpSession one(http.port());
  if (!one.Initialize()) {
    std::fprintf(stderr, "initialize over HTTP failed\n");
    return 1;
  }
  RawConnection raw(http.port());
  const std::string raw_request = RawRequest("POST", one.id(), CallBody(1));
  for (int i = 0; i < 300; ++i) {
    if (!Answered(stdio.Call()) || !Answered(one.Call(1)) || !Answered(raw.Call(raw_request))) {
      std::fprintf(stderr, "warm-up failed\n");
      return 1;
    }
  }
  constexpr int kRuns = 50;
  constexpr int kPerRun = 100;
  std::vector<double> stdio_us, http_us, raw_us;
  for (int run = 0; run < kRuns; ++run) {
    for (int i = 0; i < kPerRun; ++i) {
      const auto t0 = Clock::now();
      if (!Answered(stdio.Call())) return 1;
      stdio_us.push_back(Micros(Clock::now() - t0));
    }
    for (int i = 0; i < kPerRun; ++i) {
      const auto t0 = Clock::now();
      if (!Answered(one.Call(i))) return 1;
      http_us.push_back(Micros(Clock::now() - t0));
    }
    for (int i = 0; i < kPerRun; ++i) {
      const auto t0 = Clock::now();
      if (!Answered(raw.Call(raw_request))) return 1;
      raw_us.push_back(Micros(Clock::now() - t0));
    }
  }

  // ---- Throughput: 64 in flight from 8 sessions ----
  constexpr int kSessions = 8;
  constexpr int kInFlight = 64;
  constexpr int kTotal = 20000;
  std::vector<std::string> ids;
  for (int s = 0; s < kSessions; ++s) {
    HttpSession opener(http.port());
    if (!opener.Initialize()) return 1;
    ids.push_back(opener.id());
  }
  std::atomic<int> next{0}, failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> callers;
  for (int t = 0; t < kInFlight; ++t) {
    callers.emplace_back([&, t] {
      HttpSession c(http.port());
      c.Join(ids[t % kSessions]);
      for (int n = next++; n < kTotal; n = next++) {
        if (!Answered(c.Call(n))) ++failed;
      }
    });
  }
  for (auto& c : callers) c.join();
  const double rate = kTotal / std::chrono::duration<double>(Clock::now() - t0).count();

  const double stdio_p50 = Percentile(stdio_us, 0.5);
  const double http_p50 = Percentile(http_us, 0.5);
  std::printf("plugin-host mcp --http -- plotra-plugin (%d calls of each kind, in runs of %d in turn)\n",
              kRuns * kPerRun, kPerRun);
  std::printf("  over the stdio bridge       p50 %8.1f us   p99 %8.1f us\n", stdio_p50,
              Percentile(stdio_us, 0.99));
  const double raw_p50 = Percentile(raw_us, 0.5);
  std::printf("  over HTTP (keep-alive)      p50 %8.1f us   p99 %8.1f us   (%.2fx the stdio p50; "
              "target <= 1.5x)\n",
              raw_p50, Percentile(raw_us, 0.99), raw_p50 / stdio_p50);
  std::printf("    with cpp-httplib's client p50 %8.1f us   p99 %8.1f us   (%.2fx)\n", http_p50,
              Percentile(http_us, 0.99), http_p50 / stdio_p50);
  std::printf("  64 in flight, 8 sessions    %8.0f calls/s (%d calls, %d failed; target >= 3000)\n",
              rate, kTotal, failed.load());

  // ---- Resident set with 64 idle sessions ----
  {
    HttpHost fresh;
    if (!fresh.Start(server.url())) return 1;
    std::this_thread::sleep_for(500ms);
    const double started = RssMiB(fresh.pid());
    std::vector<std::string> open;
    for (int s = 0; s < 64; ++s) {
      HttpSession opener(fresh.port());
      if (!opener.Initialize()) return 1;
      open.push_back(opener.id());
    }
    std::this_thread::sleep_for(500ms);
    const double sessions = RssMiB(fresh.pid());
    std::vector<int> streams;
    for (const auto& id : open) streams.push_back(SendUnread(fresh.port(), RawRequest("GET", id, "")));
    std::this_thread::sleep_for(1s);
    const double with_streams = RssMiB(fresh.pid());
    for (int fd : streams) ::close(fd);
    std::printf("  resident set                %6.1f MiB started, %6.1f MiB with 64 sessions, "
                "%6.1f MiB with their 64 streams open (target <= 30)\n",
                started, sessions, with_streams);
  }

  // ---- A client that stops reading, 1,000 calls pending ----
  for (const auto& [tool, what] : {std::pair{"plotra_system_overview", "small answers"},
                                   std::pair{"plotra_current_quotas", "4 MB answers"}}) {
    if (!Stall(server, tool, what)) return 1;
  }
  return 0;
}
