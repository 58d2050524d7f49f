#include "common/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/strings.h"

namespace ovrin {
namespace {

// Random bytes are taken from getrandom() in blocks, so that a busy connection does not make one
// system call per id. The block is per thread: no lock, and nothing is shared between threads.
struct RandomPool {
  static constexpr size_t kSize = 512;
  unsigned char buf[kSize];
  size_t pos = kSize;

  void Take(unsigned char* out, size_t n) {
    if (pos + n > kSize) Refill();
    std::memcpy(out, buf + pos, n);
    // Bytes handed out are never handed out again.
    std::memset(buf + pos, 0, n);
    pos += n;
  }

  void Refill() {
    size_t filled = 0;
    while (filled < kSize) {
      ssize_t got = getrandom(buf + filled, kSize - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        // Without a random source ids could collide; there is no safe way on.
        std::abort();
      }
      filled += static_cast<size_t>(got);
    }
    pos = 0;
  }
};

}  // namespace

std::string NewUUID() {
  thread_local RandomPool pool;
  unsigned char b[16];
  pool.Take(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10xx

  std::string s(36, '-');
  size_t j = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++j;  // skip the hyphen
    s[j++] = kHexDigits[b[i] >> 4];
    s[j++] = kHexDigits[b[i] & 15];
  }
  return s;
}

}  // namespace ovrin
