// What the plugin benchmarks share: a cpp-httplib server on 127.0.0.1 standing in for the
// service, and the minimal host, which drives the real plotra-plugin binary over its standard input
// and output from one thread (it writes request frames and reads reply frames itself: no read
// loop handing replies to waiting callers, no decoding of large replies), so that the figures are
// the plugin's and not a test host's.
//
// PLOTRA_PLUGIN names another plugin binary (to hold the figures of an older build beside these),
// PLOTRA_PRELOAD a library to preload into it and PLOTRA_ENV NAME=VALUE pairs for its environment.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "loopback_listen.h"
#include "common/json.h"
#include "pluginbus/framing.h"

namespace ovrin::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovrin::json::Value;
using ovrin::testing::ChildProcess;

// CPU time process `pid` has used so far (user and system), in milliseconds.
inline double ProcessCpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return 1000.0 * static_cast<double>(utime + stime) / ticks;
}

inline std::string Binary() {
  const char* other = std::getenv("PLOTRA_PLUGIN");
  if (other != nullptr && *other != '\0') return other;
  return std::string(OVRIN_BINARY_DIR) + "/plotra-plugin";
}
// LD_PRELOAD from PLOTRA_PRELOAD, and the NAME=VALUE pairs of PLOTRA_ENV (space-separated), for
// the plugin process only.
inline std::map<std::string, std::string> ChildEnv() {
  std::map<std::string, std::string> env;
  const char* preload = std::getenv("PLOTRA_PRELOAD");
  if (preload != nullptr && *preload != '\0') env["LD_PRELOAD"] = preload;
  const char* pairs = std::getenv("PLOTRA_ENV");
  std::string rest = pairs != nullptr ? pairs : "";
  while (!rest.empty()) {
    const size_t sp = rest.find(' ');
    const std::string pair = rest.substr(0, sp);
    rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && eq > 0) env[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return env;
}

inline std::string EnvText() {
  std::string text;
  for (const auto& [k, v] : ChildEnv()) text += " " + k + "=" + v;
  return text;
}
constexpr char kSmallPath[] = "/v1/agent/system/overview";
constexpr char kBigPath[] = "/v1/agent/quotas/current";
constexpr char kHugePath[] = "/v1/agent/generation/active";    // announces 1 GiB
constexpr char kEndlessPath[] = "/v1/agent/projects/1/status";  // chunked, never ends
constexpr char kDeepPath[] = "/v1/agent/projects/1/pipeline/status";  // 20 KB, 9,990 deep
constexpr char kSmallAnswer[] = R"({"success":true,"data":{"project_id":7,"status":"outline_done"}})";

// Episode number `e` of a long script version: five scenes of eight lines of Chinese text, with
// numbers and lists (46 objects).
inline std::string ScriptEpisode(int e) {
  const std::string line = "主角在雨夜回到老宅，发现了尘封的信件，她停顿了一下。";
  std::string episode = R"({"episode_number":)" + std::to_string(e) + R"(,"title":"第)" +
                        std::to_string(e) + R"(集","duration":2.5,"scenes":[)";
  for (int sc = 0; sc < 5; ++sc) {
    if (sc > 0) episode += ',';
    episode += R"({"scene":)" + std::to_string(sc) + R"(,"place":["雨夜","老宅"],"lines":[)";
    for (int l = 0; l < 8; ++l) {
      if (l > 0) episode += ',';
      episode +=
          R"({"index":)" + std::to_string(l) + R"(,"role":"林晚","text":")" + line + R"("})";
    }
    episode += "]}";
  }
  episode += "]}";
  return episode;
}

// The head of a script version's answer, up to its list of episodes.
inline constexpr char kScriptAnswerHead[] =
    R"({"success":true,"data":{"version_number":3,"episodes":[)";

// About 4 MB like a long script version: about 40,000 nested objects.
inline std::string BigAnswer() {
  std::string body = kScriptAnswerHead;
  for (int e = 0; body.size() < 4 * 1024 * 1024; ++e) {
    if (e > 0) body += ',';
    body += ScriptEpisode(e);
  }
  body += "]}}";
  return body;
}

// A cpp-httplib server that its owner has set up, served on 127.0.0.1 (an ephemeral port) from its
// own thread while this object lives.
class LoopbackServing {
 public:
  // Returns once the server accepts connections.
  explicit LoopbackServing(httplib::Server& server) : server_(server) {
    port_ = ovrin::testing::BindLoopback(server_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServing() {
    server_.stop();
    thread_.join();
  }
  LoopbackServing(const LoopbackServing&) = delete;
  LoopbackServing& operator=(const LoopbackServing&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server& server_;
  int port_ = -1;
  std::thread thread_;
};

// The next frame on `stream`, as bytes ("" when the stream ended): a header and a body, no
// decoding, so that a host's own costs stay out of the figures.
inline std::string ReadFrameBytes(ovrin::ByteStream& stream) {
  const auto read_full = [&stream](char* buf, size_t n) {
    while (n > 0) {
      auto got = stream.Read(buf, n);
      if (!got.ok()) return false;
      buf += *got;
      n -= *got;
    }
    return true;
  };
  char head[ovrin::pluginbus::kFrameHeaderBytes];
  if (!read_full(head, sizeof head)) return {};
  const uint32_t n = ovrin::pluginbus::DecodeFrameHeader(head);
  if (!ovrin::pluginbus::FrameLengthAllowed(n)) return {};
  std::string body(n, '\0');
  if (!read_full(body.data(), n)) return {};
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
    server_.Get(kHugePath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          size_t{1} << 30, "application/json",
          [](size_t offset, size_t length, httplib::DataSink& sink) {
            static const std::string block(64 * 1024, ' ');
            if (offset == 0) return sink.write("{\"data\":\"", 9);
            return sink.write(block.data(), std::min(length, block.size()));
          });
    });
    server_.Get(kDeepPath, [](const httplib::Request&, httplib::Response& res) {
      // Its indented output would be about 200 MB: the reply must fail as oversize unbuilt.
      std::string data(9990, '[');
      data += '1';
      data.append(9990, ']');
      res.set_content(R"({"success":true,"data":)" + data + "}", "application/json");
    });
    server_.Get(kEndlessPath, [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/json", [](size_t offset, httplib::DataSink& sink) {
            static const std::string block(64 * 1024, 'x');
            if (offset == 0) return sink.write("{\"data\":\"", 9);
            return sink.write(block.data(), block.size());
          });
    });
    serving_.emplace(server_);
  }
  std::string url() const { return serving_->url(); }
  size_t big_size() const { return big_.size(); }
  const std::string& big() const { return big_; }

 private:
  std::string big_;
  httplib::Server server_;
  std::optional<LoopbackServing> serving_;  // stops before the server goes
};

inline double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The host side of one plugin process (the plugin at `binary`, PLOTRA_PLUGIN's or this build's by
// default), driven from one thread at a time: Start, Load and the calls write and read from the
// caller's thread. A benchmark that reads replies on a thread of its own calls only Write (and
// CloseInput) from others.
class RawHost {
 public:
  explicit RawHost(std::string binary = Binary()) : binary_(std::move(binary)) {}

  // Starts the plugin and answers its handshake; false when that fails.
  bool Start() {
    const auto t0 = Clock::now();
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary_}, ChildEnv());
    auto hello = ReadFrame();
    startup_us_ = Micros(Clock::now() - t0);
    if (hello.empty()) return false;
    auto v = ovrin::json::Parse(hello);
    if (!v.ok()) return false;
    return WriteEnvelope(Value{{"jsonrpc", "2.0"},
                       {"id", (*v)["id"]},
                       {"kind", "RESPONSE"},
                       {"result", {{"protocol_version", 1},
                                   {"caps_granted", (*v)["params"]["caps_want"]}}}});
  }

  // lifecycle.load, answering the tool registration on the way.
  bool Load(const std::string& url) {
    if (!WriteEnvelope(Request("load", pluginbus::kMethodLifecycleLoad,
                       Value{{"config", {{"base_url", url}, {"token", "bench-token-0001"}}}}))) {
      return false;
    }
    for (;;) {
      auto v = ovrin::json::Parse(ReadFrame());
      if (!v.ok()) return false;
      if (v->value("method", "") == pluginbus::kMethodToolRegister) {
        WriteEnvelope(Value{{"jsonrpc", "2.0"}, {"id", (*v)["id"]}, {"kind", "RESPONSE"}, {"result", {}}});
      } else if (v->value("id", "") == "load") {
        return v->value("kind", "") == "RESPONSE";
      }
    }
  }

  bool SendCall(const std::string& id, const char* tool, Value args = Value::object()) {
    return WriteEnvelope(Request(id, pluginbus::kMethodToolExecute,
                         Value{{"name", tool}, {"args", std::move(args)}}));
  }
  // The next frame the plugin writes, as bytes ("" when the stream ended).
  std::string ReadFrame() { return ReadFrameBytes(*child_->stream()); }
  // One call, written and its reply read; the reply's bytes.
  std::string Call(const char* tool) {
    if (!SendCall("c", tool)) return {};
    return ReadFrame();
  }

  // Frames as they are (prepared text, one or many): true when all of it was written.
  bool Write(const std::string& frames) {
    return child_->stream()->Write(frames.data(), frames.size()).ok();
  }
  // The end of the host's stream: the plugin shuts down and exits.
  void CloseInput() { (void)child_->stream()->Close(); }

  int pid() const { return child_->pid(); }
  double startup_us() const { return startup_us_; }
  long RssKiB() const { return StatusKiB("VmRSS:"); }
  // CPU time the plugin has used so far (user and system), in milliseconds: what a call costs it,
  // whatever else the machine is busy with.
  double CpuMs() const { return ProcessCpuMs(pid()); }
  long PeakKiB() const { return StatusKiB("VmHWM:"); }
  long StatusKiB(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
  }
  // The memory only this process holds (private clean + dirty pages): resident memory without the
  // shared libraries' pages that every process using them shares.
  long PrivateKiB() const {
    std::ifstream rollup("/proc/" + std::to_string(pid()) + "/smaps_rollup");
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
  bool WriteEnvelope(const Value& envelope) { return Write(ovrin::pluginbus::Frame(envelope.dump())); }
  std::string binary_;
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
