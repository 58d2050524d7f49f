#include "pluginsdk/report.h"

#include <cmath>

namespace ovrin::pluginsdk {
namespace {

// Its address is the key of a call's reporter among a context's values.
const char kReporterKey = 0;

}  // namespace

CallReporter CallReporter::For(const ContextPtr& ctx) {
  if (!ctx) return {};
  return CallReporter(std::static_pointer_cast<const Sink>(ctx->Value(&kReporterKey)));
}

ContextPtr CallReporter::Attach(const ContextPtr& ctx, const CallReporter& reporter) {
  return Context::WithValue(ctx, &kReporterKey, reporter.sink_);
}

void CallReporter::Progress(double progress, std::optional<double> total,
                            std::string_view message) const {
  // A number JSON cannot carry would make the whole frame unwritable.
  if (!sink_ || !std::isfinite(progress)) return;
  json::Object params{{"progress", progress}};
  if (total && std::isfinite(*total)) params.emplace("total", *total);
  if (!message.empty()) params.emplace("message", std::string(message));
  sink_->Send(kMethodCallProgress, std::move(params));
}

void CallReporter::Log(std::string_view level, std::string_view message) const {
  if (!sink_) return;
  sink_->Send(kMethodCallLog,
              json::Object{{"level", std::string(level)}, {"message", std::string(message)}});
}

}  // namespace ovrin::pluginsdk
