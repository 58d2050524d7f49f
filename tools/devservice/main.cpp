// plotra-devservice: a stand-in Plotra service on 127.0.0.1 for development and demos.
//
//   plotra-devservice [--port N] [--token TOKEN]
//
// Prints "listening on http://127.0.0.1:<port>" on standard output once it accepts connections
// (--port 0 picks a free port), logs one line per request on standard error, and stops on SIGINT
// or SIGTERM. The accepted token is --token, else $PLOTRA_DEV_TOKEN, else the documented
// development default "dev-token"; it is never printed.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "common/logger.h"
#include "devservice/routes.h"
#include "devservice/store.h"

int main(int argc, char** argv) {
  using namespace ovrin;

  int port = 8080;
  std::string token;
  CLI::App app{"A stand-in Plotra service on 127.0.0.1 with in-memory, seeded data."};
  app.name("plotra-devservice");
  app.add_option("--port", port, "TCP port on 127.0.0.1; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--token", token,
                 "The accepted X-Agent-Token (default: $PLOTRA_DEV_TOKEN, else dev-token)");
  CLI11_PARSE(app, argc, argv);

  std::string token_source = "--token";
  if (token.empty()) {
    const char* env = std::getenv("PLOTRA_DEV_TOKEN");
    if (env != nullptr && *env != '\0') {
      token = env;
      token_source = "PLOTRA_DEV_TOKEN";
    } else {
      token = "dev-token";
      token_source = "development default";
    }
  }

  // Signals are taken on a thread of their own (sigwait), which may call Server::stop; the
  // server's worker threads inherit the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const Logger log = Logger::Default().With({{"component", "plotra-devservice"}});
  auto store = std::make_shared<devservice::Store>(static_cast<int64_t>(std::time(nullptr)));
  httplib::Server server;
  devservice::InstallRoutes(server, store, token);

  // Loopback only: this service accepts a development token and holds no real data.
  const char* host = "127.0.0.1";
  int bound = -1;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) {
    log.Error("listen_failed", {{"host", host}, {"port", port}});
    return 1;
  }

  std::thread([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  }).detach();

  log.Info("started", {{"port", bound}, {"token_from", token_source}});
  std::printf("listening on http://%s:%d\n", host, bound);
  std::fflush(stdout);
  const bool ok = server.listen_after_bind();
  log.Info("stopped");
  return ok ? 0 : 1;
}
