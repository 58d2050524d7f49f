// example-plugin: the smallest useful plugin on the SDK, to try plugin-host with and to read as a
// starting point for a new plugin.
//
// Three tools:
//   example_echo      repeats a text (parameters with a type, a required flag and a default)
//   example_remember  stores a key and value in the plugin configuration through the host
//                     ("plugin.config.update"), the way plotra_set_token stores its token
//   example_wait      waits for a while or until the host cancels the call
//
// Tools are described with designated initialisers: name the fields you set and leave the rest
// (ParallelGroup, Internal, CleanupSupported, Enum, Items, ...) at their defaults. Beside each
// definition goes its ToolInfo: a title and the hints a client acts on (read-only tools may be
// approved without asking, destructive ones are confirmed first). Only a host that asks for them
// (plugin-host does, the Ovrin host does not) receives them.
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>

#include "ovrin/version.h"
#include "pluginsdk/base.h"
#include "pluginsdk/sdk.h"
#include "pluginsdk/serve_main.h"

namespace {

using namespace ovrin;
using namespace ovrin::pluginsdk;

// Reads an integer argument that may arrive as a number or as digits in a text.
int64_t IntArg(const json::Object& args, const char* key, int64_t fallback) {
  const auto it = args.find(key);
  if (it == args.end()) return fallback;
  if (it->second.is_number()) return static_cast<int64_t>(it->second.get<double>());
  if (it->second.is_string()) {
    const std::string& text = it->second.get_ref<const std::string&>();
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
  }
  return fallback;
}

std::string TextArg(const json::Object& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->second.is_null()) return "";
  if (it->second.is_string()) return it->second.get<std::string>();
  auto text = json::Marshal(it->second);
  return text.ok() ? *text : "";
}

class ExamplePlugin : public ToolPluginBase, public Configurable {
 public:
  ExamplePlugin() : ToolPluginBase("example") {
    const ToolDef echo{
        .Name = "example_echo",
        .Description = "Repeat a text.",
        .Parameters = {StringParam("text", "The text to repeat", true),
                       {.Name = "repeat",
                        .Type = "integer",
                        .Description = "How many times",
                        .Default = int64_t{1}}},
    };
    (void)AddTool(
        echo,
        [](const ContextPtr&, const json::Object& args) {
          const std::string text = TextArg(args, "text");
          if (text.empty()) return ToolOutcome{ErrorResult("text is required"), std::nullopt};
          const int64_t n = IntArg(args, "repeat", 1);
          std::string out;
          for (int64_t i = 0; i < n && i < 100; ++i) out += (i ? " " : "") + text;
          return ToolOutcome{DataResult(out, {{"count", n}}), std::nullopt};
        },
        {.Title = "Echo",
         .Annotations = {.ReadOnlyHint = true, .IdempotentHint = true, .OpenWorldHint = false}});

    const ToolDef remember{
        .Name = "example_remember",
        .Description = "Store a setting in the plugin configuration.",
        .Parameters = {StringParam("key", "Configuration key", true),
                       StringParam("value", "Value to store", true)},
    };
    (void)AddTool(
        remember,
        [this](const ContextPtr& ctx, const json::Object& args) {
          const std::string key = TextArg(args, "key");
          if (key.empty()) return ToolOutcome{ErrorResult("key is required"), std::nullopt};
          std::shared_ptr<SDK> sdk;
          {
            std::lock_guard<std::mutex> g(mu_);
            sdk = sdk_.lock();
          }
          if (!sdk) return ToolOutcome{ErrorResult("not connected to a host"), std::nullopt};
          const auto value = args.find("value");
          auto stored = sdk->UpdatePluginConfig(
              ctx, json::Object{{key, value != args.end() ? value->second : json::Value("")}});
          if (!stored) return ToolOutcome{ErrorResult(stored.error().message()), std::nullopt};
          if (*stored) SetConfig(**stored);
          return ToolOutcome{
              DataResult("stored " + key, {{"keys", static_cast<int64_t>(Config().size())}}),
              std::nullopt};
        },
        // It overwrites the value a key had, which is gone afterwards; the same key and value
        // stored again change nothing more.
        {.Title = "Remember a setting",
         .Annotations = {.ReadOnlyHint = false,
                         .DestructiveHint = true,
                         .IdempotentHint = true,
                         .OpenWorldHint = false}});

    const ToolDef wait{
        .Name = "example_wait",
        .Description = "Wait, then answer; stops early when the call is cancelled.",
        .Parameters = {{.Name = "ms",
                        .Type = "integer",
                        .Description = "Milliseconds to wait",
                        .Default = int64_t{1000}}},
    };
    (void)AddTool(
        wait,
        [](const ContextPtr& ctx, const json::Object& args) -> ToolOutcome {
          const auto limit = std::chrono::milliseconds(IntArg(args, "ms", 1000));
          // A cancelled call answers with why ("context canceled"), at once.
          if (auto err = ctx->SleepFor(limit)) return *err;
          return DataResult("waited " + std::to_string(limit.count()) + "ms", {});
        },
        {.Title = "Wait",
         .Annotations = {.ReadOnlyHint = true, .IdempotentHint = true, .OpenWorldHint = false}});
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
