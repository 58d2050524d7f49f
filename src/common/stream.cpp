/*
 * Implements the descriptor stream, its shared error values and WriteFully. Read and Write wrap
 * their system call in Enter and Leave, which count the calls in progress on each side under mu_.
 * Close and the destructor only mark the stream closed and close what no call is using. The Leave
 * that ends the last call on a side closes that descriptor. The error values are allocated once
 * and never deleted, so the references handed out stay valid until the process ends.
 */
#include "common/stream.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ovrin {
namespace {

bool IsSocket(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

Error ErrnoError(const char* op, int err) {
  return Error(std::string(op) + ": " + std::strerror(err));
}

}  // namespace

const Error& ErrEOF() {
  static const Error* e = new Error("EOF");
  return *e;
}

const Error& ErrUnexpectedEOF() {
  static const Error* e = new Error("unexpected EOF");
  return *e;
}

const Error& ErrStreamClosed() {
  static const Error* e = new Error("use of closed stream");
  return *e;
}

FdStream::FdStream(int read_fd, int write_fd, OnClose on_close)
    : read_fd_(read_fd),
      write_fd_(write_fd),
      on_close_(on_close),
      write_is_socket_(IsSocket(write_fd)),
      read_is_socket_(IsSocket(read_fd)) {}

FdStream::~FdStream() {
  std::lock_guard<std::mutex> g(mu_);
  if (on_close_ != OnClose::kCloseFds) return;
  closed_ = true;
  CloseIdleLocked();
}

bool FdStream::Enter(Side side) {
  std::lock_guard<std::mutex> g(mu_);
  // Once Close has run on a kCloseFds stream, new calls fail at once. Close returns early for
  // kNothing, so calls on that stream always proceed.
  if (closed_ && on_close_ == OnClose::kCloseFds) return false;
  ++(side == kRead ? readers_ : writers_);
  return true;
}

void FdStream::Leave(Side side) {
  std::lock_guard<std::mutex> g(mu_);
  --(side == kRead ? readers_ : writers_);
  if (closed_ && on_close_ == OnClose::kCloseFds) CloseIdleLocked();
}

// Closes every descriptor that no call is using. A socket serves both sides, so it waits for both.
void FdStream::CloseIdleLocked() {
  const bool shared = read_fd_ == write_fd_;
  // For a socket (read_fd_ == write_fd_) with a reader blocked and no writer, nothing closes until
  // that reader leaves. Then a single close covers both sides, and write_fd_closed_ is set so the
  // second branch does not close the same number again.
  if (!read_fd_closed_ && readers_ == 0 && (!shared || writers_ == 0)) {
    read_fd_closed_ = true;
    if (read_fd_ >= 0) ::close(read_fd_);
    if (shared) write_fd_closed_ = true;
  }
  if (!write_fd_closed_ && writers_ == 0 && !shared) {
    write_fd_closed_ = true;
    if (write_fd_ >= 0) ::close(write_fd_);
  }
}

Result<size_t> FdStream::Read(char* buf, size_t n) {
  if (!Enter(kRead)) return ErrStreamClosed();
  // A read of 0 bytes is the end of input. Only EINTR is retried; any other failure ends the call
  // with the errno text.
  Result<size_t> result = ErrEOF();
  for (;;) {
    ssize_t got = ::read(read_fd_, buf, n);
    if (got > 0) {
      result = static_cast<size_t>(got);
    } else if (got == 0) {
      result = ErrEOF();
    } else if (errno == EINTR) {
      continue;
    } else {
      result = ErrnoError("read", errno);
    }
    break;
  }
  Leave(kRead);
  return result;
}

Result<void> FdStream::Write(const char* buf, size_t n) {
  if (!Enter(kWrite)) return ErrStreamClosed();
  Result<void> result;
  // A short write advances buf and loops: with n = 10 and put = 6, the next call writes the
  // remaining 4. With n = 0 the descriptor is never touched and the result is Ok.
  while (n > 0) {
    ssize_t put = write_is_socket_ ? ::send(write_fd_, buf, n, MSG_NOSIGNAL)
                                   : ::write(write_fd_, buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      result = ErrnoError("write", errno);
      break;
    }
    buf += put;
    n -= static_cast<size_t>(put);
  }
  Leave(kWrite);
  return result;
}

Result<void> FdStream::Close() {
  if (on_close_ == OnClose::kNothing) return Ok();
  std::lock_guard<std::mutex> g(mu_);
  // Repeated calls return Ok without shutting anything down again.
  if (closed_) return Ok();
  closed_ = true;
  // Wake a reader or writer blocked on a socket; they leave and the last one closes the fds.
  if (read_is_socket_) ::shutdown(read_fd_, SHUT_RDWR);
  // When both sides are the same socket, the shutdown above already covered it.
  if (write_is_socket_ && write_fd_ != read_fd_) ::shutdown(write_fd_, SHUT_RDWR);
  CloseIdleLocked();
  return Ok();
}

int WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace ovrin
