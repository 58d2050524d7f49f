// A small plugin on ServeMain for the tests that drive it as a program (serve_main_test.cpp).
// SERVE_PLUGIN_SHAPE picks its shape: "nameless" adds a tool without a name beside the others,
// "hooks" adds a hook, "config" asks for "plugin.config.update" beside the minimal set.
#include <cstdlib>
#include <memory>
#include <string>

#include "common/logger.h"
#include "pluginsdk/base.h"
#include "pluginsdk/serve_main.h"

using namespace ovrin;
using namespace ovrin::pluginsdk;

int main(int argc, char** argv) {
  const char* shape_env = std::getenv("SERVE_PLUGIN_SHAPE");
  const std::string shape = shape_env ? shape_env : "";
  ServeOptions options{.name = "serve-plugin", .version = "9.8.7"};
  if (shape == "config") options.extra_caps = {"plugin.config.update"};
  return ServeMain(argc, argv, options, [&shape]() -> std::shared_ptr<Plugin> {
    auto plugin = std::make_shared<ToolPluginBase>("serveplug");
    (void)plugin->AddTool({.Name = "lookup", .Description = "Reads a required argument."},
                          [](const ContextPtr&, const json::Object& args) {
                            // Throws (map::at) when "key" is missing.
                            return DataResult(args.at("key").get<std::string>(), {});
                          });
    (void)plugin->AddTool({.Name = "nap", .Description = "Sleeps until cancelled."},
                          [](const ContextPtr& ctx, const json::Object&) -> ToolOutcome {
                            Logger::Default().Debug("serveplug.nap_started");
                            if (auto err = ctx->SleepFor(std::chrono::hours(1))) return *err;
                            return DataResult("slept an hour", {});
                          });
    if (shape == "nameless") {
      (void)plugin->AddTool({.Description = "No name."},
                            [](const ContextPtr&, const json::Object&) { return DataResult("", {}); });
    }
    if (shape == "hooks") {
      (void)plugin->AddHook({.ID = "h1", .Type = "pre_tool", .ToolName = "lookup"},
                            [](const ContextPtr&, const HookEvent&) { return HookOutcome{}; });
    }
    return plugin;
  });
}
