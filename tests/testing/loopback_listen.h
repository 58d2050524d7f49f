// Binding a cpp-httplib server of a test or benchmark to 127.0.0.1 with a listen backlog that a
// burst of parallel clients fits into.
//
// The library as Debian builds it listens with a backlog of 5. Sixty-four calls connecting at
// once then overflow the accept queue: the kernel drops their SYNs and the clients retry after a
// second, which a test sees as a stall and a benchmark as a figure off by an order of magnitude.
// Linux takes a second listen() on a listening socket as its new backlog.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

namespace ovrin::testing {

inline constexpr int kLoopbackListenBacklog = 512;

// Binds `server` to an ephemeral port on 127.0.0.1 and widens its backlog; the port, or -1. The
// socket gets SO_REUSEADDR only (the library's default adds SO_REUSEPORT, which no test wants).
// Call before listen_after_bind; replaces the server's socket options.
inline int BindLoopback(httplib::Server& server) {
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = sock;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // The options run only while binding: nothing may call back into this frame afterwards.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port > 0 && listen_fd >= 0) (void)::listen(listen_fd, kLoopbackListenBacklog);
  return port > 0 ? port : -1;
}

}  // namespace ovrin::testing
