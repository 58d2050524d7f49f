// bench_load: the plotra-plugin program under load, through the real binary, a minimal host over
// its pipes and a cpp-httplib stand-in service on 127.0.0.1.
//
// Each scenario starts a fresh plugin process (so its VmHWM is the scenario's own peak) and
// prints what the next change is held to:
//   latency    small-call p50 / p99, one call at a time
//   rate       calls per second with 64 in flight
//   burst      10,000 tool calls written at once, against a service that answers each in 20 ms:
//              every one answered exactly once, peak threads,
//              VmHWM, the resident set 10 s after the last answer against idle; then four more
//              bursts back to back and the resident set 10 s after them
//   stalled    10,000 tool calls written while the host reads nothing for 5 s: peak threads and
//              resident set while stalled; then the host reads again and every reply must arrive
//   bigframe   one 16 MiB tool.execute frame of millions of small values (an undeclared argument
//              of a read tool, so the plugin's own cost of taking the frame in), then four at once
//   bigwrite   the same values inside the `episode` object of plotra_manual_detail: the whole
//              path, coercion and the service request included, then four at once
//   biglist    the same values as the `scenes` list of plotra_create_project (a list of texts,
//              each element converted to text on its way into the request body), then four at
//              once
//   hugeanswer one service answer of 60 MB of small values (`[1,1,...]`), then four at once:
//              VmHWM, and each call answered once with a clear result
//   bigvalid   four valid answers of just under 64 MiB (scenes of Chinese lines) at once
//   stalledbig 200 calls whose replies are about 12 MiB each while the host reads nothing for
//              10 s: peak resident set and threads while stalled; then every reply must arrive
//   cancelled  128 calls against a service that answers in 10 s, all withdrawn with CANCEL, then
//              a call that needs no service: how long it waits, and the thread count throughout
//
// Usage: bench_load [--binary PATH] [--against PATH] [--strings | --arrays] [SCENARIO ...]
// (default: build/plotra-plugin, all scenarios). With --against, every scenario also runs for the
// second binary (a build of the code before a change, say); latency and rate then run both
// plugins side by side in alternating rounds, so that a busy machine weighs on both alike.
// --strings fills the big frames with one-letter strings instead of one-digit numbers, --arrays
// with one-element lists ([0]).
//
// The host is deliberately small: frames are written from prepared text and replies are not
// decoded beyond their id and kind, so the figures are the plugin's. The resident set and the
// thread count are sampled from /proc every 2 ms; VmHWM is the kernel's exact peak.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin_peers.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovrin::bench::kSmallAnswer;
using ovrin::bench::Percentile;
using ovrin::pluginbus::Frame;

namespace {

constexpr size_t kBigFrameBytes = ovrin::pluginbus::kMaxFrameBytes;  // the limit itself
constexpr int kBurst = 10000;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The stand-in service: a small answer for every GET and POST under /v1/agent/, at once or after a
// set delay (a burst is only a burst when the calls overlap, as they do against a real service).
class Service {
 public:
  Service() {
    // The plugin before bounded work in flight opened a connection per waiting request: enough
    // workers that the service is never what a burst waits for.
    server_.new_task_queue = [] { return new httplib::ThreadPool(512); };
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000000);
    server_.set_keep_alive_timeout(5);
    server_.set_payload_max_length(64 * 1024 * 1024);
    auto small = [this](const httplib::Request&, httplib::Response& res) {
      if (int ms = delay_ms_.load(); ms > 0) std::this_thread::sleep_for(ms * 1ms);
      res.set_content(kSmallAnswer, "application/json");
    };
    // The big answer of the scenario that runs (plotra_current_quotas), sent from one shared text.
    server_.Get(kBigAnswerPath, [this](const httplib::Request&, httplib::Response& res) {
      std::shared_ptr<const std::string> body;
      {
        std::lock_guard<std::mutex> g(mu_);
        body = big_;
      }
      if (!body) body = std::make_shared<const std::string>(kSmallAnswer);
      res.set_content_provider(body->size(), "application/json",
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset,
                                                   std::min<size_t>(length, 1 << 20));
                               });
    });
    // A slow service (plotra_project_status): counts the requests that have come, then answers
    // after slow_ms_.
    server_.Get(kSlowPath, [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> g(mu_);
        ++slow_arrived_;
      }
      cv_.notify_all();
      std::this_thread::sleep_for(slow_ms_.load() * 1ms);
      res.set_content(kSmallAnswer, "application/json");
    });
    server_.Get(R"(/v1/agent/.*)", small);
    server_.Post(R"(/v1/agent/.*)", small);
    serving_.emplace(server_);
  }
  std::string url() const { return serving_->url(); }
  // How long each answer takes from now on.
  void SetDelay(std::chrono::milliseconds d) { delay_ms_ = static_cast<int>(d.count()); }
  // The answer of kBigAnswerPath from now on.
  void SetBigAnswer(std::shared_ptr<const std::string> body) {
    std::lock_guard<std::mutex> g(mu_);
    big_ = std::move(body);
  }
  void SetSlow(std::chrono::milliseconds d) { slow_ms_ = static_cast<int>(d.count()); }
  // Waits until `n` requests have reached the slow path since the last reset; false on timeout.
  bool WaitSlowArrived(int n, Clock::duration within) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return slow_arrived_ >= n; });
  }
  void ResetSlowArrived() {
    std::lock_guard<std::mutex> g(mu_);
    slow_arrived_ = 0;
  }

  static constexpr char kBigAnswerPath[] = "/v1/agent/quotas/current";
  static constexpr char kSlowPath[] = R"(/v1/agent/projects/\d+/status)";

 private:
  std::atomic<int> delay_ms_{0};
  std::atomic<int> slow_ms_{10000};
  std::mutex mu_;  // guards big_ and slow_arrived_
  std::condition_variable cv_;
  std::shared_ptr<const std::string> big_;
  int slow_arrived_ = 0;
  httplib::Server server_;
  std::optional<ovrin::bench::LoopbackServing> serving_;  // stops before the server goes
};

std::string CallFrame(const std::string& id, const std::string& tool, const std::string& args) {
  return Frame(R"({"jsonrpc":"2.0","id":")" + id +
               R"(","kind":"REQUEST","method":"tool.execute","params":{"name":")" + tool +
               R"(","args":)" + args + "}}");
}

// The text between `"<member>":"` and the next quote, or "".
std::string Member(const std::string& body, const char* member) {
  const std::string key = std::string("\"") + member + "\":\"";
  const size_t at = body.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  const size_t end = body.find('"', start);
  return end == std::string::npos ? std::string() : body.substr(start, end - start);
}

struct ProcStatus {
  long rss_kib = -1;
  long hwm_kib = -1;
  long threads = -1;
};

ProcStatus ReadStatus(int pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  return s;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// Polls a process's thread count and resident set every 2 ms and keeps the peaks.
class Sampler {
 public:
  explicit Sampler(int pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  long peak_threads() const { return peak_threads_.load(); }
  long peak_rss_kib() const { return peak_rss_.load(); }
  void Reset() {
    peak_threads_ = 0;
    peak_rss_ = 0;
  }

 private:
  void Run() {
    while (!stop_) {
      const ProcStatus s = ReadStatus(pid_);
      if (s.threads > peak_threads_) peak_threads_ = s.threads;
      if (s.rss_kib > peak_rss_) peak_rss_ = s.rss_kib;
      std::this_thread::sleep_for(2ms);
    }
  }
  const int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_threads_{0};
  std::atomic<long> peak_rss_{0};
  std::thread thread_;
};

// One plugin process and the host's side of its channel (the benchmarks' minimal host, whose
// writes come from one thread at a time); replies are read by a reader thread of their own once
// StartReader has been called, and counted by id.
class Plugin : public ovrin::bench::RawHost {
 public:
  explicit Plugin(const std::string& binary) : RawHost(binary) {}
  ~Plugin() {
    if (reader_.joinable()) {
      CloseInput();
      reader_.join();
    }
  }

  // Answers the handshake, loads the plugin with the service's address and a token, answers the
  // tool registration.
  bool Start(const std::string& url) { return RawHost::Start() && Load(url); }

  // From now on a thread reads every reply; ids "<prefix><n>" with n < `slots` are counted.
  void StartReader(std::string prefix, size_t slots) {
    prefix_ = std::move(prefix);
    counts_.assign(slots, 0);
    reader_ = std::thread([this] {
      for (;;) {
        const std::string f = ReadFrame();
        if (f.empty()) return;
        const std::string id = Member(f, "id");
        std::lock_guard<std::mutex> g(mu_);
        ++frames_;
        if (Member(f, "kind") != "RESPONSE" || f.find(R"("success":true)") == std::string::npos) {
          if (++failed_ <= 3) failures_.push_back(f.substr(0, 300));
        }
        if (id.rfind(prefix_, 0) == 0) {
          const size_t n = std::stoul(id.substr(prefix_.size()));
          if (n < counts_.size()) ++counts_[n];
        } else {
          ++foreign_;
        }
        cv_.notify_all();
      }
    });
  }

  // Waits until `frames` replies have been read in all; false on timeout.
  bool WaitFrames(size_t frames, Clock::duration within) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return frames_ >= frames; });
  }

  struct Tally {
    size_t frames = 0, failed = 0, foreign = 0, missing = 0, duplicated = 0;
    std::vector<std::string> failures;  // the first few failed replies
  };
  Tally Count() {
    std::lock_guard<std::mutex> g(mu_);
    Tally t{frames_, failed_, foreign_, 0, 0, failures_};
    for (int c : counts_) {
      if (c == 0) ++t.missing;
      if (c > 1) ++t.duplicated;
    }
    return t;
  }

 private:
  std::thread reader_;
  std::string prefix_;
  std::mutex mu_;  // guards the tallies below
  std::condition_variable cv_;
  std::vector<int> counts_;
  size_t frames_ = 0, failed_ = 0, foreign_ = 0;
  std::vector<std::string> failures_;
};

void PrintTally(const char* what, const Plugin::Tally& t, size_t expected) {
  std::printf("    %s: %zu replies for %zu calls, %zu missing, %zu answered twice, %zu failed%s\n",
              what, t.frames, expected, t.missing, t.duplicated, t.failed,
              t.missing == 0 && t.duplicated == 0 && t.frames == expected ? "  (exactly once)"
                                                                          : "  (NOT exactly once)");
  for (const auto& f : t.failures) std::printf("      failed: %s\n", f.c_str());
}

// Sleeps until the plugin's resident set has had `quiet` to settle; returns it.
long SettledRss(int pid, Clock::duration after) {
  std::this_thread::sleep_for(after);
  return ReadStatus(pid).rss_kib;
}

const char* kSmallTool = "plotra_system_overview";

// A loaded plugin that has made a few service calls: the HTTP layer (loaded on the first call)
// is part of its idle state from then on.
std::unique_ptr<Plugin> Launch(const std::string& binary, const Service& service) {
  auto p = std::make_unique<Plugin>(binary);
  if (!p->Start(service.url())) {
    std::fprintf(stderr, "plugin did not start or load\n");
    std::exit(1);
  }
  const std::string frame = CallFrame("warm-up", kSmallTool, "{}");
  for (int i = 0; i < 20; ++i) {
    if (!p->Write(frame) || p->ReadFrame().find(R"("success":true)") == std::string::npos) {
      std::fprintf(stderr, "warm-up call failed\n");
      std::exit(1);
    }
  }
  return p;
}

// ---- Scenarios ----------------------------------------------------------------------------------

// The timing scenarios run every binary given at once, in alternating rounds, so that the drift
// of a shared machine falls on all of them alike.
void Latency(const std::vector<std::string>& binaries, const Service& service) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  for (const auto& b : binaries) plugins.push_back(Launch(b, service));
  std::vector<std::vector<double>> ms(plugins.size());
  const std::string frame = CallFrame("c", kSmallTool, "{}");
  constexpr int kRounds = 10, kPerRound = 300;
  for (int round = 0; round < kRounds; ++round) {
    for (size_t k = 0; k < plugins.size(); ++k) {
      for (int i = 0; i < kPerRound; ++i) {
        const auto t0 = Clock::now();
        if (!plugins[k]->Write(frame)) std::exit(1);
        const std::string reply = plugins[k]->ReadFrame();
        if (reply.find(R"("success":true)") == std::string::npos) {
          std::fprintf(stderr, "small call failed: %s\n", reply.c_str());
          std::exit(1);
        }
        ms[k].push_back(Millis(Clock::now() - t0));
      }
    }
  }
  for (size_t k = 0; k < plugins.size(); ++k) {
    std::printf("  latency   small call p50 %7.1f us   p99 %7.1f us   (%d calls, one at a time)  "
                "%s\n",
                Percentile(ms[k], 0.5) * 1000, Percentile(ms[k], 0.99) * 1000, kRounds * kPerRound,
                binaries[k].c_str());
  }
}

void Rate(const std::vector<std::string>& binaries, const Service& service) {
  static constexpr int kInFlight = 64;
  constexpr int kRounds = 5, kPerRound = 4000;
  struct Run {
    std::unique_ptr<Plugin> p;
    double seconds = 0;
    double cpu_ms = 0;  // the plugin's own CPU time over the measured rounds
    int failed = 0;
  };
  std::vector<Run> runs;
  for (const auto& b : binaries) runs.push_back({Launch(b, service)});
  auto batch = [](Run& run, int calls) {
    int sent = 0, done = 0;
    auto send = [&] {
      return run.p->Write(CallFrame("p" + std::to_string(sent++), kSmallTool, "{}"));
    };
    const auto t0 = Clock::now();
    while (sent < std::min(kInFlight, calls)) send();
    while (done < calls) {
      const std::string reply = run.p->ReadFrame();
      if (reply.empty()) std::exit(1);
      ++done;
      if (reply.find(R"("success":true)") == std::string::npos) ++run.failed;
      if (sent < calls) send();
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  for (auto& run : runs) (void)batch(run, 500);  // warm-up: connections and threads
  for (auto& run : runs) run.failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (auto& run : runs) {
      const double cpu0 = run.p->CpuMs();
      run.seconds += batch(run, kPerRound);
      run.cpu_ms += run.p->CpuMs() - cpu0;
    }
  }
  // The plugin's CPU per call is what a busy machine distorts least; the rate follows the machine.
  for (size_t k = 0; k < runs.size(); ++k) {
    std::printf("  rate      64 in flight %8.0f calls/s   plugin CPU %6.1f us a call   (%d calls, "
                "%d failed)  %s\n",
                kRounds * kPerRound / runs[k].seconds,
                runs[k].cpu_ms * 1000 / (kRounds * kPerRound), kRounds * kPerRound,
                runs[k].failed, binaries[k].c_str());
  }
}

// Writes kBurst calls with ids "<prefix><first + n>" from a thread of its own, all prepared
// beforehand and handed to the pipe in one write, as a host that has them all at once would.
std::thread WriteBurst(Plugin& p, const std::string& prefix, int first,
                       std::atomic<bool>* done = nullptr) {
  std::string all;
  for (int i = 0; i < kBurst; ++i) {
    all += CallFrame(prefix + std::to_string(first + i), kSmallTool, "{}");
  }
  return std::thread([&p, all = std::move(all), done] {
    (void)p.Write(all);
    if (done) *done = true;
  });
}

constexpr auto kBurstServiceDelay = 20ms;

void Burst(const std::string& binary, Service& service) {
  service.SetDelay(kBurstServiceDelay);
  auto p = Launch(binary, service);
  const long idle = SettledRss(p->pid(), 1s);
  Sampler sampler(p->pid());

  // One burst, then 10 s of quiet.
  p->StartReader("b", 5 * kBurst);
  const auto t0 = Clock::now();
  std::thread writer = WriteBurst(*p, "b", 0);
  const bool all = p->WaitFrames(kBurst, 300s);
  const double took = Millis(Clock::now() - t0);
  writer.join();
  const long threads_one = sampler.peak_threads();
  const long hwm_one = ReadStatus(p->pid()).hwm_kib;
  const long after_one = SettledRss(p->pid(), 10s);

  // Four more back to back (ids continue), then 10 s of quiet.
  for (int b = 1; b < 5 && all; ++b) {
    std::thread w = WriteBurst(*p, "b", b * kBurst);
    (void)p->WaitFrames(static_cast<size_t>((b + 1) * kBurst), 300s);
    w.join();
  }
  const long after_five = SettledRss(p->pid(), 10s);
  const ProcStatus end = ReadStatus(p->pid());

  service.SetDelay(0ms);
  std::printf("  burst     10,000 calls at once (service answers in 20 ms): all answered in %.0f "
              "ms%s\n",
              took,
              all ? "" : " (TIMED OUT)");
  std::printf("    peak threads %ld (target <= 300); VmHWM %.1f MiB (target <= 100)\n", threads_one,
              MiB(hwm_one));
  std::printf("    RSS idle %.1f MiB; 10 s after the burst %.1f MiB (target <= idle + 8 = %.1f)\n",
              MiB(idle), MiB(after_one), MiB(idle) + 8);
  std::printf("    five bursts: peak threads %ld, VmHWM %.1f MiB, RSS 10 s after %.1f MiB "
              "(one burst left %.1f)\n",
              sampler.peak_threads(), MiB(end.hwm_kib), MiB(after_five), MiB(after_one));
  auto tally = p->Count();
  PrintTally("five bursts", tally, 5 * kBurst);
}

void Stalled(const std::string& binary, Service& service) {
  service.SetDelay(kBurstServiceDelay);
  auto p = Launch(binary, service);
  const long idle = SettledRss(p->pid(), 1s);
  Sampler sampler(p->pid());
  std::atomic<bool> written{false};
  std::thread writer = WriteBurst(*p, "s", 0, &written);
  // The host reads nothing for 5 s.
  std::this_thread::sleep_for(5s);
  const long stalled_threads = sampler.peak_threads();
  const long stalled_rss = sampler.peak_rss_kib();
  const ProcStatus at_stall = ReadStatus(p->pid());
  const bool all_written_while_stalled = written.load();

  const auto t0 = Clock::now();
  p->StartReader("s", kBurst);
  const bool all = p->WaitFrames(kBurst, 300s);
  const double took = Millis(Clock::now() - t0);
  writer.join();
  service.SetDelay(0ms);
  std::printf("  stalled   10,000 calls (service answers in 20 ms), host reads nothing for 5 s%s\n",
              all_written_while_stalled ? " (the plugin took all of them in)"
                                        : " (the host's writes were held back)");
  std::printf("    while stalled: peak threads %ld (target < 300), peak RSS %.1f MiB (target < "
              "100), RSS at 5 s %.1f MiB, idle %.1f MiB\n",
              stalled_threads, MiB(stalled_rss), MiB(at_stall.rss_kib), MiB(idle));
  std::printf("    reading again: every reply within %.0f ms%s; VmHWM %.1f MiB\n", took,
              all ? "" : " (TIMED OUT)", MiB(ReadStatus(p->pid()).hwm_kib));
  PrintTally("stalled", p->Count(), kBurst);
}

// The shape of the small values in a big frame: one-digit numbers (two bytes a value, the most
// values a frame can hold), one-letter strings (four bytes a value, but a string costs a heap
// block of its own once decoded) or one-element lists (four bytes, two containers' worth).
enum class Shape { kNumbers, kStrings, kArrays };
Shape g_shape = Shape::kNumbers;

const char* ShapeName() {
  switch (g_shape) {
    case Shape::kStrings: return "strings";
    case Shape::kArrays: return "[0] lists";
    default: return "numbers";
  }
}

// Small values as a JSON array of about `bytes` bytes; *count is set to their number.
std::string SmallValues(size_t bytes, size_t* count) {
  std::string out = "[";
  out.reserve(bytes + 4);
  size_t i = 0;
  for (; out.size() + 5 < bytes; ++i) {
    if (i > 0) out += ',';
    switch (g_shape) {
      case Shape::kStrings:
        out += '"';
        out += static_cast<char>('a' + i % 26);
        out += '"';
        break;
      case Shape::kArrays:
        out += '[';
        out += static_cast<char>('0' + i % 10);
        out += ']';
        break;
      default:
        out += static_cast<char>('0' + i % 10);
    }
  }
  out += ']';
  *count = i;
  return out;
}

enum class FrameTarget { kUndeclared, kObject, kTextList };

void BigFrames(const std::string& binary, const Service& service, FrameTarget target) {
  const char* name = target == FrameTarget::kUndeclared ? "bigframe"
                     : target == FrameTarget::kObject   ? "bigwrite"
                                                        : "biglist ";
  // Leave room for the envelope around the values: the frame is just under the limit.
  size_t count = 0;
  const std::string values = SmallValues(kBigFrameBytes - 300, &count);
  for (int at_once : {1, 4}) {
    auto p = Launch(binary, service);
    const long idle = SettledRss(p->pid(), 500ms);
    Sampler sampler(p->pid());
    std::vector<std::string> frames;
    for (int i = 0; i < at_once; ++i) {
      std::string args, tool;
      switch (target) {
        case FrameTarget::kUndeclared:
          tool = kSmallTool;
          args = R"({"padding":)" + values + "}";
          break;
        case FrameTarget::kObject:
          tool = "plotra_manual_detail";
          args = R"({"project_id":1,"base_version_number":1,)"
                 R"("episode":{"episode_number":1,"beats":)" +
                 values + "}}";
          break;
        case FrameTarget::kTextList:
          tool = "plotra_create_project";
          args = R"({"project_name":"p","user_inspiration":"u","episode_count":1,"scenes":)" +
                 values + "}";
          break;
      }
      frames.push_back(CallFrame("g" + std::to_string(i), tool, args));
      if (frames.back().size() - ovrin::pluginbus::kFrameHeaderBytes > kBigFrameBytes) {
        std::fprintf(stderr, "frame too large\n");
        std::exit(1);
      }
    }
    const auto t0 = Clock::now();
    p->StartReader("g", static_cast<size_t>(at_once));
    std::thread writer([&] {
      for (auto& f : frames) {
        if (!p->Write(f)) break;
      }
    });
    const bool all = p->WaitFrames(static_cast<size_t>(at_once), 300s);
    const double took = Millis(Clock::now() - t0);
    writer.join();
    frames.clear();
    const long settled = SettledRss(p->pid(), 5s);
    const ProcStatus s = ReadStatus(p->pid());
    std::printf("  %s  %d x 16 MiB frame (%zu small %s each): VmHWM %.1f MiB (target <= 300), "
                "peak threads %ld, answered in %.0f ms%s; RSS idle %.1f, 5 s after %.1f MiB\n",
                name, at_once, count, ShapeName(), MiB(s.hwm_kib), sampler.peak_threads(), took,
                all ? "" : " (TIMED OUT)", MiB(idle), MiB(settled));
    PrintTally(name, p->Count(), static_cast<size_t>(at_once));
  }
}

// ---- Hostile answers, a stalled host with big replies, withdrawn calls -------------------------

// Reads every frame of a plugin on a thread of its own and keeps, per id, how many replies came,
// when the first came, its size and its first bytes.
class ReplyLog {
 public:
  explicit ReplyLog(Plugin& p) : p_(p), thread_([this] { Run(); }) {}
  // Closes the plugin's input, so that it ends and with it the reading.
  ~ReplyLog() {
    p_.CloseInput();
    if (thread_.joinable()) thread_.join();
  }

  struct Reply {
    int count = 0;
    Clock::time_point at;
    size_t bytes = 0;
    std::string head;
  };
  // Waits until replies for every id in `ids` have come; false on timeout.
  bool WaitFor(const std::vector<std::string>& ids, Clock::duration within) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] {
      for (const auto& id : ids) {
        if (replies_.count(id) == 0) return false;
      }
      return true;
    });
  }
  std::map<std::string, Reply> Snapshot() {
    std::lock_guard<std::mutex> g(mu_);
    return replies_;
  }
  size_t Frames() {
    std::lock_guard<std::mutex> g(mu_);
    return frames_;
  }

 private:
  void Run() {
    for (;;) {
      const std::string f = p_.ReadFrame();
      if (f.empty()) return;
      const auto now = Clock::now();
      const std::string id = Member(f, "id");
      std::lock_guard<std::mutex> g(mu_);
      ++frames_;
      Reply& r = replies_[id];
      if (r.count++ == 0) {
        r.at = now;
        r.bytes = f.size();
        r.head = f.substr(0, 400);
      }
      cv_.notify_all();
    }
  }
  Plugin& p_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  size_t frames_ = 0;
  std::thread thread_;
};

// "success true" or the error text of a tool result.
std::string Outcome(const std::string& head) {
  if (head.find(R"("success":true)") != std::string::npos) return "success";
  const std::string error = Member(head, "error");
  if (!error.empty()) return "error: " + error;
  return "(" + head.substr(0, 160) + ")";
}

std::vector<std::string> Ids(const std::string& prefix, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

// Prints how `ids` were answered: how many once, twice, never; the distinct outcomes.
void PrintOutcomes(const std::map<std::string, ReplyLog::Reply>& replies,
                   const std::vector<std::string>& ids) {
  int once = 0, twice = 0, never = 0;
  std::map<std::string, int> outcomes;
  for (const auto& id : ids) {
    auto it = replies.find(id);
    if (it == replies.end()) {
      ++never;
      continue;
    }
    (it->second.count == 1 ? once : twice)++;
    ++outcomes[Outcome(it->second.head)];
  }
  std::printf("    %d calls: %d answered once, %d more than once, %d never%s\n",
              static_cast<int>(ids.size()), once, twice, never,
              once == static_cast<int>(ids.size()) ? "  (exactly once)" : "  (NOT exactly once)");
  for (const auto& [what, n] : outcomes) std::printf("      %d x %s\n", n, what.c_str());
}

// Calls of the big answer's tool at once against `body`, `n` of them for each {n, target MiB}:
// VmHWM and the outcomes.
void BigAnswers(const std::string& binary, Service& service, const char* what,
                std::shared_ptr<const std::string> body,
                std::initializer_list<std::pair<int, int>> counts) {
  service.SetBigAnswer(body);
  for (const auto& [n, target] : counts) {
    auto p = Launch(binary, service);
    const long idle = SettledRss(p->pid(), 500ms);
    Sampler sampler(p->pid());
    ReplyLog log(*p);
    const auto ids = Ids("h", n);
    const auto t0 = Clock::now();
    std::string all;
    for (const auto& id : ids) all += CallFrame(id, "plotra_current_quotas", "{}");
    (void)p->Write(all);
    const bool done = log.WaitFor(ids, 300s);
    const double took = Millis(Clock::now() - t0);
    const ProcStatus s = ReadStatus(p->pid());
    std::printf("  %s  %d at once (%.1f MB answer): VmHWM %.1f MiB (target <= %d), peak threads "
                "%ld, all answered in %.0f ms%s; RSS idle %.1f MiB\n",
                what, n, static_cast<double>(body->size()) / 1e6, MiB(s.hwm_kib), target,
                sampler.peak_threads(), took, done ? "" : " (TIMED OUT)", MiB(idle));
    PrintOutcomes(log.Snapshot(), ids);
    std::fflush(stdout);
  }
  service.SetBigAnswer(nullptr);
}

// {"success":true,"data":[1,1,1,...]} of 60 MB.
std::shared_ptr<const std::string> SmallValuesAnswer() {
  constexpr size_t kBytes = 60'000'000;
  auto body = std::make_shared<std::string>(R"({"success":true,"data":[1)");
  body->reserve(kBytes + 4);
  while (body->size() + 4 < kBytes) body->append(",1");
  body->append("]}");
  return body;
}

// A valid answer of just under 64 MiB: episodes of scenes of Chinese lines, as a long script.
std::shared_ptr<const std::string> ValidAnswer() {
  constexpr size_t kBytes = 64 * 1024 * 1024 - 4096;
  auto body = std::make_shared<std::string>(ovrin::bench::kScriptAnswerHead);
  body->reserve(kBytes);
  for (int e = 0;; ++e) {
    const std::string episode = (e > 0 ? "," : "") + ovrin::bench::ScriptEpisode(e);
    if (body->size() + episode.size() + 3 > kBytes) break;
    body->append(episode);
  }
  body->append("]}}");
  return body;
}

// {"success":true,"data":"xxx..."}: a tool reply of about 12 MiB (the text twice: as the output
// and as the data).
std::shared_ptr<const std::string> TwelveMiBReplyAnswer() {
  auto body = std::make_shared<std::string>(R"({"success":true,"data":")");
  body->append(6 * 1024 * 1024 - 64, 'x');
  body->append("\"}");
  return body;
}

void StalledBig(const std::string& binary, Service& service) {
  constexpr int kCalls = 200;
  service.SetBigAnswer(TwelveMiBReplyAnswer());
  auto p = Launch(binary, service);
  const long idle = SettledRss(p->pid(), 500ms);
  Sampler sampler(p->pid());
  const auto ids = Ids("w", kCalls);
  std::string all;
  for (const auto& id : ids) all += CallFrame(id, "plotra_current_quotas", "{}");
  std::atomic<bool> written{false};
  std::thread writer([&] {
    (void)p->Write(all);
    written = true;
  });
  // The host reads nothing for 10 s.
  std::this_thread::sleep_for(10s);
  const long stalled_threads = sampler.peak_threads();
  const long stalled_rss = sampler.peak_rss_kib();
  const ProcStatus at_stall = ReadStatus(p->pid());
  const bool taken_in = written.load();
  const auto t0 = Clock::now();
  ReplyLog log(*p);
  const bool done = log.WaitFor(ids, 600s);
  const double took = Millis(Clock::now() - t0);
  writer.join();
  const auto replies = log.Snapshot();
  size_t biggest = 0;
  for (const auto& [id, r] : replies) biggest = std::max(biggest, r.bytes);
  std::printf("  stalledbig %d calls with replies of %.1f MiB, host reads nothing for 10 s%s\n",
              kCalls, static_cast<double>(biggest) / (1 << 20),
              taken_in ? " (the plugin took all of them in)" : " (the host's writes were held back)");
  std::printf("    while stalled: peak RSS %.1f MiB (target <= 300), RSS at 10 s %.1f MiB, peak "
              "threads %ld (target <= 300), idle %.1f MiB\n",
              MiB(stalled_rss), MiB(at_stall.rss_kib), stalled_threads, MiB(idle));
  std::printf("    reading again: every reply within %.0f ms%s; VmHWM %.1f MiB\n", took,
              done ? "" : " (TIMED OUT)", MiB(ReadStatus(p->pid()).hwm_kib));
  PrintOutcomes(replies, ids);
  service.SetBigAnswer(nullptr);
}

void Cancelled(const std::string& binary, Service& service) {
  constexpr int kSlow = 128;
  constexpr auto kServiceTakes = 10s;
  service.SetSlow(kServiceTakes);
  service.ResetSlowArrived();
  auto p = Launch(binary, service);
  Sampler sampler(p->pid());
  ReplyLog log(*p);
  const auto slow = Ids("s", kSlow);
  std::string all;
  for (const auto& id : slow) all += CallFrame(id, "plotra_project_status", R"({"project_id":1})");
  (void)p->Write(all);
  const bool arrived = service.WaitSlowArrived(kSlow, 30s);
  // The host withdraws every one of them, then asks for something that needs no service.
  all.clear();
  for (const auto& id : slow) {
    all += Frame(R"({"jsonrpc":"2.0","id":")" + id + R"(","reply_to":")" + id +
                 R"(","kind":"CANCEL","flags":{},"meta":{}})");
  }
  (void)p->Write(all);
  const auto t0 = Clock::now();
  (void)p->Write(CallFrame("quick", "plotra_set_token", "{}"));
  const bool quick = log.WaitFor({"quick"}, 60s);
  const auto replies_then = log.Snapshot();
  const double waited =
      quick ? Millis(replies_then.at("quick").at - t0) : Millis(Clock::now() - t0);
  const bool done = log.WaitFor(slow, kServiceTakes + 60s);
  std::printf("  cancelled %d calls against a service that answers in %lld s%s, all withdrawn; "
              "then a call that needs no service: answered after %.1f ms%s (target <= 100)\n",
              kSlow, static_cast<long long>(kServiceTakes.count()),
              arrived ? "" : " (NOT all reached the service)", waited,
              quick ? "" : " (TIMED OUT)");
  std::printf("    peak threads %ld (target <= 300); the withdrawn calls %s\n",
              sampler.peak_threads(), done ? "all answered" : "NOT all answered");
  PrintOutcomes(log.Snapshot(), slow);
  service.SetSlow(10s);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries = {std::string(OVRIN_BINARY_DIR) + "/plotra-plugin"};
  std::vector<std::string> scenarios;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--binary") == 0 && i + 1 < argc) {
      binaries[0] = argv[++i];
    } else if (std::strcmp(argv[i], "--strings") == 0) {
      g_shape = Shape::kStrings;
    } else if (std::strcmp(argv[i], "--arrays") == 0) {
      g_shape = Shape::kArrays;
    } else if (std::strcmp(argv[i], "--against") == 0 && i + 1 < argc) {
      binaries.emplace_back(argv[++i]);
    } else {
      scenarios.emplace_back(argv[i]);
    }
  }
  if (scenarios.empty()) {
    scenarios = {"latency",    "rate",     "burst",      "stalled",  "bigframe",  "bigwrite",
                 "biglist",    "hugeanswer", "bigvalid", "stalledbig", "cancelled"};
  }
  Service service;
  for (const auto& s : scenarios) {
    if (s == "latency") {
      Latency(binaries, service);
    } else if (s == "rate") {
      Rate(binaries, service);
    } else {
      for (const auto& binary : binaries) {
        std::printf("%s\n", binary.c_str());
        if (s == "burst") {
          Burst(binary, service);
        } else if (s == "stalled") {
          Stalled(binary, service);
        } else if (s == "bigframe") {
          BigFrames(binary, service, FrameTarget::kUndeclared);
        } else if (s == "bigwrite") {
          BigFrames(binary, service, FrameTarget::kObject);
        } else if (s == "biglist") {
          BigFrames(binary, service, FrameTarget::kTextList);
        } else if (s == "hugeanswer") {
          BigAnswers(binary, service, "hugeanswer", SmallValuesAnswer(), {{1, 300}, {4, 512}});
        } else if (s == "bigvalid") {
          BigAnswers(binary, service, "bigvalid", ValidAnswer(), {{1, 512}, {4, 512}});
        } else if (s == "stalledbig") {
          StalledBig(binary, service);
        } else if (s == "cancelled") {
          Cancelled(binary, service);
        } else {
          std::fprintf(stderr, "unknown scenario %s\n", s.c_str());
          return 2;
        }
      }
    }
    std::fflush(stdout);
  }
  return 0;
}
