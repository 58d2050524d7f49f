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
//  - a 4 MB service answer shaped into a tool result: request written to reply read in full.
#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "plotra/plugin.h"
#include "plugin_peers.h"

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
