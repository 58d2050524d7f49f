// counter-plugin: a small plugin built outside the SDK's tree against the installed SDK
// (find_package(ovrin), see CMakeLists.txt). Two tools: counter_add adds to a count kept in memory,
// counter_countdown counts down a second at a time and stops when the host cancels the call.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pluginsdk/base.h"
#include "pluginsdk/serve_main.h"

using namespace ovrin;
using namespace ovrin::pluginsdk;

namespace {

// A number argument as an integer: the host sends numbers as doubles.
int64_t IntArg(const json::Object& args, const std::string& name, int64_t fallback) {
  auto it = args.find(name);
  return it != args.end() && it->second.is_number() ? it->second.get<int64_t>() : fallback;
}

class CounterPlugin : public ToolPluginBase {
 public:
  CounterPlugin() : ToolPluginBase("counter") {
    (void)AddTool({.Name = "counter_add",
                   .Description = "Add to the count and tell the new count.",
                   .Parameters = {{.Name = "by", .Type = "integer", .Description = "How much",
                                   .Default = int64_t{1}}}},
                  [this](const ContextPtr&, const json::Object& args) {
                    // Handlers run concurrently: the count is shared, so it is locked.
                    std::lock_guard<std::mutex> g(mu_);
                    count_ += IntArg(args, "by", 1);
                    return DataResult(std::to_string(count_), {{"count", count_}});
                  });
    (void)AddTool({.Name = "counter_countdown",
                   .Description = "Count down from a number, a second at a time.",
                   .Parameters = {{.Name = "from", .Type = "integer", .Description = "Start",
                                   .Required = true}}},
                  [](const ContextPtr& ctx, const json::Object& args) -> ToolOutcome {
                    const int64_t from = IntArg(args, "from", -1);
                    if (from < 0) return ErrorResult("from must be a number of 0 or more");
                    for (int64_t left = from; left > 0; --left) {
                      // Ends at once when the host cancels the call: answer with why.
                      if (auto err = ctx->SleepFor(std::chrono::seconds(1))) return *err;
                    }
                    return DataResult("lift-off", {{"from", from}});
                  });
  }

 private:
  std::mutex mu_;  // guards count_
  int64_t count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return ServeMain(argc, argv, std::make_shared<CounterPlugin>(),
                   {.name = "counter-plugin", .version = "1.0.0"});
}
