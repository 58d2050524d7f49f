// What a running tool call tells its host about itself: how far it has come, and log lines that
// belong to it.
//
//   const CallReporter report = CallReporter::For(ctx);
//   for (int64_t i = 0; i < n; ++i) {
//     if (auto err = ctx->SleepFor(step)) return *err;
//     report.Progress(i + 1, n, "step " + std::to_string(i + 1));
//   }
//
// Only a host that granted the plugin-host extensions (extensions.h) hears of it: the SDK then
// gives each tool call's context a reporter that writes EVENT envelopes naming the call in
// reply_to (the bus's events of a streaming call), which such a host routes to whoever made the
// call (plugin-host mcp: notifications/progress for the call's progress token, and
// notifications/message). Params:
//   kMethodCallProgress  {"progress":<number>,"total":<number, when known>,"message":<text>}
//   kMethodCallLog       {"level":"debug|info|warn|error","message":<text>}
// Under any other host, and for a context that is no tool call's, the reporter does nothing, so
// the Ovrin host's frames are what they always were. Nothing waits for an answer: a report is one
// write, and one that cannot be written is dropped (the call's own answer tells the rest).
//
// Threads: a CallReporter is a small handle, copied freely and used from any thread, also after
// the call has ended (a report then goes nowhere the host listens).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "common/context.h"
#include "common/json.h"

namespace ovrin::pluginsdk {

inline constexpr char kMethodCallProgress[] = "plugin-host.progress";
inline constexpr char kMethodCallLog[] = "plugin-host.log";

class CallReporter {
 public:
  // Where reports go: the SDK's side, one per call.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void Send(const char* method, json::Object params) const = 0;
  };

  // A reporter that does nothing.
  CallReporter() = default;
  explicit CallReporter(std::shared_ptr<const Sink> sink) : sink_(std::move(sink)) {}

  // The reporter of the tool call that `ctx` (or an ancestor) belongs to; one that does nothing
  // when there is none.
  static CallReporter For(const ContextPtr& ctx);
  // `ctx` with `reporter` attached (the SDK does this for each tool call; tests too).
  static ContextPtr Attach(const ContextPtr& ctx, const CallReporter& reporter);

  // Whether reports reach a host that listens.
  bool Active() const { return sink_ != nullptr; }
  // How far the call has come: `progress` (rising from report to report) of `total` when it is
  // known, with a short message for people.
  void Progress(double progress, std::optional<double> total = std::nullopt,
                std::string_view message = {}) const;
  // A log line that belongs to the call: level debug, info, warn or error.
  void Log(std::string_view level, std::string_view message) const;

 private:
  std::shared_ptr<const Sink> sink_;
};

}  // namespace ovrin::pluginsdk
