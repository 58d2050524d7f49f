// plotra-devservice: a stand-in Plotra service on 127.0.0.1 for development and demos.
//
//   plotra-devservice [--port N] [--token TOKEN]
//
// Prints "listening on http://127.0.0.1:<port>" on standard output once it accepts connections
// (--port 0 picks a free port), logs one line per request on standard error, and stops on SIGINT
// or SIGTERM. Every time it shows, in its answers and its log lines, is UTC with the offset
// written out. The accepted token is --token, else $PLOTRA_DEV_TOKEN, else the documented
// development default "dev-token"; it is never printed. A port that another program holds is
// refused with one line on standard error and exit status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>
#include <signal.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "common/logger.h"
#include "devservice/routes.h"
#include "devservice/store.h"
#include "ovrin/version.h"

namespace {

// Worker threads, one per open connection: a keep-alive connection holds its worker until it goes
// idle for kKeepAliveSeconds, so this is how many clients may be connected at once (a plugin's
// connection pool, a test with a hundred callers) before new ones wait in the queue. Threads are
// cheap next to that, and the number is the bound.
constexpr size_t kWorkers = 160;
constexpr time_t kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 100;
// Connections the kernel completes before the server accepts them. The library listens with a
// backlog of 5, and a hundred clients connecting at once then lose SYNs and wait seconds for
// their retries; Linux takes a second listen() on a listening socket as a new backlog.
constexpr int kListenBacklog = 512;

// The library's default also sets SO_REUSEPORT, with which a second service on the same port
// would "listen" too and take half of the first one's connections. SO_REUSEADDR alone lets a
// restarted service take its port back from connections in TIME_WAIT and nothing more.
//
// TCP_NODELAY: the library writes an answer's head and body in separate sends. With Nagle's
// algorithm the body waits for the client's acknowledgement of the head, which a client delays
// by up to 40 ms while it waits for the rest, so every answer on a kept-alive connection after
// the first came about 44 ms late. Linux hands the listening socket's TCP_NODELAY down to every
// connection it accepts, and the library offers no hook on accepted sockets.
void socketOptions(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// Why binding to host:port fails, as an errno value (0 when it would succeed now): the server
// library reports only that it failed.
int bindError(const char* host, int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return errno;
  socketOptions(sock);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &addr.sin_addr);
  const int rc = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int why = rc == 0 ? 0 : errno;
  ::close(sock);
  return why;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovrin;

  int port = 8080;
  std::string token;
  CLI::App app{"A stand-in Plotra service on 127.0.0.1 with in-memory, seeded data."};
  app.name("plotra-devservice");
  app.set_version_flag("--version", std::string("plotra-devservice ") + OVRIN_VERSION);
  app.add_option("--port", port, "TCP port on 127.0.0.1; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            char* end = nullptr;
            const long v = std::strtol(text.c_str(), &end, 10);
            if (end == text.c_str() || *end != '\0' || v < 0 || v > 65535) {
              return "must be a port number from 0 to 65535 (0 picks a free one), got " + text;
            }
            return "";
          },
          "PORT"));
  app.add_option("--token", token,
                 "The accepted X-Agent-Token (default: $PLOTRA_DEV_TOKEN, else dev-token)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Usage mistakes end with 2, as in the other programs; --help and --version with 0.
    return app.exit(e) == 0 ? 0 : 2;
  }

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

  SetLogTimesUTC(true);
  const Logger log = Logger::Default().With({{"component", "plotra-devservice"}});
  auto store = std::make_shared<devservice::Store>(static_cast<int64_t>(std::time(nullptr)));
  httplib::Server server;
  int listen_fd = -1;  // the server's listening socket, as the library creates it
  server.set_socket_options([&listen_fd](socket_t sock) {
    socketOptions(sock);
    listen_fd = sock;
  });
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(kKeepAliveRequests);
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
    const int why = bindError(host, port);
    std::string line = "plotra-devservice: cannot listen on " + std::string(host) + ":" +
                       std::to_string(port) + ": ";
    if (why == EADDRINUSE) {
      line += "the port is in use (another plotra-devservice?); stop that program, or pick "
              "another port with --port N (--port 0 picks a free one)";
    } else {
      line += why != 0 ? std::strerror(why) : "the server could not start listening";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }

  if (listen_fd >= 0) (void)::listen(listen_fd, kListenBacklog);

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
