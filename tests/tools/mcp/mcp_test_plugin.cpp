// The plugin the MCP bridge tests run behind plugin-host mcp: small tools that each show one
// thing the bridge must carry, and stderr lines that tell a test what the plugin saw.
//
//   echo    answers its text at once (output, and data {"text": ...})
//   fail    a failed result with data, as a service refusal looks (its text is not read)
//   slow    says "slow started <tag>" on stderr, then waits until the call is cancelled
//           ("slow cancelled <tag>") or `ms` pass. With `linger` it goes on for that many ms
//           after a CANCEL, the way a plugin does that finishes a step first, and then says
//           "slow lingered <tag>"; with `report` it reports its own progress as it starts and
//           (with a log line) all along its lingering, which a client that let go of the call
//           must never hear of
//   grow    registers one more tool, "extra", with the host
//   shrink  unregisters "extra"
//   die     says "dying on purpose" on stderr and exits with status 7 in the middle of the call
//   log     sends the host a log record ("system.log") with the given level and message
//   hidden  an Internal tool, which no client may see
// echo and slow say they are read-only (with titles); the plugin gives a title and instructions.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pluginsdk/base.h"
#include "pluginsdk/report.h"
#include "pluginsdk/sdk.h"

namespace {

using namespace ovrin;
using namespace ovrin::pluginsdk;

std::string Text(const json::Object& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

int64_t Integer(const json::Object& args, const char* key, int64_t otherwise) {
  const auto it = args.find(key);
  if (it == args.end() || !it->second.is_number()) return otherwise;
  return static_cast<int64_t>(it->second.get<double>());
}

void Say(const std::string& line) {
  const std::string out = line + "\n";
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

// Slow calls still running. Serving cancels them as it ends but does not wait for them, so main
// waits (boundedly) for their last stderr line before the process exits: a test that closes the
// bridge's input looks for "slow cancelled" and must not depend on which thread runs first.
struct SlowCalls {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void Enter() {
    std::lock_guard<std::mutex> g(mu);
    ++running;
  }
  void Leave() {
    std::lock_guard<std::mutex> g(mu);
    --running;
    cv.notify_all();
  }
  void WaitForNone() {
    std::unique_lock<std::mutex> lock(mu);
    (void)cv.wait_for(lock, std::chrono::seconds(5), [&] { return running == 0; });
  }
};
SlowCalls slow_calls;

class TestPlugin : public ToolPluginBase {
 public:
  TestPlugin() : ToolPluginBase("mcptest") {
    (void)AddTool({.Name = "echo",
                   .Description = "Answer the text.",
                   .Parameters = {StringParam("text", "What to answer", true),
                                  StringParam("token", "Not read (traces mask it)", false)}},
                  [](const ContextPtr&, const json::Object& args) {
                    const std::string text = Text(args, "text");
                    return ToolOutcome{DataResult(text, {{"text", text}}), std::nullopt};
                  },
                  {.Title = "Echo",
                   .Annotations = {.ReadOnlyHint = true,
                                   .DestructiveHint = false,
                                   .IdempotentHint = true,
                                   .OpenWorldHint = false}});
    (void)AddTool({.Name = "fail",
                   .Description = "Fail the way a refused request does.",
                   .Parameters = {StringParam("text", "Not read", false)}},
                  [](const ContextPtr&, const json::Object&) {
                    ToolResult r = ErrorResult("not found: 999");
                    r.Data = {{"status_code", int64_t{404}}};
                    return ToolOutcome{r, std::nullopt};
                  });
    (void)AddTool(
        {.Name = "slow",
         .Description = "Wait until cancelled.",
         .Parameters = {StringParam("tag", "Named in the stderr lines", false),
                        {.Name = "ms", .Type = "integer", .Description = "Give up after",
                         .Default = int64_t{60000}},
                        IntegerParam("linger", "Milliseconds to go on after a CANCEL", false),
                        BooleanParam("report", "Report its own progress", false)}},
        [](const ContextPtr& ctx, const json::Object& args) {
          const std::string tag = Text(args, "tag");
          const int64_t ms = Integer(args, "ms", 60000);
          const int64_t linger = Integer(args, "linger", 0);
          const auto report_it = args.find("report");
          const bool report = report_it != args.end() && report_it->second == true;
          const CallReporter reporter = CallReporter::For(ctx);
          slow_calls.Enter();
          // Before anything else: a client that has heard of it knows the heartbeat gave way.
          if (report) reporter.Progress(1, std::nullopt, "started");
          Say("slow started " + tag);
          auto [timed, cancel] = Context::WithTimeout(ctx, std::chrono::milliseconds(ms));
          struct Never : Waitable {};
          auto w = std::make_shared<Never>();
          std::unique_lock<std::mutex> lock(w->mu);
          (void)timed->WaitUntil(w, lock, [] { return false; });
          cancel();
          const bool cancelled = ctx->Err().has_value();
          if (cancelled) Say("slow cancelled " + tag);
          if (cancelled && linger > 0) {
            // At least one report, at once: the host has just withdrawn the call.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(linger);
            for (int step = 2;; ++step) {
              if (report) {
                reporter.Progress(step, std::nullopt, "still going");
                reporter.Log("info", "still going " + tag);
              }
              if (std::chrono::steady_clock::now() >= until) break;
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            Say("slow lingered " + tag);
          }
          slow_calls.Leave();
          if (cancelled) return ToolOutcome{ErrorResult("cancelled"), std::nullopt};
          return ToolOutcome{DataResult("slept", {}), std::nullopt};
        },
        {.Title = "Slow", .Annotations = {.ReadOnlyHint = true}});
    (void)AddTool({.Name = "grow", .Description = "Offer the tool extra as well."},
                  [this](const ContextPtr& ctx, const json::Object&) {
                    const ToolDef extra{.Name = "extra",
                                        .Description = "A tool that came later.",
                                        .Parameters = {IntegerParam("n", "A number", false)}};
                    (void)AddTool(extra, [](const ContextPtr&, const json::Object&) {
                      return ToolOutcome{DataResult("extra ran", {}), std::nullopt};
                    });
                    auto r = sdk()->RegisterTools(ctx, {extra});
                    return ToolOutcome{r ? DataResult("grown", {}) : ErrorResult(r.error().message()),
                                       std::nullopt};
                  });
    (void)AddTool({.Name = "shrink", .Description = "Withdraw the tool extra."},
                  [this](const ContextPtr& ctx, const json::Object&) {
                    auto r = sdk()->UnregisterTools(ctx, {"extra"});
                    return ToolOutcome{r ? DataResult("shrunk", {}) : ErrorResult(r.error().message()),
                                       std::nullopt};
                  });
    (void)AddTool({.Name = "die", .Description = "Exit in the middle of the call."},
                  [](const ContextPtr&, const json::Object&) -> ToolOutcome {
                    Say("dying on purpose");
                    std::_Exit(7);
                  });
    (void)AddTool({.Name = "log",
                   .Description = "Send the host a log record.",
                   .Parameters = {StringParam("level", "debug, info, warn or error", true),
                                  StringParam("message", "The record's message", true)}},
                  [this](const ContextPtr& ctx, const json::Object& args) {
                    auto r = sdk()->Log(ctx, Text(args, "level"), Text(args, "message"),
                                        {{"tool", "log"}});
                    return ToolOutcome{r ? DataResult("logged", {}) : ErrorResult(r.error().message()),
                                       std::nullopt};
                  });
    (void)AddTool({.Name = "hidden", .Description = "Only for the host.", .Internal = true},
                  [](const ContextPtr&, const json::Object&) {
                    return ToolOutcome{DataResult("hidden ran", {}), std::nullopt};
                  });
  }

  void Bind(const std::shared_ptr<SDK>& sdk) {
    std::lock_guard<std::mutex> g(mu_);
    sdk_ = sdk;
  }

 private:
  std::shared_ptr<SDK> sdk() {
    std::lock_guard<std::mutex> g(mu_);
    return sdk_.lock();
  }

  std::mutex mu_;  // guards sdk_
  std::weak_ptr<SDK> sdk_;
};

}  // namespace

int main() {
  auto plugin = std::make_shared<TestPlugin>();
  auto sdk = SDK::New(plugin);
  sdk->SetCapsWanted({"tool.register", "tool.unregister"});
  sdk->SetPluginInfo({.Title = "MCP test plugin",
                      .Version = "9.9.9",
                      .Instructions = "Tools that show what the bridge carries."});
  plugin->Bind(sdk);
  const bool served = sdk->ServeStdio(Context::Background()).ok();
  slow_calls.WaitForNone();
  return served ? 0 : 1;
}
