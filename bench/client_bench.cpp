// The service client's request rate: sequential small GET requests through AgentClient against a
// loopback cpp-httplib server, beside a bare libcurl loop on one reused easy handle (the floor:
// no pool, no per-request setup, no answer decoding) and beside the alternative transport design,
// a fresh easy handle per request over a share handle that holds the connection cache.
//
// Rounds of each kind are interleaved so that drift of the machine affects all kinds alike; the
// figures are per-request latencies over all rounds.
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listen.h"
#include "plotra/client.h"

using namespace ovrin;
using namespace ovrin::plotra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;
constexpr int kPerRound = 2000;
constexpr int kWarmup = 200;
constexpr char kAnswer[] = R"({"success":true,"data":{"project_id":7,"status":"outline_done"}})";

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

curl_slist* SameHeaders() {
  curl_slist* h = nullptr;
  for (const char* line : {"Content-Type: application/json", "X-Agent-Token: bench-token",
                           "X-Agent-Source: agent", "X-Request-ID: req-00000000",
                           "X-Agent-Operator: ovrin", "Expect:"}) {
    h = curl_slist_append(h, line);
  }
  return h;
}

// One request, set up alike in both bare loops: they differ only in how handles and connections
// are kept.
void SetUpBare(CURL* h, const std::string& url, curl_slist* headers, std::string* body) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
}

// One easy handle, configured once and performed again and again.
class BareLoop {
 public:
  explicit BareLoop(const std::string& url) : url_(url), headers_(SameHeaders()) {
    h_ = curl_easy_init();
    SetUpBare(h_, url_, headers_, &body_);
  }
  ~BareLoop() {
    curl_easy_cleanup(h_);
    curl_slist_free_all(headers_);
  }
  bool Once() {
    body_.clear();
    return curl_easy_perform(h_) == CURLE_OK && !body_.empty();
  }

 private:
  std::string url_;
  curl_slist* headers_;
  CURL* h_;
  std::string body_;
};

// A new easy handle per request, connections kept in a share handle (CURL_LOCK_DATA_CONNECT).
class SharedCache {
 public:
  explicit SharedCache(const std::string& url) : url_(url), headers_(SameHeaders()) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~SharedCache() {
    curl_share_cleanup(share_);
    curl_slist_free_all(headers_);
  }
  bool Once() {
    std::string body;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    SetUpBare(h, url_, headers_, &body);
    const bool ok = curl_easy_perform(h) == CURLE_OK && !body.empty();
    curl_easy_cleanup(h);
    return ok;
  }

 private:
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<SharedCache*>(u)->locks_[d].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* u) {
    static_cast<SharedCache*>(u)->locks_[d].unlock();
  }
  std::string url_;
  curl_slist* headers_;
  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct Series {
  const char* name;
  std::function<bool()> once;
  std::vector<double> micros;
  int failures = 0;
  double seconds = 0;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);

  httplib::Server server;
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(2);
  // Without it the server's split header and body writes meet the client's delayed ACK and every
  // answer waits ~40 ms; real services (Go's net/http among them) set it by default.
  server.set_tcp_nodelay(true);
  server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kAnswer, "application/json");
  });
  const int port = ovrin::testing::BindLoopback(server);
  if (port <= 0) {
    std::fprintf(stderr, "cannot bind a loopback port\n");
    return 1;
  }
  std::thread serving([&] { server.listen_after_bind(); });

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  pluginConfig config;
  config.BaseURL = base;
  config.Token = "bench-token";
  config.Source = "agent";
  config.Operator = "ovrin";
  config.Timeout = 30;
  const std::string url = base + "/v1/agent/projects/7/status";

  BareLoop bare(url);
  SharedCache shared(url);
  std::vector<Series> series;
  series.push_back({"AgentClient (pool)", [&] {
                      // A fresh client per call, as each tool call builds its own.
                      auto client = NewAgentClient(config);
                      return client.ok() && client->ProjectStatus(7).ok();
                    }});
  series.push_back({"bare libcurl, one handle", [&] { return bare.Once(); }});
  series.push_back({"easy handle per call + shared conn cache", [&] { return shared.Once(); }});

  for (auto& s : series) {
    for (int i = 0; i < kWarmup; ++i) s.once();
  }
  for (int round = 0; round < kRounds; ++round) {
    for (auto& s : series) {
      const auto start = Clock::now();
      for (int i = 0; i < kPerRound; ++i) {
        const auto t0 = Clock::now();
        if (!s.once()) ++s.failures;
        s.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      s.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }

  std::printf("%d sequential GETs per kind (%d rounds), loopback cpp-httplib server, keep-alive\n",
              kRounds * kPerRound, kRounds);
  std::printf("%-42s %10s %9s %9s %9s %8s\n", "", "req/s", "p50 us", "p90 us", "p99 us",
              "failed");
  for (const auto& s : series) {
    std::printf("%-42s %10.0f %9.1f %9.1f %9.1f %8d\n", s.name,
                static_cast<double>(s.micros.size()) / s.seconds, Percentile(s.micros, 0.5),
                Percentile(s.micros, 0.9), Percentile(s.micros, 0.99), s.failures);
  }
  const double ratio = Percentile(series[0].micros, 0.5) / Percentile(series[1].micros, 0.5);
  std::printf("AgentClient p50 / bare loop p50 = %.2f (target <= 1.20)\n", ratio);

  server.stop();
  serving.join();
  return 0;
}
