// The plugin program end to end: the real plotra-plugin binary driven over its standard input and
// output, with a cpp-httplib server on 127.0.0.1 standing in for the service.
//
// The host side is the minimal host of plugin_peers.h: one thread writes request frames and reads
// reply frames itself (no read loop handing replies to waiting callers, no decoding of large
// replies), so the figures are the plugin's and not a test host's.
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
//  - a 4 MB service answer shaped into a tool result: request written to reply read in full, with
//    the in-process shaping time beside it (the answer's bytes to the reply frame's bytes).
//
// `bench_plugin --memory` instead runs each memory scenario in a fresh plugin process and prints
// its peak resident set (VmHWM) and the resident set 5 s after the last answer (settled), beside
// two idle figures: after lifecycle.load, and after one small call has loaded the HTTP stack
// (libcurl and its TLS, Kerberos, LDAP, ... libraries: about 8 MiB, mostly shared file pages,
// mapped once for the life of the process). The anonymous part of each is printed too:
//
//  - a burst of 3,000 small calls with 64 in flight, then eight 4 MB answers one after another;
//  - eight 4 MB answers in flight at once;
//  - eight 4 MB answers, then a small call every half second (a pool that never goes quiet);
//  - a 20 KB answer nested 9,990 deep (its reply fails as oversize, unbuilt);
//  - a body that announces 1 GiB, and an endless chunked body (both must fail with the clear
//    error, without reading them in). `--skip-unbounded` leaves these two out, for builds that
//    would read them whole.
// `bench_plugin --rate` prints only the small-call p50 and the rate with 64 in flight, each with
// the plugin's CPU per call;
// `bench_plugin --answer` only the 4 MB answer (call p50 and minimum, plugin CPU, shaping).
// PLOTRA_PLUGIN names another plugin binary (to hold the figures of an older build beside these),
// and PLOTRA_PRELOAD a library to preload into it (an allocator to compare).
#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "plotra/plugin.h"
#include "pluginbus/framing.h"
#include "plugin_peers.h"
#include "pluginsdk/records.h"

using namespace ovrin::bench;

namespace {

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


double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The data member of a successful call, written from the parsed answer as the plugin writes it.
class MethodResult final : public ovrin::json::Encoder {
 public:
  explicit MethodResult(std::shared_ptr<const ovrin::json::Document> result)
      : result_(std::move(result)) {}
  void Encode(ovrin::json::Writer& w) const override {
    w.BeginObject();
    w.Key("method");
    w.String("current_quotas");
    w.Key("result");
    result_->Encode(w);
    w.EndObject();
  }

 private:
  std::shared_ptr<const ovrin::json::Document> result_;
};

// The plugin's work on a big answer without the service and the channel: the body parsed where it
// lies, the reply's result written once in pieces as the frame writer writes it.
double ShapeOnceMs(const std::string& padded_body, size_t body_size, size_t* reply_size) {
  const auto t0 = Clock::now();
  auto doc = ovrin::json::Document::ParsePadded(std::string_view(padded_body).substr(0, body_size));
  if (!doc.ok()) return -1;
  auto data = std::make_shared<const ovrin::json::Document>(*doc->member("data"));
  ovrin::pluginsdk::ToolResult r;
  r.Success = true;
  r.OutputJSON = data;
  r.DataJSON = std::make_shared<const MethodResult>(data);
  ovrin::json::Writer::Pieces pieces{ovrin::pluginbus::kFramePieceBytes,
                                     ovrin::pluginbus::kMaxFrameBytes};
  std::string last;
  last.reserve(4096);
  ovrin::json::Writer w(&last, &pieces);
  ovrin::pluginsdk::Write(w, r);
  *reply_size = w.size();
  return Ms(Clock::now() - t0);
}

// ShapeOnceMs `rounds` times over the stand-in's big answer: the times, and the reply's size.
std::vector<double> ShapingMs(const StandIn& server, int rounds, size_t* reply_size) {
  std::string padded = server.big();
  padded.append(ovrin::json::kDocumentPadding, '\0');
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) ms.push_back(ShapeOnceMs(padded, server.big_size(), reply_size));
  return ms;
}

// Keeps `in_flight` calls outstanding until `total` have been answered; the failures.
int Burst(RawHost& h, int total, int in_flight) {
  int sent = 0, done = 0, failed = 0;
  for (; sent < in_flight && sent < total; ++sent) {
    h.SendCall("b" + std::to_string(sent), "plotra_system_overview");
  }
  while (done < total) {
    const std::string reply = h.ReadFrame();
    if (reply.empty()) return total - done;
    ++done;
    if (!Succeeded(reply) && failed++ == 0) {
      // A figure without its reason says little: the first failure is shown.
      std::fprintf(stderr, "first failed reply: %.400s\n", reply.c_str());
    }
    if (sent < total) h.SendCall("b" + std::to_string(sent++), "plotra_system_overview");
  }
  return failed;
}

// What a fresh plugin holds at rest: after lifecycle.load, and again once one small call has
// loaded its HTTP stack (libcurl, TLS and their libraries: mapped once and never again, mostly
// shared pages) and the call's thread has retired.
struct Idle {
  long rss = 0;
  long rss_loaded = 0;
  long anon = 0;
  long anon_loaded = 0;
};

void PrintMemory(const char* what, const Idle& idle, long peak, long settled,
                 const std::string& note) {
  std::printf("  %-44s idle %6.1f MiB  peak %7.1f MiB  settled %6.1f MiB (idle + %.1f; idle with "
              "the HTTP stack loaded %.1f MiB + %.1f)%s\n",
              what, idle.rss / 1024.0, peak / 1024.0, settled / 1024.0,
              (settled - idle.rss) / 1024.0, idle.rss_loaded / 1024.0,
              (settled - idle.rss_loaded) / 1024.0, note.c_str());
}

// The error text of a failed tool result, for the unbounded bodies.
std::string ErrorOf(const std::string& reply) {
  const size_t at = reply.find(R"("error":")");
  if (at == std::string::npos) return "<no error>";
  const size_t end = reply.find('"', at + 9);
  return reply.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
}

int RunMemory(const StandIn& server, bool skip_unbounded) {
  std::printf("plotra-plugin memory (%s;%s), 4 MB answer of %zu bytes; settled = 5 s after the "
              "last answer\n",
              Binary().c_str(), EnvText().c_str(),
              server.big_size());
  auto fresh = [&](RawHost& h, Idle& idle) {
    if (!h.Start() || !h.Load(server.url())) return false;
    std::this_thread::sleep_for(200ms);
    idle.rss = h.RssKiB();
    idle.anon = h.StatusKiB("RssAnon:");
    if (!Succeeded(h.Call("plotra_system_overview"))) return false;
    // The task thread lingers 2 s before it retires and hands freed memory back.
    std::this_thread::sleep_for(3s);
    idle.rss_loaded = h.RssKiB();
    idle.anon_loaded = h.StatusKiB("RssAnon:");
    return true;
  };
  // The anonymous part of the resident set is what the plugin itself holds; the rest are pages of
  // its program and libraries.
  auto anon = [&](const RawHost& h, const Idle& idle) {
    const long now = h.StatusKiB("RssAnon:");
    char text[160];
    std::snprintf(text, sizeof text,
                  "; anonymous idle %.1f (loaded %.1f), settled %.1f MiB (idle + %.1f; loaded + "
                  "%.1f)",
                  idle.anon / 1024.0, idle.anon_loaded / 1024.0, now / 1024.0,
                  (now - idle.anon) / 1024.0, (now - idle.anon_loaded) / 1024.0);
    return std::string(text);
  };
  {
    RawHost h;
    Idle idle;
    if (!fresh(h, idle)) return 1;
    const int failed = Burst(h, 3000, 64);
    const long after_burst = h.RssKiB();
    std::vector<double> ms;
    const double cpu0 = h.CpuMs();
    for (int i = 0; i < 8; ++i) {
      const auto t0 = Clock::now();
      if (!Succeeded(h.Call("plotra_current_quotas"))) return 1;
      ms.push_back(Ms(Clock::now() - t0));
    }
    const double cpu_per_call = (h.CpuMs() - cpu0) / 8;
    const long peak = h.PeakKiB();
    std::this_thread::sleep_for(5s);
    char note[200];
    std::snprintf(note, sizeof note,
                  "; after the burst %.1f MiB (%d failed); 4 MB calls p50 %.1f ms, plugin CPU "
                  "%.1f ms a call (targets: peak <= 40, settled <= idle + 8)",
                  after_burst / 1024.0, failed, Percentile(ms, 0.5), cpu_per_call);
    PrintMemory("3,000 small (64 in flight), then 8 x 4 MB", idle, peak, h.RssKiB(),
                note + anon(h, idle));
  }
  {
    RawHost h;
    Idle idle;
    if (!fresh(h, idle)) return 1;
    for (int i = 0; i < 8; ++i) h.SendCall("big" + std::to_string(i), "plotra_current_quotas");
    int ok = 0;
    for (int i = 0; i < 8; ++i) ok += Succeeded(h.ReadFrame()) ? 1 : 0;
    const long peak = h.PeakKiB();
    std::this_thread::sleep_for(5s);
    PrintMemory("8 x 4 MB in flight at once", idle, peak, h.RssKiB(),
                "; " + std::to_string(ok) + " of 8 succeeded (target: settled <= idle + 8)" +
                    anon(h, idle));
  }
  {
    // A host that keeps sending small requests never lets the task pool go quiet: what the big
    // answers left for reuse must go back between its calls.
    RawHost h;
    Idle idle;
    if (!fresh(h, idle)) return 1;
    for (int i = 0; i < 8; ++i) {
      if (!Succeeded(h.Call("plotra_current_quotas"))) return 1;
    }
    const long peak = h.PeakKiB();
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(500ms);
      if (!Succeeded(h.Call("plotra_system_overview"))) return 1;
    }
    PrintMemory("8 x 4 MB, then a small call every 0.5 s", idle, peak, h.RssKiB(),
                " (target: settled <= idle + 8)" + anon(h, idle));
  }
  struct Unbounded {
    const char* what;
    const char* tool;
    Value args;
  };
  const Unbounded deep[] = {
      {"a 20 KB answer nested 9,990 deep", "plotra_pipeline_status", Value{{"project_id", 1}}},
  };
  const Unbounded unbounded[] = {
      {"a body that announces 1 GiB", "plotra_active_generation_tasks", Value::object()},
      {"an endless chunked body", "plotra_project_status", Value{{"project_id", 1}}},
  };
  auto run_case = [&](const Unbounded& c) {
    RawHost h;
    Idle idle;
    if (!fresh(h, idle)) return false;
    const auto t0 = Clock::now();
    if (!h.SendCall("u", c.tool, c.args)) return false;
    const std::string reply = h.ReadFrame();
    const double took = Ms(Clock::now() - t0);
    const long peak = h.PeakKiB();
    std::this_thread::sleep_for(5s);
    char note[64];
    std::snprintf(note, sizeof note, " after %.0f ms (target: peak < 100 MiB)", took);
    PrintMemory(c.what, idle, peak, h.RssKiB(),
                std::string(note) + anon(h, idle) + "\n      error: " + ErrorOf(reply));
    return true;
  };
  for (const Unbounded& c : deep) {
    if (!run_case(c)) return 1;
  }
  if (skip_unbounded) {
    std::printf("  1 GiB and endless bodies: not run (--skip-unbounded)\n");
    return 0;
  }
  for (const Unbounded& c : unbounded) {
    if (!run_case(c)) return 1;
  }
  return 0;
}

// Only the small-call figures, quickly: p50 of 2,000 calls one at a time and the rate of 20,000
// calls with 64 in flight (for holding two builds side by side, run after one another).
int RunRate(const StandIn& server) {
  RawHost h;
  if (!h.Start() || !h.Load(server.url())) return 1;
  std::vector<double> us;
  double cpu0 = 0;
  for (int i = 0; i < 2200; ++i) {
    if (i == 200) cpu0 = h.CpuMs();
    const auto t0 = Clock::now();
    if (!Succeeded(h.Call("plotra_system_overview"))) return 1;
    if (i >= 200) us.push_back(Micros(Clock::now() - t0));
  }
  // The plugin's own CPU per call: what a busy machine distorts least.
  const double cpu_us = (h.CpuMs() - cpu0) * 1000 / 2000;
  (void)Burst(h, 2000, 64);  // warm-up: the pool's threads and the service's connections
  const double cpu1 = h.CpuMs();
  const auto p0 = Clock::now();
  const int failed = Burst(h, 20000, 64);
  const double s = std::chrono::duration<double>(Clock::now() - p0).count();
  const double cpu_parallel_us = (h.CpuMs() - cpu1) * 1000 / 20000;
  std::printf("%s: small call p50 %.1f us (plugin CPU %.1f us a call), 64 in flight %.0f calls/s "
              "(plugin CPU %.1f us a call; %d failed)\n",
              Binary().c_str(), Percentile(us, 0.5), cpu_us, 20000 / s, cpu_parallel_us, failed);
  return 0;
}

// Only the 4 MB answer, quickly: request-to-reply p50 and minimum of 30 calls after 3 warm-up
// calls, the plugin's CPU per call, and the in-process shaping p50 beside them (the minimum is
// what a machine busy with other work distorts least).
int RunAnswer(const StandIn& server) {
  RawHost h;
  if (!h.Start() || !h.Load(server.url())) return 1;
  std::vector<double> ms;
  double cpu0 = 0;
  for (int i = 0; i < 33; ++i) {
    if (i == 3) cpu0 = h.CpuMs();
    const auto t0 = Clock::now();
    if (!Succeeded(h.Call("plotra_current_quotas"))) {
      std::fprintf(stderr, "4 MB call failed\n");
      return 1;
    }
    if (i >= 3) ms.push_back(Ms(Clock::now() - t0));
  }
  const double cpu = (h.CpuMs() - cpu0) / 30;
  size_t shaped_bytes = 0;
  const std::vector<double> shape_ms = ShapingMs(server, 30, &shaped_bytes);
  std::printf("%s: 4 MB answer call p50 %.1f ms, min %.1f ms; plugin CPU per call %.1f ms; "
              "in-process shaping p50 %.1f ms, min %.1f ms\n",
              Binary().c_str(), Percentile(ms, 0.5), Percentile(ms, 0.0), cpu,
              Percentile(shape_ms, 0.5), Percentile(shape_ms, 0.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  StandIn server;
  bool memory = false, skip_unbounded = false, rate = false, answer = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--memory") == 0) memory = true;
    if (std::strcmp(argv[i], "--rate") == 0) rate = true;
    if (std::strcmp(argv[i], "--answer") == 0) answer = true;
    if (std::strcmp(argv[i], "--skip-unbounded") == 0) skip_unbounded = true;
  }
  if (memory) return RunMemory(server, skip_unbounded);
  if (rate) return RunRate(server);
  if (answer) return RunAnswer(server);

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
  const double cpu_before_big = plugin.CpuMs();
  double cpu_big = 0;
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
    if (i == 11) cpu_big = (plugin.CpuMs() - cpu_before_big) / 12;
    if (!timed(local_big_us, [&] { return run_local("plotra_current_quotas"); })) return 1;
  }
  size_t shaped_bytes = 0;
  const std::vector<double> shape_ms = ShapingMs(server, 12, &shaped_bytes);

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
  std::printf("  4 MB answer (%zu bytes)     call p50 %7.1f ms   max %7.1f ms   (target <= 40 ms); "
              "reply %zu bytes\n",
              server.big_size(), Percentile(big_us, 0.5) / 1000, Percentile(big_us, 1.0) / 1000,
              reply_bytes);
  std::printf("    plugin CPU per 4 MB call %.1f ms (user and system, whatever the machine's "
              "load)\n",
              cpu_big);
  std::printf("    in-process shaping p50 %.1f ms (answer bytes to the result's %zu bytes: parse, "
              "write); bare fetch p50 %.1f ms; in-process Execute p50 %.1f ms (fetch and "
              "parse)\n",
              Percentile(shape_ms, 0.5), shaped_bytes, Percentile(bare_big_us, 0.5) / 1000,
              Percentile(local_big_us, 0.5) / 1000);
  return 0;
}
