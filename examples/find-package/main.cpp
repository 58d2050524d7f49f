// counter-plugin: a small plugin built outside the SDK's tree against the installed SDK
// (find_package(ovrin), see CMakeLists.txt). Three tools: counter_add adds to a count kept in
// memory, counter_reset sets it to zero or to a named start, counter_countdown counts down a second
// at a time and stops when the host cancels the call.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pluginsdk/base.h"
#include "pluginsdk/report.h"
#include "pluginsdk/serve_main.h"

using namespace ovrin;
using namespace ovrin::pluginsdk;

namespace {

class CounterPlugin : public ToolPluginBase {
 public:
  CounterPlugin() : ToolPluginBase("counter") {
    // Declared once: the SDK checks every call against this before the handler runs.
    (void)AddTool(ToolBuilder("counter_add", "Add to the count and tell the new count.")
                      .Integer("by", "How much").Default(1),
                  [this](const ContextPtr&, const Args& args) -> ToolOutcome {
                    // Handlers run concurrently: the count is shared, so it is locked.
                    std::lock_guard<std::mutex> g(mu_);
                    count_ += args.Int("by");
                    return DataResult(std::to_string(count_), {{"count", count_}});
                  });
    (void)AddTool(ToolBuilder("counter_reset", "Set the count back; tell what it was.")
                      .Enum("to", "Where to start", {"zero", "hundred"}).Default("zero"),
                  [this](const ContextPtr&, const Args& args) -> ToolOutcome {
                    std::lock_guard<std::mutex> g(mu_);
                    const int64_t was = count_;
                    count_ = args.String("to") == "hundred" ? 100 : 0;
                    return DataResult(std::to_string(was), {{"was", was}, {"count", count_}});
                  });
    (void)AddTool(ToolBuilder("counter_countdown", "Count down from a number, a second at a time.")
                      .Integer("from", "Start").Required().Min(0),
                  [](const ContextPtr& ctx, const Args& args) -> ToolOutcome {
                    const int64_t from = args.Int("from");
                    const CallReporter report = CallReporter::For(ctx);
                    for (int64_t left = from; left > 0; --left) {
                      // Ends at once when the host cancels the call: answer with why.
                      if (auto err = ctx->SleepFor(std::chrono::seconds(1))) return *err;
                      report.Progress(static_cast<double>(from - left + 1),
                                      static_cast<double>(from));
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
