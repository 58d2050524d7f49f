// The plugin bus: envelope encoding and decoding rates, large envelopes, and the round trip of a
// Call answered by a peer Conn over a socketpair.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "pluginbus/framing.h"
#include "pluginbus/transport.h"

using namespace ovrin;
using namespace ovrin::pluginbus;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Envelope SmallRequest() {
  Envelope e = NewRequest(
      pluginbus::kMethodToolExecute,
      json::Value{{"name", "plotra_list_projects"},
                  {"args", {{"page", 2}, {"page_size", 10}, {"search", "都市 逆袭"}}}});
  e.Meta.PluginID = "plotra";
  e.Meta.Caps = {"tool.register", "tool.unregister", "plugin.config.update", "system.log",
                 "system.ping"};
  return e;
}

json::Value LargeDocument(size_t target_bytes) {
  json::Value episodes = json::Value::array();
  size_t size = 0;
  for (int i = 0; size < target_bytes; ++i) {
    json::Value ep{{"episode_number", i},
                   {"title", "第" + std::to_string(i) + "集：重生归来"},
                   {"scenes",
                    {{{"location", "城市天台"}, {"time", "夜"}, {"characters", {"林晚", "顾沉"}}},
                     {{"location", "公司会议室"}, {"time", "日"}, {"characters", {"林晚"}}}}},
                   {"content", "林晚站在天台边缘，回想起前世的种种背叛。她握紧拳头，发誓这一世"
                               "一定要让所有伤害过她的人付出代价。顾沉的身影出现在门口。"},
                   {"duration_minutes", 1.5 + i % 3},
                   {"hooks", {{"opening", true}, {"cliffhanger", i % 2 == 0}}}};
    size += ep.dump().size();
    episodes.push_back(std::move(ep));
  }
  return json::Value{{"project_id", 9}, {"version_number", 3}, {"episodes", std::move(episodes)}};
}

void EnvelopeRates() {
  const Envelope small = SmallRequest();
  const std::string small_text = *EncodeEnvelope(small);
  const int n = 200000;

  auto t0 = Clock::now();
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) bytes += EncodeEnvelope(small)->size();
  auto encode = Seconds(Clock::now() - t0);

  t0 = Clock::now();
  size_t ok = 0;
  for (int i = 0; i < n; ++i) {
    auto v = json::Parse(small_text);
    ok += DecodeEnvelope(*v).ok();
  }
  auto decode = Seconds(Clock::now() - t0);
  std::printf("small envelope (%zu bytes): encode %.0f/s, decode %.0f/s (%zu ok)\n",
              small_text.size(), n / encode, n / decode, ok);
  (void)bytes;
}

// Median time of `op` over `n` runs. Results are kept until all runs are done, so that freeing
// a large tree (as costly as building it) is not counted against either side.
template <class Op>
double MedianSeconds(int n, Op op) {
  std::vector<double> times;
  std::vector<decltype(op())> keep;
  keep.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    keep.push_back(op());
    times.push_back(Seconds(Clock::now() - t0));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void LargeEnvelope() {
  // As the bus meets it: a document read from the wire (its nodes allocated in reading order).
  json::Value doc = *json::Parse(LargeDocument(4 << 20).dump());
  Envelope big = NewResponse("x", doc);
  const std::string text = *EncodeEnvelope(big);
  const double mb = text.size() / 1e6;
  const int n = 9;

  // A first round of each warms the heap, so that neither side pays for fresh pages alone.
  for (int warm = 0; warm < 2; ++warm) {
    (void)MedianSeconds(n, [&] { return *DecodeEnvelope(*json::Parse(text)); });
    (void)MedianSeconds(n, [&] { return nlohmann::json::parse(text); });
  }
  double ours_w = MedianSeconds(n, [&] { return *EncodeEnvelope(big); });
  double nl_w = MedianSeconds(n, [&] { return doc.dump(); });
  double ours_r = MedianSeconds(n, [&] { return *DecodeEnvelope(*json::Parse(text)); });
  double nl_r = MedianSeconds(n, [&] { return nlohmann::json::parse(text); });

  std::printf("4 MB envelope (%.1f MB): writer %.0f MB/s (nlohmann dump %.0f MB/s, %.1fx); "
              "reader %.0f MB/s (nlohmann parse %.0f MB/s, %.1fx)\n",
              mb, mb / ours_w, mb / nl_w, nl_w / ours_w, mb / ours_r, mb / nl_r, nl_r / ours_r);
}

// The floor under any round trip on this machine: two threads passing one byte back and forth
// over a socketpair (each hop wakes a sleeping thread).
void BarePingPong() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  std::thread peer([&] {
    char c;
    while (::read(fds[1], &c, 1) == 1) (void)::write(fds[1], &c, 1);
  });
  std::vector<double> us;
  for (int i = 0; i < 21000; ++i) {
    auto t0 = Clock::now();
    char c = 'x';
    (void)::write(fds[0], &c, 1);
    (void)::read(fds[0], &c, 1);
    if (i >= 1000) us.push_back(Seconds(Clock::now() - t0) * 1e6);
  }
  ::shutdown(fds[0], SHUT_RDWR);
  peer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  std::sort(us.begin(), us.end());
  std::printf("bare one-byte ping-pong between two threads: p50 %.1f us\n", us[us.size() / 2]);
}

void RoundTrip() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  auto a_stream = std::make_shared<FdStream>(fds[0], fds[0], FdStream::OnClose::kCloseFds);
  auto b_stream = std::make_shared<FdStream>(fds[1], fds[1], FdStream::OnClose::kCloseFds);
  std::shared_ptr<Conn> b;
  b = Conn::New("peer", b_stream, [&](Envelope req) {
    (void)b->Send(NewResponse(req.ID, json::Value::object()));
  });
  auto a = Conn::New("caller", a_stream, nullptr);
  std::thread la([&] { a->ReadLoop(Context::Background()); });
  std::thread lb([&] { b->ReadLoop(Context::Background()); });

  const int n = 20000;
  std::vector<double> us;
  us.reserve(n);
  auto bg = Context::Background();
  for (int i = 0; i < n + 1000; ++i) {
    auto t0 = Clock::now();
    auto r = a->Call(bg, pluginbus::kMethodToolRegister, json::Value{{"names", {"a"}}},
                     std::chrono::seconds(30));
    auto dt = Seconds(Clock::now() - t0) * 1e6;
    if (!r.ok()) std::printf("call failed: %s\n", r.error().message().c_str());
    if (i >= 1000) us.push_back(dt);  // the first thousand warm up
  }
  std::sort(us.begin(), us.end());
  std::printf("Call round trip over a socketpair: p50 %.1f us, p99 %.1f us (%d calls)\n",
              us[us.size() / 2], us[us.size() * 99 / 100], n);
  (void)a->Close();
  (void)b->Close();
  la.join();
  lb.join();
}

}  // namespace

int main() {
  EnvelopeRates();
  LargeEnvelope();
  BarePingPong();
  RoundTrip();
}
