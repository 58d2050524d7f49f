// The MCP bridge end to end: a small tools/call through `plugin-host mcp -- plotra-plugin`
// beside the same tool call sent straight over the bus to another plotra-plugin by the minimal
// host (plugin_peers.h), both against one cpp-httplib stand-in service on 127.0.0.1.
//
// The MCP client side is as minimal as the host side: one thread writes request lines and reads
// answer lines, and looks at an answer only to see that it is a success.
//
// Figures:
//  - a small call, request written to answer read: p50 and p99 through the bridge and straight
//    over the bus, in short runs of each in turn so that drift of the machine affects both
//    alike; the ratio of the p50s (target <= 1.3x);
//  - the CPU time plugin-host spends on a call, polling for the plugin's replies included, and in
//    the second after the last call;
//  - calls per second with 64 in flight through the bridge (target >= 5,000/s), and straight over
//    the bus for comparison;
//  - the size of the tools/list result a client gets (every tool with its schema, title and
//    hints), what listing the tools costs a model's context before any call.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "plugin_peers.h"

using namespace ovrin::bench;

namespace {

constexpr char kToken[] = "bench-token-0001";

// plugin-host mcp in front of plotra-plugin, spoken to in JSON-RPC lines.
class McpClient {
 public:
  bool Start(const std::string& url) {
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        std::string(OVRIN_BINARY_DIR) + "/plugin-host", "--no-config-file", "--quiet", "--config",
        "base_url=" + url, "--config", std::string("token=") + kToken, "mcp", "--", Binary()});
    if (!Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})")) {
      return false;
    }
    if (ReadLine().find(R"("result":{"protocolVersion")") == std::string::npos) return false;
    return Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  bool SendCall(int id, const char* tool) {
    return Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{}}})");
  }
  // The next line the bridge writes ("" when its output ended).
  std::string ReadLine() {
    for (;;) {
      const size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[65536];
      auto got = child_->stream()->Read(chunk, sizeof chunk);
      if (!got.ok()) return {};
      buffer_.append(chunk, *got);
    }
  }
  std::string Call(const char* tool) {
    if (!SendCall(1, tool)) return {};
    return ReadLine();
  }
  // The tools/list result's bytes and its number of tools; {0, 0} when it did not come.
  std::pair<size_t, size_t> ListSize() {
    if (!Send(R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})")) return {0, 0};
    const std::string line = ReadLine();
    const std::string head = R"({"jsonrpc":"2.0","id":"list","result":)";
    if (line.rfind(head, 0) != 0) return {0, 0};
    size_t tools = 0;
    for (size_t at = line.find(R"({"name":")"); at != std::string::npos;
         at = line.find(R"({"name":")", at + 1)) {
      ++tools;
    }
    return {line.size() - head.size() - 1, tools};
  }
  // CPU time plugin-host has used so far, in milliseconds.
  double CpuMs() const { return ProcessCpuMs(child_->pid()); }

 private:
  bool Send(std::string line) {
    line += '\n';
    return child_->stream()->Write(line.data(), line.size()).ok();
  }

  std::unique_ptr<ChildProcess> child_;
  std::string buffer_;
  size_t scanned_ = 0;
};

bool Answered(const std::string& line) {
  return line.find(R"("isError":false)") != std::string::npos;
}

// One thread keeps `in_flight` calls outstanding, a new one for every answer; calls per second.
template <class SendFn, class ReadFn, class OkFn>
double Throughput(int in_flight, int total, SendFn send, ReadFn read, OkFn ok, int* failed) {
  int sent = 0, done = 0;
  const auto t0 = Clock::now();
  for (; sent < in_flight; ++sent) send(sent);
  while (done < total) {
    const std::string reply = read();
    if (reply.empty()) return 0;
    ++done;
    if (!ok(reply)) ++*failed;
    if (sent < total) send(sent++);
  }
  return total / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  StandIn server;
  RawHost bus;
  McpClient mcp;
  if (!bus.Start() || !bus.Load(server.url())) {
    std::fprintf(stderr, "plugin did not load\n");
    return 1;
  }
  if (!mcp.Start(server.url())) {
    std::fprintf(stderr, "plugin-host mcp did not start\n");
    return 1;
  }

  const auto [list_bytes, list_tools] = mcp.ListSize();
  if (list_bytes == 0) {
    std::fprintf(stderr, "tools/list failed\n");
    return 1;
  }

  constexpr const char* kTool = "plotra_system_overview";
  for (int i = 0; i < 300; ++i) {
    if (!Succeeded(bus.Call(kTool)) || !Answered(mcp.Call(kTool))) {
      std::fprintf(stderr, "warm-up failed\n");
      return 1;
    }
  }
  // Short runs of each in turn: on a machine shared with other work the load changes from one
  // second to the next, and both kinds of call should meet the same load; yet a process that
  // idles between single calls wakes slower than one in a run of calls, which is not what a
  // client that calls tools one after the other sees.
  constexpr int kRuns = 50;
  constexpr int kPerRun = 100;
  constexpr int kCalls = kRuns * kPerRun;
  std::vector<double> bus_us, mcp_us;
  const double bridge_cpu_before = mcp.CpuMs();
  for (int run = 0; run < kRuns; ++run) {
    for (int i = 0; i < kPerRun; ++i) {
      const auto t0 = Clock::now();
      if (!Succeeded(bus.Call(kTool))) return 1;
      bus_us.push_back(Micros(Clock::now() - t0));
    }
    for (int i = 0; i < kPerRun; ++i) {
      const auto t0 = Clock::now();
      if (!Answered(mcp.Call(kTool))) return 1;
      mcp_us.push_back(Micros(Clock::now() - t0));
    }
  }

  const double bridge_cpu_us = 1000 * (mcp.CpuMs() - bridge_cpu_before) / kCalls;
  // Right after calls back to back the bridge still polls for replies; a client that pauses
  // must soon cost it nothing.
  const double rest_cpu_before = mcp.CpuMs();
  std::this_thread::sleep_for(1s);
  const double rest_cpu_ms = mcp.CpuMs() - rest_cpu_before;

  constexpr int kInFlight = 64;
  constexpr int kTotal = 20000;
  int mcp_failed = 0, bus_failed = 0;
  const double mcp_rate = Throughput(
      kInFlight, kTotal, [&](int id) { mcp.SendCall(id, kTool); }, [&] { return mcp.ReadLine(); },
      Answered, &mcp_failed);
  const double bus_rate = Throughput(
      kInFlight, kTotal, [&](int id) { bus.SendCall("p" + std::to_string(id), kTool); },
      [&] { return bus.ReadFrame(); }, Succeeded, &bus_failed);

  const double bus_p50 = Percentile(bus_us, 0.5);
  const double mcp_p50 = Percentile(mcp_us, 0.5);
  std::printf("plugin-host mcp -- plotra-plugin (%d calls of each kind, in runs of %d in turn)\n",
              kCalls, kPerRun);
  std::printf("  straight over the bus       p50 %8.1f us   p99 %8.1f us\n", bus_p50,
              Percentile(bus_us, 0.99));
  std::printf("  through the MCP bridge      p50 %8.1f us   p99 %8.1f us   (%.2fx the bus p50; "
              "target <= 1.3x)\n",
              mcp_p50, Percentile(mcp_us, 0.99), mcp_p50 / bus_p50);
  std::printf("  plugin-host's CPU time       %8.1f us a call (polling for replies included)\n",
              bridge_cpu_us);
  std::printf("  plugin-host's CPU time       %8.0f ms in the second after the last call\n",
              rest_cpu_ms);
  std::printf("  64 in flight, bridge        %8.0f calls/s (%d calls, %d failed; target >= 5000)\n",
              mcp_rate, kTotal, mcp_failed);
  std::printf("  64 in flight, bus           %8.0f calls/s (%d calls, %d failed)\n", bus_rate,
              kTotal, bus_failed);
  std::printf("  tools/list result           %8zu bytes (%zu tools)\n", list_bytes, list_tools);
  return mcp_failed == 0 && bus_failed == 0 ? 0 : 1;
}
