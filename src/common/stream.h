// Byte streams: the bidirectional channel a connection runs over.
//
// ByteStream is the small interface the bus needs (read, write all, close). FdStream adapts file
// descriptors: a socket, a pair of pipe ends, or the process's standard input and output.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "common/error.h"

namespace ovrin {

// "EOF": the input ended cleanly. "unexpected EOF": it ended inside a unit that had begun.
// "use of closed stream": the stream was closed by its owner.
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();
const Error& ErrStreamClosed();

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one and at most n bytes; ErrEOF at the end of input. One reader at a time.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all n bytes or fails. One writer at a time (the caller serialises).
  virtual Result<void> Write(const char* buf, size_t n) = 0;
  // Ends the stream. Must tolerate repeated calls; may be called while Read or Write is blocked.
  virtual Result<void> Close() = 0;
};

// A stream over a read descriptor and a write descriptor (the same one for a socket).
//
// Close never pulls a descriptor out from under a Read or Write in progress: it wakes them (a
// socket is shut down) and a descriptor still in use is closed by the call that leaves it last.
// Without that, a descriptor number reused by the process could receive another stream's bytes.
// The two sides of a pipe pair are closed independently: closing the write side must not wait
// for a read that only ends once the peer has seen its input end.
// Writes on sockets use MSG_NOSIGNAL; writers to pipes should ignore SIGPIPE.
class FdStream : public ByteStream {
 public:
  enum class OnClose {
    kCloseFds,  // Close shuts the stream down and closes the descriptors
    kNothing,   // Close does nothing (the process's standard streams)
  };

  FdStream(int read_fd, int write_fd, OnClose on_close);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  Result<void> Write(const char* buf, size_t n) override;
  Result<void> Close() override;

 private:
  enum Side { kRead, kWrite };
  bool Enter(Side side);
  void Leave(Side side);
  void CloseIdleLocked();

  const int read_fd_;
  const int write_fd_;
  const OnClose on_close_;
  const bool write_is_socket_;
  const bool read_is_socket_;

  std::mutex mu_;  // guards the members below
  bool closed_ = false;
  bool read_fd_closed_ = false;
  bool write_fd_closed_ = false;
  int readers_ = 0;
  int writers_ = 0;
};

// Writes all of `bytes` to `fd`, writing again after a signal interrupts a write. 0 once every
// byte is written, else the errno of the write that failed (nothing is retried after that).
// Plain write(2): a writer to a pipe whose reader may be gone should ignore SIGPIPE.
int WriteFully(int fd, std::string_view bytes);

}  // namespace ovrin
