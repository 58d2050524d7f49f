// plotra-plugin: the Plotra tool plugin, started by the Ovrin host and served over standard input
// and output. Takes no arguments and reads no files; its settings come from the host.
//
// Exit status: 0 when the host closes the stream after serving; 1, with the error's text as one
// line on standard error, when serving could not start (a refused handshake).
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/memory.h"
#include "plotra/plugin.h"
#include "pluginbus/transport.h"
#include "pluginsdk/sdk.h"

namespace {

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Request tasks may still be inside libcurl (or about to write a reply) when serving ends: they
  // run on detached threads, bounded only by the service's time limit. A normal exit would run
  // static destructors and atexit handlers (OpenSSL's and libcurl's among them) underneath those
  // threads; ending the process here skips them. Nothing of ours is left unflushed: replies are
  // written with direct writes, and the standard streams were flushed just above.
  std::_Exit(status);
}

}  // namespace

int main() {
  // Before any thread starts: the process stays for hours and must hand back what a large answer
  // took.
  ovrin::ConfigureAllocator();
  // A reply of megabytes crosses a pipe of the default 64 KiB in hundreds of hand-overs between
  // this process and the host, each a wake-up on both sides; a 1 MiB pipe (the system's usual
  // ceiling for an unprivileged process) takes it in a dozen. Not a pipe, or not allowed: the
  // stream stays as it is.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  // A host that has gone away must show up as write errors on the channel, which end serving in
  // order, not as a signal that kills the process in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);

  auto plugin = ovrin::plotra::NewPlotraPlugin();
  auto sdk = ovrin::pluginsdk::SDK::New(plugin);
  sdk->SetCapsWanted(
      {"tool.register", "tool.unregister", "plugin.config.update", "system.log", "system.ping"});
  // Weak: the SDK holds the plugin, which holds this updater; a strong reference would make a
  // cycle that keeps both alive.
  std::weak_ptr<ovrin::pluginsdk::SDK> weak_sdk = sdk;
  plugin->SetConfigUpdater(
      [weak_sdk](
          const ovrin::ContextPtr& ctx,
          const ovrin::json::Object& patch) -> ovrin::Result<std::optional<ovrin::json::Object>> {
        auto s = weak_sdk.lock();
        if (!s) return ovrin::pluginbus::ErrConnClosed();
        return s->UpdatePluginConfig(ctx, patch);
      });

  auto served = sdk->ServeStdio(ovrin::Context::Background());
  if (!served) {
    const std::string line = served.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    finish(1);
  }
  finish(0);
}
