// The SDK end to end in one process: a fake host over a socketpair sends tool.execute requests for
// a trivial tool. Measures one call at a time (p50/p99), many in flight (calls per second), and
// resident memory before, right after and a while after a burst of 1,000 concurrent calls.
#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "pluginsdk/sdk.h"

using namespace ovrin;
using namespace ovrin::pluginsdk;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

long StatusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t len = std::char_traits<char>::length(name);
  while (std::getline(f, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(len));
  }
  return -1;
}

long RssKiB() { return StatusField("VmRSS:"); }
// Threads of this whole process: the SDK's request pools, the host's and the SDK's read loops.
long ThreadCount() { return StatusField("Threads:"); }

std::shared_ptr<ToolPluginBase> TrivialPlugin() {
  auto p = std::make_shared<ToolPluginBase>("bench");
  ToolDef def;
  def.Name = "ping";
  def.Description = "answers at once";
  (void)p->AddTool(def, [](const ContextPtr&, const json::Object& args) {
    return ToolOutcome{DataResult("pong", args), std::nullopt};
  });
  return p;
}

// Sends `n` requests at once and waits for all replies; returns the seconds taken.
double Burst(testing::FakeHost& host, int n) {
  std::vector<pluginbus::Envelope> reqs;
  std::set<std::string> ids;
  for (int i = 0; i < n; ++i) {
    reqs.push_back(pluginbus::NewRequest(pluginbus::kMethodToolExecute,
                                         testing::ToolCall("ping", {{"i", i}})));
    ids.insert(reqs.back().ID);
  }
  const size_t before = host.Log().size();
  auto t0 = Clock::now();
  for (const auto& r : reqs) (void)host.Send(r);
  size_t answered = 0;
  host.WaitForIncoming(
      [&](const pluginbus::Envelope& e) { return ids.count(e.ID) && ++answered == ids.size(); },
      60s);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)before;
  return secs;
}

}  // namespace

int main() {
  SetLogLevel(LogLevel::kWarn);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
  testing::FakeHost host(std::make_shared<FdStream>(fds[1], fds[1], FdStream::OnClose::kCloseFds));
  auto sdk = SDK::New(TrivialPlugin());
  auto stream = std::make_shared<FdStream>(fds[0], fds[0], FdStream::OnClose::kCloseFds);
  auto served = std::async(std::launch::async,
                           [&] { return sdk->ServeRW(Context::Background(), stream); });
  host.WaitForRequest(pluginbus::kMethodSystemHello);
  (void)host.Request(pluginbus::kMethodLifecycleLoad, json::Value::object());

  // One call at a time.
  std::vector<double> us;
  const int n = 5000;
  for (int i = 0; i < n + 500; ++i) {
    auto t0 = Clock::now();
    auto r = host.Request(pluginbus::kMethodToolExecute, testing::ToolCall("ping", {{"i", i}}));
    double dt = std::chrono::duration<double>(Clock::now() - t0).count() * 1e6;
    if (!r.ok()) std::printf("call failed: %s\n", r.error().message().c_str());
    if (i >= 500) us.push_back(dt);
  }
  std::sort(us.begin(), us.end());
  std::printf("one call at a time: p50 %.1f us, p99 %.1f us, %.0f calls/s\n", us[n / 2],
              us[n * 99 / 100], 1e6 * n / [&] { double s = 0; for (double u : us) s += u; return s; }());

  // Many in flight. The host's log grows with every envelope, so it is emptied between bursts.
  host.ClearLog();
  malloc_trim(0);
  long idle = RssKiB();
  double total = 0;
  const int rounds = 5, per = 1000;
  long after = 0;
  for (int r = 0; r < rounds; ++r) {
    total += Burst(host, per);
    after = std::max(after, RssKiB());
    host.ClearLog();
  }
  std::printf("1000 in flight: %.0f calls/s (%d bursts); threads after: %ld\n",
              rounds * per / total, rounds, ThreadCount());

  // Idle task threads exit after their linger (2 s); freed heap goes back to the system.
  std::this_thread::sleep_for(3s);
  malloc_trim(0);
  long settled = RssKiB();
  std::printf("resident memory: idle %ld KiB, peak during bursts %ld KiB, 3 s later %ld KiB "
              "(threads left: %ld)\n",
              idle, after, settled, ThreadCount());

  host.Close();
  (void)served.get();
}
