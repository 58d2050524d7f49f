#include "plugin-host/call.h"

#include <cstdio>

#include "plugin-host/render.h"

namespace ovrin::tools {
namespace {

void WriteAll(std::FILE* f, std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

void PrintOut(const Redactor& redactor, const std::string& text) {
  WriteAll(stdout, ForTerminal(redactor.Scrub(text)));
}

void PrintErr(const Redactor* redactor, const std::string& text) {
  WriteAll(stderr, "plugin-host: " + ForTerminal(redactor != nullptr ? redactor->Scrub(text) : text));
}

int ExitFor(const Error& err) {
  if (err.Is(ErrInterrupted())) return kExitInterrupted;
  if (IsUsageError(err)) return kExitUsage;
  return kExitPluginFailed;
}

int RunCall(PluginHost& host, const std::string& name, const std::vector<std::string>& args,
            const CallOptions& options) {
  auto tool = FindTool(host.Tools(), name);
  if (!tool) {
    PrintErr(&host.redactor(), tool.error().message());
    return kExitUsage;
  }
  auto parsed = ParseToolArgs(**tool, args, options.input);
  if (!parsed) {
    PrintErr(&host.redactor(), parsed.error().message());
    return kExitUsage;
  }
  auto result = host.Call(name, *parsed);
  if (!result) {
    PrintErr(&host.redactor(), result.error().message());
    return ExitFor(result.error());
  }
  if (options.json) {
    // For scripts: the JSON as it stands (no control characters can be in it, JSON escapes them),
    // with secrets masked in whatever spelling they take.
    WriteAll(stdout, host.redactor().Scrub(RenderToolResultJSON(*result)));
  } else {
    std::string text = RenderToolResult(*result);
    if (auto advice = AdviceFor(*result, host.Config(), options.getenv)) text += "\n" + *advice;
    PrintOut(host.redactor(), text);
  }
  return result->Success ? kExitOK : kExitToolFailed;
}

}  // namespace ovrin::tools
