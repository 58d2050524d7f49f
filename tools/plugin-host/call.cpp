/*
 * Reads the words of `tools` and `call`, runs them against a PluginHost and prints the outcome.
 * Text for a person goes through PrintOut or PrintErr, which mask secrets with the host's
 * redactor, escape control characters through ForTerminal and end the text with a line feed.
 * RunCall works in steps: it looks up the tool, reads the arguments (ParseToolArgs), checks their
 * types (CheckArgs), calls the host and renders the result. It stops at the first step that fails
 * and returns the exit status for it. RunTools picks all tools or the named one, then renders them
 * in the chosen format.
 */
#include "plugin-host/call.h"

#include <algorithm>
#include <cstdio>

#include "plugin-host/render.h"
#include "pluginsdk/check_args.h"

namespace ovrin::tools {
namespace {

// Adds a line feed only when one is missing, so "ok" and "ok\n" both print as one line; the flush
// after every write keeps stdout and stderr text in the order it was written when both go to one
// file.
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
  // Without a redactor, before the plugin runs, the text is still escaped for the terminal but
  // nothing is masked.
  WriteAll(stderr, "plugin-host: " + ForTerminal(redactor != nullptr ? redactor->Scrub(text) : text));
}

int ExitFor(const Error& err) {
  // Checked first, so an interruption gets 130 even if the same error also counts as a usage
  // error.
  if (err.Is(ErrInterrupted())) return kExitInterrupted;
  if (IsUsageError(err)) return kExitUsage;
  return kExitPluginFailed;
}

Result<ToolsRequest> ParseToolsWords(const std::vector<std::string>& words) {
  ToolsRequest out;
  for (const std::string& w : words) {
    if (w == "--json" || w == "--markdown") {
      const ToolsFormat f = w == "--json" ? ToolsFormat::kJSON : ToolsFormat::kMarkdown;
      // Only mixing the two flags fails; "--json --json" just sets kJSON twice.
      if (out.format && *out.format != f) {
        return Error("tools: --json and --markdown exclude each other");
      }
      out.format = f;
    } else if (w.size() > 1 && w.front() == '-') {
      return Error("tools: unknown option " + w);
    } else if (!out.name.empty()) {
      return Error("tools: one tool name at most");
    } else {
      out.name = w;
    }
  }
  return out;
}

int RunTools(const PluginHost& host, const std::string& name, ToolsFormat format) {
  std::vector<pluginsdk::ToolDef> chosen;
  if (name.empty()) {
    chosen = host.Tools();
  } else {
    auto tool = FindTool(host.Tools(), name);
    if (!tool) {
      PrintErr(&host.redactor(), tool.error().message());
      return kExitUsage;
    }
    // The found definition is copied into `chosen`, so every format below renders from one vector.
    chosen.push_back(**tool);
  }
  switch (format) {
    case ToolsFormat::kJSON:
      PrintOut(host.redactor(), RenderToolJSON(chosen));
      break;
    case ToolsFormat::kMarkdown:
      PrintOut(host.redactor(), RenderToolMarkdown(chosen));
      break;
    case ToolsFormat::kBrief:
      // One tool asked for by name is shown in full: that is why it was named.
      if (name.empty()) {
        // With tools "ls" and "fetch", width is 5: "ls" gets 5 spaces and "fetch" gets 2, so both
        // descriptions start at column 7.
        size_t width = 0;
        for (const auto& t : chosen) width = std::max(width, t.Name.size());
        std::string text;
        for (const auto& t : chosen) {
          text += t.Name + std::string(width - t.Name.size() + 2, ' ') + t.Description + "\n";
        }
        PrintOut(host.redactor(), text);
        break;
      }
      // A named tool in brief format is printed by the table case.
      [[fallthrough]];
    case ToolsFormat::kTable:
      PrintOut(host.redactor(), RenderToolTable(chosen));
      break;
  }
  return kExitOK;
}

Result<CallRequest> ParseCallWords(const std::vector<std::string>& words) {
  CallRequest out;
  for (const std::string& w : words) {
    // --json is recognised at any position; every other word after the name, even one starting
    // with '-', becomes an argument.
    if (w == "--json") {
      out.json = true;
    } else if (out.name.empty()) {
      out.name = w;
    } else {
      out.args.push_back(w);
    }
  }
  if (out.name.empty()) return Error("usage: call [--json] NAME [JSON | key=value ...]");
  return out;
}

int RunCall(PluginHost& host, const std::string& name, const std::vector<std::string>& args,
            const CallOptions& options, std::optional<Error>* failure) {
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
  // Values given as JSON are checked against their types as the words were. A missing required
  // parameter is left to the plugin, whose own words for it the person then reads.
  auto checked = pluginsdk::CheckArgs((*tool)->Parameters, std::move(*parsed),
                                      {.tool = name, .required = false});
  if (!checked) {
    PrintErr(&host.redactor(), checked.error().message());
    return kExitUsage;
  }
  auto result = host.Call(name, std::move(*checked));
  if (!result) {
    PrintErr(&host.redactor(), result.error().message());
    // `failure` is set only here, when host.Call fails; lookup and argument errors above leave it
    // untouched.
    if (failure != nullptr) *failure = result.error();
    return ExitFor(result.error());
  }
  if (options.json) {
    // For scripts: the JSON as it stands (no control characters can be in it, JSON escapes them),
    // with secrets masked in whatever spelling they take.
    WriteAll(stdout, host.redactor().Scrub(RenderToolResultJSON(*result)));
  } else {
    std::string text = RenderToolResult(*result);
    // The advice, when AdviceFor returns any, follows the result text on its own line.
    if (auto advice = AdviceFor(*result, host.Config(), options.getenv)) text += "\n" + *advice;
    PrintOut(host.redactor(), text);
  }
  // A result that came back with Success false gives 1, unlike 3 for a call that produced no
  // result at all.
  return result->Success ? kExitOK : kExitToolFailed;
}

}  // namespace ovrin::tools
