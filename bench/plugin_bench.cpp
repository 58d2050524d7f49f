// The plugin program end to end: the real plotra-plugin binary driven over its standard input and
// output, with a cpp-httplib server on 127.0.0.1 standing in for the service.
//
// The host side is deliberately minimal: one thread writes request frames and reads reply frames
// itself (no read loop handing replies to waiting callers, no decoding of large replies), so the
// figures are the plugin's and not a test host's.
//
// Figures:
//  - small tool call (host request to host reply), p50 and p99, beside a bare keep-alive request
//    to the same server on one reused libcurl handle; rounds are interleaved so that drift of the
//    machine affects both alike. Beside them, for the breakdown: the same tool run in this process
//    through the plugin object (no channel), and a call that the plugin refuses without a service
//    request (the channel alone);
//  - calls per second with 64 calls in flight;
//  - start-up: from spawning the process to the handshake request having arrived;
//  - idle resident memory after load (VmRSS);
//  - a 4 MB service answer shaped into a tool result: request written to reply read in full.
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/json.h"
#include "plotra/plugin.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovrin::json::Value;
using ovrin::testing::ChildProcess;

namespace {

const std::string kBinary = std::string(OVRIN_BINARY_DIR) + "/plotra-plugin";
constexpr char kSmallPath[] = "/v1/agent/system/overview";
constexpr char kBigPath[] = "/v1/agent/quotas/current";
constexpr char kSmallAnswer[] = R"({"success":true,"data":{"project_id":7,"status":"outline_done"}})";

// About 4 MB: a page of episodes with Chinese text, numbers and nested lists, as a service might
// send for a long script version.
std::string BigAnswer() {
  std::string content;
  for (int i = 0; i < 40; ++i) content += "主角在雨夜回到老宅，发现了尘封的信件。";
  std::string body = R"({"success":true,"data":{"episodes":[)";
  for (int i = 0; body.size() < 4 * 1024 * 1024; ++i) {
    if (i > 0) body += ',';
    body += R"({"episode_number":)" + std::to_string(i) + R"(,"title":"第)" + std::to_string(i) +
            R"(集","duration":2.5,"scenes":["雨夜","老宅","书房"],"content":")" + content +
            R"(","ok":true})";
  }
  body += "]}}";
  return body;
}

class StandIn {
 public:
  StandIn() : big_(BigAnswer()) {
    // Every keep-alive connection holds a worker for its lifetime: 64 calls in flight need at
    // least 64 workers, or the rest queue behind them.
    server_.new_task_queue = [] { return new httplib::ThreadPool(160); };
    // Without it the answer's header and body writes meet delayed ACKs: 40 ms per request.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000000);
    server_.set_keep_alive_timeout(30);
    server_.Get(kSmallPath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kSmallAnswer, "application/json");
    });
    server_.Get(kBigPath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(big_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~StandIn() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t big_size() const { return big_.size(); }

 private:
  std::string big_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One easy handle, configured once and performed again and again: the floor for one request.
class BareRequest {
 public:
  explicit BareRequest(const std::string& url) : url_(url) {
    for (const char* line : {"Content-Type: application/json", "X-Agent-Token: bench-token",
                             "X-Agent-Source: agent", "X-Request-ID: req-00000000",
                             "X-Agent-Operator: ovrin"}) {
      headers_ = curl_slist_append(headers_, line);
    }
    h_ = curl_easy_init();
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
  }
  ~BareRequest() {
    curl_easy_cleanup(h_);
    curl_slist_free_all(headers_);
  }
  bool Perform() {
    body_.clear();
    long status = 0;
    return curl_easy_perform(h_) == CURLE_OK &&
           curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }

 private:
  std::string url_;
  curl_slist* headers_ = nullptr;
  CURL* h_ = nullptr;
  std::string body_;
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The host side of one plugin process, driven from a single thread.
class RawHost {
 public:
  // Starts the plugin and answers its handshake; false when that fails.
  bool Start() {
    const auto t0 = Clock::now();
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{kBinary});
    auto hello = ReadFrame();
    startup_us_ = Micros(Clock::now() - t0);
    if (hello.empty()) return false;
    auto v = ovrin::json::Parse(hello);
    if (!v.ok()) return false;
    return Write(Value{{"jsonrpc", "2.0"},
                       {"id", (*v)["id"]},
                       {"kind", "RESPONSE"},
                       {"result", {{"protocol_version", 1},
                                   {"caps_granted", (*v)["params"]["caps_want"]}}}});
  }

  // lifecycle.load, answering the tool registration on the way.
  bool Load(const std::string& url) {
    if (!Write(Request("load", "lifecycle.load",
                       Value{{"config", {{"base_url", url}, {"token", "bench-token-0001"}}}}))) {
      return false;
    }
    for (;;) {
      auto v = ovrin::json::Parse(ReadFrame());
      if (!v.ok()) return false;
      if (v->value("method", "") == "tool.register") {
        Write(Value{{"jsonrpc", "2.0"}, {"id", (*v)["id"]}, {"kind", "RESPONSE"}, {"result", {}}});
      } else if (v->value("id", "") == "load") {
        return v->value("kind", "") == "RESPONSE";
      }
    }
  }

  bool SendCall(const std::string& id, const char* tool) {
    return Write(Request(id, "tool.execute", Value{{"name", tool}, {"args", Value::object()}}));
  }
  // The next frame the plugin writes, as bytes ("" when the stream ended).
  std::string ReadFrame() {
    unsigned char head[4];
    if (!ReadFull(reinterpret_cast<char*>(head), 4)) return {};
    const size_t n = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) |
                     size_t{head[3]};
    std::string body(n, '\0');
    if (!ReadFull(body.data(), n)) return {};
    return body;
  }
  // One call, written and its reply read; the reply's bytes.
  std::string Call(const char* tool) {
    if (!SendCall("c", tool)) return {};
    return ReadFrame();
  }

  double startup_us() const { return startup_us_; }
  long RssKiB() const {
    std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  // The memory only this process holds (private clean + dirty pages): resident memory without the
  // shared libraries' pages that every process using them shares.
  long PrivateKiB() const {
    std::ifstream rollup("/proc/" + std::to_string(child_->pid()) + "/smaps_rollup");
    std::string line;
    long total = 0;
    while (std::getline(rollup, line)) {
      if (line.rfind("Private_Clean:", 0) == 0) total += std::stol(line.substr(14));
      if (line.rfind("Private_Dirty:", 0) == 0) total += std::stol(line.substr(14));
    }
    return total;
  }

 private:
  static Value Request(const std::string& id, const char* method, Value params) {
    return Value{{"jsonrpc", "2.0"}, {"id", id},           {"kind", "REQUEST"},
                 {"method", method}, {"params", params}};
  }
  bool Write(const Value& envelope) {
    const std::string body = envelope.dump();
    std::string frame(4, '\0');
    frame[0] = static_cast<char>(body.size() >> 24);
    frame[1] = static_cast<char>(body.size() >> 16);
    frame[2] = static_cast<char>(body.size() >> 8);
    frame[3] = static_cast<char>(body.size());
    frame += body;
    return child_->stream()->Write(frame.data(), frame.size()).ok();
  }
  bool ReadFull(char* buf, size_t n) {
    while (n > 0) {
      auto got = child_->stream()->Read(buf, n);
      if (!got.ok()) return false;
      buf += *got;
      n -= *got;
    }
    return true;
  }

  std::unique_ptr<ChildProcess> child_;
  double startup_us_ = 0;
};

bool Succeeded(const std::string& reply) {
  return reply.find(R"("kind":"RESPONSE","result":{"success":true)") != std::string::npos;
}
bool Refused(const std::string& reply) {
  return reply.find(R"("kind":"RESPONSE","result":{"success":false)") != std::string::npos;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  StandIn server;

  // ---- Start-up -------------------------------------------------------------------------------
  std::vector<double> startups;
  for (int i = 0; i < 20; ++i) {
    RawHost h;
    if (!h.Start()) {
      std::fprintf(stderr, "plugin did not start\n");
      return 1;
    }
    startups.push_back(h.startup_us());
  }

  RawHost plugin;
  if (!plugin.Start() || !plugin.Load(server.url())) {
    std::fprintf(stderr, "plugin did not load\n");
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  const long rss_after_load = plugin.RssKiB();
  const long private_after_load = plugin.PrivateKiB();

  // The same tool run in this process, straight through the plugin object: dispatch, client and
  // answer shaping without the host channel.
  auto local = ovrin::plotra::NewPlotraPlugin();
  (void)local->OnLoad(
      ovrin::Context::Background(),
      Value{{"base_url", server.url()}, {"token", "bench-token-0001"}}.get<ovrin::json::Object>());
  auto run_local = [&](const char* tool) {
    auto out = local->Execute(ovrin::Context::Background(), tool, {});
    return out.result && out.result->Success;
  };

  // ---- Small calls beside bare requests ------------------------------------------------------
  BareRequest bare(server.url() + kSmallPath);
  constexpr int kRounds = 5;
  constexpr int kPerRound = 1000;
  for (int i = 0; i < 200; ++i) {
    if (!bare.Perform() || !Succeeded(plugin.Call("plotra_system_overview")) ||
        !run_local("plotra_system_overview")) {
      std::fprintf(stderr, "warm-up failed\n");
      return 1;
    }
  }
  std::vector<double> bare_us, call_us, local_us, refused_us;
  auto timed = [](std::vector<double>& into, auto&& fn) {
    const auto t0 = Clock::now();
    const bool ok = fn();
    into.push_back(Micros(Clock::now() - t0));
    return ok;
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      if (!timed(bare_us, [&] { return bare.Perform(); })) return 1;
    }
    for (int i = 0; i < kPerRound; ++i) {
      if (!timed(call_us, [&] { return Succeeded(plugin.Call("plotra_system_overview")); })) {
        return 1;
      }
    }
    for (int i = 0; i < kPerRound; ++i) {
      if (!timed(local_us, [&] { return run_local("plotra_system_overview"); })) return 1;
    }
    // set-token without a token: refused at once, no service request behind it.
    for (int i = 0; i < kPerRound; ++i) {
      if (!timed(refused_us, [&] { return Refused(plugin.Call("plotra_set_token")); })) return 1;
    }
  }
  const long rss_after_calls = plugin.RssKiB();

  // ---- 64 in flight ---------------------------------------------------------------------------
  // One thread keeps 64 calls outstanding: a new call goes out for every reply that comes back.
  constexpr int kInFlight = 64;
  constexpr int kTotal = 20000;
  int sent = 0, done = 0, failed = 0;
  const auto p0 = Clock::now();
  for (; sent < kInFlight; ++sent) plugin.SendCall("p" + std::to_string(sent), "plotra_system_overview");
  while (done < kTotal) {
    const std::string reply = plugin.ReadFrame();
    if (reply.empty()) return 1;
    ++done;
    if (!Succeeded(reply)) ++failed;
    if (sent < kTotal) {
      plugin.SendCall("p" + std::to_string(sent), "plotra_system_overview");
      ++sent;
    }
  }
  const double parallel_s = std::chrono::duration<double>(Clock::now() - p0).count();
  const long rss_after_burst = plugin.RssKiB();

  // ---- A 4 MB answer ---------------------------------------------------------------------------
  BareRequest bare_big(server.url() + kBigPath);
  std::vector<double> big_us, bare_big_us, local_big_us;
  size_t reply_bytes = 0;
  for (int i = 0; i < 12; ++i) {
    if (!timed(bare_big_us, [&] { return bare_big.Perform(); })) return 1;
    std::string reply;
    if (!timed(big_us, [&] {
          reply = plugin.Call("plotra_current_quotas");
          return Succeeded(reply);
        })) {
      std::fprintf(stderr, "4 MB call failed\n");
      return 1;
    }
    reply_bytes = reply.size();
    if (!timed(local_big_us, [&] { return run_local("plotra_current_quotas"); })) return 1;
  }

  const double bare_p50 = Percentile(bare_us, 0.5);
  const double call_p50 = Percentile(call_us, 0.5);
  std::printf("plotra-plugin end to end (%d calls per kind, %d rounds interleaved)\n",
              kRounds * kPerRound, kRounds);
  std::printf("  bare keep-alive request     p50 %8.1f us   p99 %8.1f us\n", bare_p50,
              Percentile(bare_us, 0.99));
  std::printf("  small tool call             p50 %8.1f us   p99 %8.1f us   (%.2fx bare p50; "
              "target <= 1.5x)\n",
              call_p50, Percentile(call_us, 0.99), call_p50 / bare_p50);
  std::printf("    same tool in-process      p50 %8.1f us   p99 %8.1f us   (%.2fx bare: dispatch, "
              "client and shaping without the channel)\n",
              Percentile(local_us, 0.5), Percentile(local_us, 0.99),
              Percentile(local_us, 0.5) / bare_p50);
  std::printf("    refused call, no service  p50 %8.1f us   p99 %8.1f us   (the channel and the SDK "
              "alone)\n",
              Percentile(refused_us, 0.5), Percentile(refused_us, 0.99));
  std::printf("  64 in flight                %8.0f calls/s (%d calls, %d failed)\n",
              kTotal / parallel_s, kTotal, failed);
  std::printf("  start-up to handshake       p50 %8.2f ms   max %7.2f ms   (target < 10 ms)\n",
              Percentile(startups, 0.5) / 1000, Percentile(startups, 1.0) / 1000);
  std::printf("  idle RSS after load         %8.2f MiB  (target < 8 MiB); after %d calls %.2f MiB, "
              "after the burst %.2f MiB\n",
              rss_after_load / 1024.0, 2 * kRounds * kPerRound + 200, rss_after_calls / 1024.0,
              rss_after_burst / 1024.0);
  std::printf("    of which private to the process after load: %.2f MiB (the rest are shared "
              "library pages)\n",
              private_after_load / 1024.0);
  std::printf("  4 MB answer (%zu bytes)     call p50 %7.1f ms   max %7.1f ms   (target < 100 ms); "
              "reply %zu bytes\n",
              server.big_size(), Percentile(big_us, 0.5) / 1000, Percentile(big_us, 1.0) / 1000,
              reply_bytes);
  std::printf("    bare fetch p50 %.1f ms; in-process Execute p50 %.1f ms (fetch, decode, shape)\n",
              Percentile(bare_big_us, 0.5) / 1000, Percentile(local_big_us, 0.5) / 1000);
  return 0;
}
