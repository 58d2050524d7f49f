// example-plugin: the smallest useful plugin on the SDK, to try plugin-host with and to read as a
// starting point for a new plugin.
//
// Three tools:
//   example_echo      repeats a text
//   example_remember  stores a key and value in the plugin configuration through the host
//                     ("plugin.config.update"), the way plotra_set_token stores its token
//   example_wait      waits for a while, telling its progress, or until the host cancels the call
//
// Each tool is declared once with ToolBuilder: its parameters with their types, what is required,
// defaults and bounds, and the title and hints a client acts on (read-only tools may be approved
// without asking, destructive ones are confirmed first). The SDK checks every call against that
// before the handler runs, so a handler reads its arguments from Args as they are declared and
// never re-checks them.
#include <chrono>
#include <memory>
#include <mutex>

#include "ovrin/version.h"
#include "pluginsdk/base.h"
#include "pluginsdk/report.h"
#include "pluginsdk/serve_main.h"

namespace {

using namespace ovrin;
using namespace ovrin::pluginsdk;

class ExamplePlugin : public ToolPluginBase, public Configurable {
 public:
  ExamplePlugin() : ToolPluginBase("example") {
    const auto echo = ToolBuilder("example_echo", "Repeat a text.")
                          .String("text", "The text to repeat").Required()
                          .Integer("repeat", "How many times").Default(1).Min(0).Max(100)
                          .Title("Echo").ReadOnly().Idempotent().OpenWorld(false);
    (void)AddTool(echo, [](const ContextPtr&, const Args& args) -> ToolOutcome {
      const int64_t n = args.Int("repeat");
      std::string out;
      for (int64_t i = 0; i < n; ++i) out += (i ? " " : "") + args.String("text");
      return DataResult(out, {{"count", n}});
    });

    // It overwrites the value a key had, which is gone afterwards; the same key and value stored
    // again change nothing more.
    const auto remember =
        ToolBuilder("example_remember", "Store a setting in the plugin configuration.")
            .String("key", "Configuration key").Required()
            .String("value", "Value to store").Required()
            .Title("Remember a setting").ReadOnly(false).Destructive().Idempotent()
            .OpenWorld(false);
    (void)AddTool(remember, [this](const ContextPtr& ctx, const Args& args) -> ToolOutcome {
      std::shared_ptr<SDK> sdk;
      {
        std::lock_guard<std::mutex> g(mu_);
        sdk = sdk_.lock();
      }
      if (!sdk) return ErrorResult("not connected to a host");
      const std::string key = args.String("key");
      auto stored = sdk->UpdatePluginConfig(ctx, json::Object{{key, args.String("value")}});
      if (!stored) return stored.error();
      if (*stored) SetConfig(**stored);
      return DataResult("stored " + key, {{"keys", static_cast<int64_t>(Config().size())}});
    });

    const auto wait =
        ToolBuilder("example_wait", "Wait, then answer; stops early when the call is cancelled.")
            .Integer("ms", "Milliseconds to wait").Default(1000).Min(0)
            .Title("Wait").ReadOnly().Idempotent().OpenWorld(false);
    (void)AddTool(wait, [](const ContextPtr& ctx, const Args& args) -> ToolOutcome {
      constexpr int kSteps = 10;
      const std::chrono::milliseconds limit(args.Int("ms"));
      // Progress and log lines reach a host that listens (plugin-host mcp tells them to its
      // client); under any other host they cost nothing.
      const CallReporter report = CallReporter::For(ctx);
      report.Log("info", "waiting " + std::to_string(limit.count()) + " ms");
      for (int step = 1; step <= kSteps; ++step) {
        // A cancelled call answers with why ("context canceled"), at once.
        if (auto err = ctx->SleepFor(limit / kSteps)) return *err;
        report.Progress(step, kSteps, std::to_string(step * 10) + "%");
      }
      return DataResult("waited " + std::to_string(limit.count()) + "ms", {});
    });
  }

  void Bind(const std::shared_ptr<SDK>& sdk) {
    std::lock_guard<std::mutex> g(mu_);
    sdk_ = sdk;
  }

  Result<void> OnConfigUpdate(const ContextPtr&, const json::Object& config) override {
    SetConfig(config);
    return Ok();
  }

 private:
  std::mutex mu_;  // guards sdk_
  std::weak_ptr<SDK> sdk_;
};

}  // namespace

int main(int argc, char** argv) {
  auto plugin = std::make_shared<ExamplePlugin>();
  return ServeMain(
      argc, argv, plugin,
      {.name = "example-plugin",
       .version = OVRIN_VERSION,
       .extra_caps = {"plugin.config.update"},  // example_remember stores through it
       .setup = [&plugin](const std::shared_ptr<SDK>& sdk) {
         sdk->SetPluginInfo({.Title = "Example plugin",
                             .Version = OVRIN_VERSION,
                             .Instructions = "Three small tools to try a host with: example_echo "
                                             "repeats a text, example_remember stores a setting, "
                                             "example_wait waits until its time passes or the "
                                             "call is cancelled."});
         plugin->Bind(sdk);
       }});
}
