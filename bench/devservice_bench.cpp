// The stand-in service's answer time on a kept-alive connection: every demo call, every latency
// measured against it and every agent trying the plugin against it pays it. A round opens a new
// connection (one libcurl easy handle, as `curl URL --next URL ...` reuses its connection), sends
// one request and then kFollowing more on the same connection; the figures are the first
// requests' times beside the following ones', over all rounds (target: a following request under
// 5 ms, as fast as the first).
//
//   bench_devservice [--binary PATH]   (default: the plotra-devservice of this build tree)
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"

using Clock = std::chrono::steady_clock;
using ovrin::testing::ChildProcess;

namespace {

constexpr int kRounds = 20;
constexpr int kFollowing = 10;
constexpr char kToken[] = "bench-devservice-token";

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The service's "listening on http://127.0.0.1:<port>" line, read from its standard output.
std::string ListeningURL(ChildProcess& service) {
  std::string out;
  while (out.find('\n') == std::string::npos) {
    char chunk[256];
    auto got = service.stream()->Read(chunk, sizeof chunk);
    if (!got.ok() || *got == 0) return {};
    out.append(chunk, *got);
  }
  const std::string prefix = "listening on ";
  if (out.rfind(prefix, 0) != 0) return {};
  return out.substr(prefix.size(), out.find('\n') - prefix.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = std::string(OVRIN_BINARY_DIR) + "/plotra-devservice";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--binary") == 0) binary = argv[i + 1];
  }
  ChildProcess service({binary, "--port", "0"}, {{"PLOTRA_DEV_TOKEN", kToken}});
  const std::string url = ListeningURL(service);
  if (url.empty()) {
    std::fprintf(stderr, "bench_devservice: %s did not start: %s\n", binary.c_str(),
                 service.Stderr().c_str());
    return 1;
  }
  const std::string target = url + "/v1/agent/system/overview";

  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_slist* headers = curl_slist_append(nullptr, (std::string("X-Agent-Token: ") + kToken).c_str());
  std::vector<double> first, following;
  for (int round = 0; round < kRounds; ++round) {
    CURL* h = curl_easy_init();
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    for (int i = 0; i <= kFollowing; ++i) {
      body.clear();
      const auto start = Clock::now();
      const CURLcode rc = curl_easy_perform(h);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (rc != CURLE_OK || status != 200) {
        std::fprintf(stderr, "bench_devservice: request failed: %s, status %ld\n",
                     curl_easy_strerror(rc), status);
        return 1;
      }
      (i == 0 ? first : following).push_back(ms);
    }
    curl_easy_cleanup(h);
  }
  curl_slist_free_all(headers);
  curl_global_cleanup();

  std::printf("plotra-devservice, %d connections, %d kept-alive requests after the first on each\n",
              kRounds, kFollowing);
  std::printf("  first request:      p50 %6.2f ms  p90 %6.2f ms\n", Percentile(first, 0.5),
              Percentile(first, 0.9));
  std::printf("  following requests: p50 %6.2f ms  p90 %6.2f ms  max %6.2f ms\n",
              Percentile(following, 0.5), Percentile(following, 0.9),
              Percentile(following, 1.0));
  return 0;
}
