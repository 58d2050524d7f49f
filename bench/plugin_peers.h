// What the plugin benchmarks share: a cpp-httplib server on 127.0.0.1 standing in for the
// service, and the minimal host, which drives the real plotra-plugin binary over its standard input
// and output from one thread (it writes request frames and reads reply frames itself: no read
// loop handing replies to waiting callers, no decoding of large replies), so that the figures are
// the plugin's and not a test host's.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/json.h"

namespace ovrin::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovrin::json::Value;
using ovrin::testing::ChildProcess;

inline const std::string kBinary = std::string(OVRIN_BINARY_DIR) + "/plotra-plugin";
constexpr char kSmallPath[] = "/v1/agent/system/overview";
constexpr char kBigPath[] = "/v1/agent/quotas/current";
constexpr char kSmallAnswer[] = R"({"success":true,"data":{"project_id":7,"status":"outline_done"}})";

// About 4 MB: a page of episodes with Chinese text, numbers and nested lists, as a service might
// send for a long script version.
inline std::string BigAnswer() {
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

inline double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline double Percentile(std::vector<double> v, double p) {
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

inline bool Succeeded(const std::string& reply) {
  return reply.find(R"("kind":"RESPONSE","result":{"success":true)") != std::string::npos;
}
inline bool Refused(const std::string& reply) {
  return reply.find(R"("kind":"RESPONSE","result":{"success":false)") != std::string::npos;
}

}  // namespace ovrin::bench
