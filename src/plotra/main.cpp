// plotra-plugin: the Plotra tool plugin, started by the Ovrin host and served over standard input
// and output. Reads no files; its settings come from the host. The arguments it knows are
// --version and --help (for a person, and for the man page made from it); any other is ignored,
// as a host passes none.
//
// Exit status: 0 when the host closes the stream after serving; 1, with the error's text as one
// line on standard error, when serving could not start (a refused handshake); 2 when standard
// input is a terminal, after one line on standard error saying how the plugin is run.
//
// Environment: OVRIN_LOG_LEVEL=debug writes debug records too (one per HTTP exchange with the
// service); plugin-host sets it for --trace.
#include <memory>
#include <optional>

#include "common/context.h"
#include "ovrin/version.h"
#include "plotra/http.h"
#include "plotra/memory_policy.h"
#include "plotra/plugin.h"
#include "pluginbus/transport.h"
#include "pluginsdk/sdk.h"
#include "pluginsdk/serve_main.h"

namespace {

constexpr const char* kHelp =
    "Usage: plotra-plugin\n"
    "\n"
    "The Plotra tool plugin for the Ovrin agent host: 46 tools for the Plotra short-drama\n"
    "script-writing service. A host starts it with no arguments and speaks length-prefixed\n"
    "JSON frames over its standard input and output; its settings (base_url, token, source,\n"
    "operator, timeout) come from the host's configuration. To run it by hand, use a host:\n"
    "\n"
    "  plugin-host shell -- plotra-plugin\n"
    "  plugin-host call plotra_list_projects page=1 -- plotra-plugin\n"
    "\n"
    "Options:\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Environment:\n"
    "  OVRIN_LOG_LEVEL  debug, info (the default), warn or error; debug also logs one line\n"
    "                   per HTTP exchange with the service (plugin-host --trace sets it)\n"
    "\n"
    "Exit status: 0 when the host closes the stream after serving; 1 when serving could not\n"
    "start (a refused handshake); 2 when standard input is a terminal.\n";

}  // namespace

int main(int argc, char** argv) {
  ovrin::pluginsdk::ServeOptions options{
      .name = "plotra-plugin",
      .version = OVRIN_VERSION,
      .help = kHelp,
      .caps = {"tool.register", "tool.unregister", "plugin.config.update", "system.log",
               "system.ping"},
  };
  // What the calls in flight may hold in memory. One call may take 224 MiB: enough for the largest
  // answer the service may send (64 MiB of text that parses into about twice that) with its reply,
  // and for a 16 MiB request of small numbers; a request or an answer that would cost more is
  // refused with a clear error. Beyond 192 MiB held in all, calls wait for memory before they
  // read an answer or build a reply, one at a time past it: the process stays within about the
  // sum of the two whatever the host and the service send.
  ovrin::pluginsdk::ServeLimits limits;
  limits.memory = {192u << 20, 224u << 20};
  // Before a call asks the service, it reserves what the answer is likely to cost, so that it
  // waits for memory before its request and not in the middle of the answer, where the service
  // would give up on a connection that stops reading (a host that stops reading spends the budget
  // for as long as it likes). A tool's answers are estimated at the largest of its last sixteen
  // figures (each call gives two: once its answer is parsed, and with its reply once that is
  // written). Before the first, at the largest answer the client reads, with room for its
  // padding: no first exchange then waits in the middle of its transfer, and a tool's first figure
  // comes in as soon as one of its answers is parsed, so only its first few calls go this slowly.
  // Never below 64 KiB: small answers differ by more than they cost, and 128 workers reserving
  // that much hold 8 MiB. Never above what one call may hold.
  auto answer_costs =
      std::make_shared<ovrin::plotra::AnswerCosts>(ovrin::plotra::AnswerCosts::Policy{
          .floor = 64u << 10,
          .first = ovrin::plotra::http::kMaxBodyBytes + (64u << 10),
          .ceiling = limits.memory.per_call,
          .remembered = 16,
      });
  // A host that withdraws slow calls gets new workers beside them, up to twice the pool.
  limits.max_threads = 2 * limits.workers;
  options.limits = limits;

  std::shared_ptr<ovrin::plotra::PlotraPlugin> plugin;
  // Weak: the SDK holds the plugin, which holds this updater; a strong reference would make a
  // cycle that keeps both alive.
  options.setup = [&plugin](const std::shared_ptr<ovrin::pluginsdk::SDK>& sdk) {
    sdk->SetPluginInfo(ovrin::plotra::plotraPluginInfo(OVRIN_VERSION));
    std::weak_ptr<ovrin::pluginsdk::SDK> weak_sdk = sdk;
    plugin->SetConfigUpdater(
        [weak_sdk](const ovrin::ContextPtr& ctx, const ovrin::json::Object& patch)
            -> ovrin::Result<std::optional<ovrin::json::Object>> {
          auto s = weak_sdk.lock();
          if (!s) return ovrin::pluginbus::ErrConnClosed();
          return s->UpdatePluginConfig(ctx, patch);
        });
  };
  // ServeMain answers --version, --help and a terminal itself, and makes the plugin only to serve
  // it; it does not return once serving has ended (request tasks may still be inside libcurl).
  return ovrin::pluginsdk::ServeMain(argc, argv, options, [&plugin, &answer_costs] {
    // Before any thread starts: the process stays for hours and must hand back what a large
    // answer took.
    // The allocator policy is this program's own; the libraries only say when memory-heavy work
    // has ended.
    ovrin::plotra::UseMemoryPolicy();
    plugin = ovrin::plotra::NewPlotraPlugin(answer_costs);
    return plugin;
  });
}
