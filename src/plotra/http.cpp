// libcurl transport: the process-wide handle pool and one exchange.
#include "plotra/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdio>
#include <chrono>

#include "common/context.h"
#include "common/strings.h"

namespace ovrin::plotra::http {
namespace {

// ---- libcurl, loaded on first use ----------------------------------------------------------------
//
// The program does not link libcurl: loading it brings in its whole dependency tree (OpenSSL,
// GnuTLS through librtmp, Kerberos, LDAP, ...), whose constructors run and dirty pages at start-up.
// That doubled the resident memory and added milliseconds to the start of a plugin that may never
// be asked to call the service. The first request loads the library instead; it stays loaded.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_global_init_mem) global_init_mem;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_socket_action) multi_socket_action;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_share_cleanup) share_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_free) free;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_strerror) url_strerror;
};

// What UseLibcurlAllocator chose; read once, when the library is loaded.
std::mutex allocator_mu;
LibcurlAllocator chosen_allocator;  // guarded by allocator_mu

// The loaded and initialised library, or why it could not be had ("load libcurl: ..."). Loaded once
// per process (the function-local static makes that thread-safe) and never unloaded.
Result<const Curl*> LoadCurl() {
  struct Loaded {
    Curl api{};
    std::string error;
  };
  static const Loaded* loaded = [] {
    auto* l = new Loaded;
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      l->error = std::string("load libcurl: ") + ::dlerror();
      return l;
    }
    auto bind = [&](auto& fn, const char* name) {
      void* sym = ::dlsym(lib, name);
      if (sym == nullptr && l->error.empty()) {
        l->error = "load libcurl: no ";  // appended, not added: GCC 12 at -O1 warns wrongly on +
        l->error += name;
      }
      // POSIX's way to turn a symbol address into a function pointer.
      std::memcpy(&fn, &sym, sizeof sym);
    };
    Curl& c = l->api;
    bind(c.global_init, "curl_global_init");
    bind(c.global_init_mem, "curl_global_init_mem");
    bind(c.easy_init, "curl_easy_init");
    bind(c.easy_setopt, "curl_easy_setopt");
    bind(c.multi_init, "curl_multi_init");
    bind(c.multi_setopt, "curl_multi_setopt");
    bind(c.multi_add_handle, "curl_multi_add_handle");
    bind(c.multi_remove_handle, "curl_multi_remove_handle");
    bind(c.multi_socket_action, "curl_multi_socket_action");
    bind(c.multi_info_read, "curl_multi_info_read");
    bind(c.multi_cleanup, "curl_multi_cleanup");
    bind(c.easy_getinfo, "curl_easy_getinfo");
    bind(c.easy_reset, "curl_easy_reset");
    bind(c.easy_cleanup, "curl_easy_cleanup");
    bind(c.easy_strerror, "curl_easy_strerror");
    bind(c.share_init, "curl_share_init");
    bind(c.share_setopt, "curl_share_setopt");
    bind(c.share_cleanup, "curl_share_cleanup");
    bind(c.slist_append, "curl_slist_append");
    bind(c.slist_free_all, "curl_slist_free_all");
    bind(c.url, "curl_url");
    bind(c.url_set, "curl_url_set");
    bind(c.url_get, "curl_url_get");
    bind(c.free, "curl_free");
    bind(c.url_cleanup, "curl_url_cleanup");
    bind(c.url_strerror, "curl_url_strerror");
    // Before any other libcurl call, and exactly once: the static's initialisation is serialised.
    // Never cleaned up (see HandlePool::Get()).
    if (l->error.empty()) {
      LibcurlAllocator a;
      {
        std::lock_guard<std::mutex> g(allocator_mu);
        a = chosen_allocator;
      }
      const CURLcode init =
          a.malloc != nullptr
              ? c.global_init_mem(CURL_GLOBAL_DEFAULT, a.malloc, a.free, a.realloc, a.strdup,
                                  a.calloc)
              : c.global_init(CURL_GLOBAL_DEFAULT);
      if (init != CURLE_OK) l->error = "load libcurl: global initialisation failed";
    }
    return l;
  }();
  if (!loaded->error.empty()) return Error(loaded->error);
  return &loaded->api;
}

// ---- The pool ------------------------------------------------------------------------------------
//
// Why a pool of easy handles and not only a share handle with a shared connection cache: libcurl
// 7.88 documents that sharing the connection cache (CURL_LOCK_DATA_CONNECT) between concurrently
// running threads is not safe. Each pooled handle is an easy handle with a multi handle of its
// own, which holds its connections between transfers (curl_easy_reset and removing the easy
// handle leave them open), so handing whole pairs from one transfer to the next gives the same
// reuse without that risk: a pair is used by one thread at a time, and it migrates freely between
// threads. The share handle carries what is safe to share under locks: the DNS cache and TLS
// sessions, so that even a fresh handle resumes a TLS session instead of a full handshake. Idle
// handles are taken most-recently-used first, preferring one whose last transfer went to the same
// origin, since that is the one holding a warm connection to it.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

class HandlePool {
 public:
  static HandlePool& Get(const Curl& curl) {
    // Never destroyed: tool-call threads may still be transferring while static destructors run.
    static HandlePool* pool = new HandlePool(curl);
    return *pool;
  }

  // A handle for a transfer to `origin`; one without an easy handle when none could be made.
  Handle Acquire(std::string_view origin) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        size_t pick = idle_.size() - 1;
        for (size_t i = idle_.size(); i-- > 0;) {
          if (idle_[i].origin == origin) {
            pick = i;
            break;
          }
        }
        Handle handle = idle_[pick].handle;
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(pick));
        return handle;
      }
    }
    Handle handle{curl_.easy_init(), curl_.multi_init()};
    if (handle.easy == nullptr || handle.multi == nullptr ||
        (share_ != nullptr &&
         curl_.easy_setopt(handle.easy, CURLOPT_SHARE, share_) != CURLE_OK)) {
      Close(handle);
      return Handle{};
    }
    return handle;
  }

  // Takes the handle back; its options are reset (the share, open connections and caches stay).
  void Release(Handle handle, std::string origin) {
    curl_.easy_reset(handle.easy);
    Handle evicted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle_.push_back(Idle{handle, std::move(origin)});
      if (idle_.size() > kMaxIdle) {
        evicted = idle_.front().handle;
        idle_.erase(idle_.begin());
      }
    }
    Close(evicted);  // closes its connections: not under mu_
  }

 private:
  // More idle handles than this only happen after a burst of parallel calls; their connections
  // would mostly expire unused.
  static constexpr size_t kMaxIdle = 16;

  struct Idle {
    Handle handle;
    std::string origin;  // scheme://authority of its last transfer
  };

  explicit HandlePool(const Curl& curl) : curl_(curl) {
    // Once per process; the function-local static in Get() makes this thread-safe.
    // The share only saves lookups and handshakes, so without one (no memory, or a library that
    // refuses a setting) the handles work alone. Half a share is worse than none: one without its
    // lock functions would be used by many threads unguarded.
    share_ = curl_.share_init();
    if (share_ == nullptr) return;
    const bool complete =
        curl_.share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::LockShare) == CURLSHE_OK &&
        curl_.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::UnlockShare) == CURLSHE_OK &&
        curl_.share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
        curl_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
        curl_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!complete) {
      curl_.share_cleanup(share_);
      share_ = nullptr;
    }
  }

  void Close(Handle handle) {
    if (handle.easy != nullptr) curl_.easy_cleanup(handle.easy);
    if (handle.multi != nullptr) curl_.multi_cleanup(handle.multi);  // its connections
  }

  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HandlePool*>(user)->ShareLock(data).lock();
  }
  static void UnlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<HandlePool*>(user)->ShareLock(data).unlock();
  }
  std::mutex& ShareLock(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    return share_locks_[i < share_locks_.size() ? i : 0];
  }

  const Curl& curl_;
  CURLSH* share_ = nullptr;  // nullptr: none could be set up
  // One lock per kind of shared data; libcurl never holds two of the same kind at once.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;

  std::mutex mu_;  // guards idle_
  std::vector<Idle> idle_;  // most recently released last
};

// ---- Driving one transfer ------------------------------------------------------------------------
//
// curl_easy_perform would do, but it polls more than it needs to: before every step it polls the
// wake-up pipe of its private multi handle, and after a wait it polls the socket a second time to
// learn what it already knows. Told the socket's state through curl_multi_socket_action, libcurl
// skips the second poll, and this loop waits in one poll() on the transfer's own sockets only. On
// a loaded machine that is one to two system calls fewer per request.

// The sockets libcurl wants watched for the transfer, and when it wants to be called regardless.
struct Watch {
  struct Socket {
    curl_socket_t fd;
    int what;  // CURL_POLL_IN, _OUT or _INOUT
  };
  // Mostly one; a second while a connection is attempted on two addresses at once.
  std::vector<Socket> sockets;
  std::optional<Clock::time_point> due;  // libcurl's timer; none when it has none
};

// Between transfers (a cached connection closed by a later one's housekeeping, say) there is no
// Watch: nothing is waiting then, so there is nothing to tell.
int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  if (user == nullptr) return 0;
  auto& sockets = static_cast<Watch*>(user)->sockets;
  auto it = std::find_if(sockets.begin(), sockets.end(),
                         [fd](const Watch::Socket& s) { return s.fd == fd; });
  if (what == CURL_POLL_REMOVE) {
    if (it != sockets.end()) sockets.erase(it);
  } else if (it != sockets.end()) {
    it->what = what;
  } else {
    sockets.push_back(Watch::Socket{fd, what});
  }
  return 0;
}

int onTimer(CURLM*, long timeout_ms, void* user) {
  if (user == nullptr) return 0;
  auto& due = static_cast<Watch*>(user)->due;
  if (timeout_ms < 0) {
    due.reset();
  } else {
    due = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

// Runs the transfer set up on `handle` to its end, as curl_easy_perform would.
CURLcode perform(const Curl& curl, Handle handle) {
  Watch watch;
  if (curl.multi_setopt(handle.multi, CURLMOPT_SOCKETFUNCTION, &onSocket) != CURLM_OK ||
      curl.multi_setopt(handle.multi, CURLMOPT_SOCKETDATA, &watch) != CURLM_OK ||
      curl.multi_setopt(handle.multi, CURLMOPT_TIMERFUNCTION, &onTimer) != CURLM_OK ||
      curl.multi_setopt(handle.multi, CURLMOPT_TIMERDATA, &watch) != CURLM_OK) {
    return CURLE_FAILED_INIT;
  }
  if (curl.multi_add_handle(handle.multi, handle.easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  std::optional<CURLcode> result;
  // libcurl refusing a step (out of memory, say) would leave the transfer where it is for good:
  // it ends there instead. A socket it let go of during an earlier step of the same round is no
  // refusal.
  const auto act = [&](curl_socket_t fd, int bits) {
    int running = 0;
    const CURLMcode rc = curl.multi_socket_action(handle.multi, fd, bits, &running);
    if (rc != CURLM_OK && rc != CURLM_BAD_SOCKET && !result) {
      result = rc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    }
  };
  std::vector<pollfd> fds;
  bool idle_before = false;
  while (!result) {
    const auto now = Clock::now();
    const bool due = watch.due && *watch.due <= now;
    const bool idle = !watch.due && watch.sockets.empty();
    if (!due && (!idle || idle_before)) {
      // Waits for a socket or the timer; at most a second at a time, and a millisecond when
      // libcurl asked for neither twice in a row, so that no state of its spins here.
      int wait_ms = 1000;
      if (watch.due) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*watch.due - now);
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
      } else if (idle) {
        wait_ms = 1;
      }
      fds.clear();
      for (const Watch::Socket& s : watch.sockets) {
        short events = 0;
        if (s.what & CURL_POLL_IN) events |= POLLIN;
        if (s.what & CURL_POLL_OUT) events |= POLLOUT;
        fds.push_back(pollfd{s.fd, events, 0});
      }
      if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
        result = CURLE_RECV_ERROR;  // no memory for the poll set, say: the transfer cannot go on
        break;
      }
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        int bits = 0;
        if (p.revents & (POLLIN | POLLHUP)) bits |= CURL_CSELECT_IN;
        if (p.revents & (POLLOUT | POLLHUP)) bits |= CURL_CSELECT_OUT;
        if (p.revents & (POLLERR | POLLNVAL)) bits |= CURL_CSELECT_ERR;
        act(p.fd, bits);
      }
    }
    idle_before = idle;
    if (idle || (watch.due && *watch.due <= Clock::now())) {
      watch.due.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    }
    int left = 0;
    while (CURLMsg* msg = curl.multi_info_read(handle.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle.easy) result = msg->data.result;
    }
  }
  curl.multi_remove_handle(handle.multi, handle.easy);
  curl.multi_setopt(handle.multi, CURLMOPT_SOCKETDATA, nullptr);
  curl.multi_setopt(handle.multi, CURLMOPT_TIMERDATA, nullptr);
  return *result;
}

// scheme://authority of a URL (the key the pool matches handles by).
std::string originOf(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, end));
}

// ---- One exchange --------------------------------------------------------------------------------

// What the callbacks learn about the response being received.
struct Transfer {
  int64_t status = 0;
  std::string reason;
  bool has_location = false;
  int64_t content_length = -1;  // announced by the response, -1 when not
  // The header block of a final response (not interim, not a redirect about to be followed) has
  // been received in full: from here on a failure is a failure to read the content, not a missing
  // answer.
  bool final_headers_done = false;
  bool too_large = false;
  std::string* body = nullptr;
  // Without an announced length the content is gathered in pieces of kPieceBytes and joined once
  // at the end, freeing each piece as it is copied: a string grown by doubling would hold its old
  // and new buffers at once (up to twice the bound) every time it grew.
  std::vector<std::string> pieces;
  size_t size = 0;
  // Where the content is drawn from before it is read (no account: nothing is drawn), what bounds
  // the wait, what was drawn, and why a draw failed.
  std::shared_ptr<MemoryBudget::Account> account;
  ContextPtr wait;
  MemoryBudget::Charge* charge = nullptr;
  std::optional<Error> no_memory;
};

constexpr size_t kPieceBytes = 1024 * 1024;

// Draws `bytes` more for the content; false (with no_memory set) when the wait ended first. It
// blocks inside libcurl's callback, so the transfer stands still while the budget is spent.
bool drawFor(Transfer& t, size_t bytes) {
  if (!t.account) return true;
  Result<void> drawn = Ok();
  if (t.charge->account()) {
    drawn = t.charge->Grow(t.wait, bytes);
  } else if (auto first = MemoryBudget::Account::Draw(t.account, t.wait, bytes); first.ok()) {
    *t.charge = std::move(*first);
  } else {
    drawn = first.error();
  }
  if (drawn.ok()) return true;
  t.no_memory = drawn.error();
  return false;
}

// The content as one string with zeroed room behind it (see Response::body).
void joinPieces(Transfer& t) {
  if (t.pieces.empty()) return;
  t.body->reserve(t.size + kBodyPadding);
  for (std::string& piece : t.pieces) {
    t.body->append(piece);
    std::string().swap(piece);
  }
  t.pieces.clear();
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "HTTP/1.1 404 Not Found" -> 404, "Not Found"; "HTTP/2 200" -> 200, "".
void parseStatusLine(std::string_view line, Transfer& st) {
  line = trimBlanks(line);
  const size_t sp = line.find(' ');
  st.status = 0;
  st.reason.clear();
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  size_t i = 0;
  int64_t code = 0;
  while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') {
    code = code * 10 + (rest[i] - '0');
    ++i;
  }
  if (i != 3) return;
  st.status = code;
  st.reason = std::string(trimBlanks(rest.substr(i)));
}

// A 3xx with a Location is followed (304 never is); any other response is final.
bool isRedirect(int64_t status, bool has_location) {
  return status >= 300 && status < 400 && status != 304 && has_location;
}

int64_t parseLength(std::string_view v) {
  v = trimBlanks(v);
  if (v.empty() || v.size() > 18) return v.empty() ? -1 : INT64_MAX;
  int64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  auto* st = static_cast<Transfer*>(user);
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    parseStatusLine(line, *st);
    st->has_location = false;
    st->content_length = -1;
    st->final_headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    if (st->status >= 200 && !isRedirect(st->status, st->has_location)) {
      st->final_headers_done = true;
      if (st->content_length > static_cast<int64_t>(kMaxBodyBytes)) {
        // Announced beyond the bound: nothing of it is read. Returning short aborts the transfer.
        st->too_large = true;
        return 0;
      }
      // Sized once when the length is known, with the parser's padding behind it.
      if (st->content_length >= 0) {
        const size_t bytes = static_cast<size_t>(st->content_length) + kBodyPadding;
        if (!drawFor(*st, bytes)) return 0;  // aborts the transfer
        st->body->reserve(bytes);
      }
    }
  } else if (startsWithNoCase(line, "location:")) {
    st->has_location = true;
  } else if (startsWithNoCase(line, "content-length:")) {
    st->content_length = parseLength(line.substr(15));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  auto* st = static_cast<Transfer*>(user);
  if (st->size + n > kMaxBodyBytes) {
    st->too_large = true;
    return 0;  // aborts the transfer: nothing beyond the bound is read
  }
  if (st->content_length >= 0) {
    st->size += n;
    st->body->append(data, n);  // sized and drawn once when the headers ended
    return n;
  }
  // Drawn as it arrives: a small answer sent in chunks must not be charged a whole piece.
  if (!drawFor(*st, n)) return 0;  // aborts the transfer
  st->size += n;
  const char* p = data;
  size_t rest = n;
  while (rest > 0) {
    if (st->pieces.empty() || st->pieces.back().size() == kPieceBytes) {
      st->pieces.emplace_back();
      st->pieces.back().reserve(kPieceBytes);
    }
    std::string& piece = st->pieces.back();
    const size_t take = std::min(rest, kPieceBytes - piece.size());
    piece.append(p, take);
    p += take;
    rest -= take;
  }
  return n;
}

bool hasControl(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return true;
  }
  return false;
}

const char* envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// The environment's no_proxy list plus the loopback hosts. Setting CURLOPT_NOPROXY replaces
// libcurl's own reading of no_proxy, which is why the environment's list is carried over.
std::string noProxyList() {
  const char* env = envOrNull("no_proxy");
  if (env == nullptr) env = envOrNull("NO_PROXY");
  std::string list;
  if (env != nullptr) {
    const std::string_view v = trimBlanks(env);
    if (v == "*") return "*";  // "*" only means "every host" when it stands alone
    list = v;
  }
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

class SList {
 public:
  explicit SList(const Curl& curl) : curl_(curl) {}
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_.slist_free_all(list_); }
  // On failure (no memory) the list stays as it was and complete() turns false: a request
  // missing one of its header lines must not be sent.
  void Append(const std::string& line) {
    curl_slist* longer = curl_.slist_append(list_, line.c_str());
    if (longer == nullptr) {
      complete_ = false;
      return;
    }
    list_ = longer;
  }
  bool complete() const { return complete_; }
  curl_slist* get() const { return list_; }

 private:
  const Curl& curl_;
  curl_slist* list_ = nullptr;
  bool complete_ = true;
};

// Sets the options of one transfer and keeps the first that libcurl refused. The library is loaded
// at run time and may be older than the headers this was built with; an option it does not know
// is refused with CURLE_UNKNOWN_OPTION and otherwise ignored. Ignoring the protocol limit would
// let file:// through, ignoring the proxy exceptions would send the token to a proxy: so every
// refusal fails the request before anything is sent.
class Options {
 public:
  Options(const Curl& curl, CURL* handle) : curl_(curl), handle_(handle) {}

  template <class T>
  void Set(CURLoption option, const char* name, T value) {
    if (refused_) return;
    const CURLcode rc = curl_.easy_setopt(handle_, option, value);
    if (rc != CURLE_OK) {
      refused_ = Error(std::string("libcurl refused ") + name + ": " + curl_.easy_strerror(rc));
    }
  }
  const std::optional<Error>& refused() const { return refused_; }

 private:
  const Curl& curl_;
  CURL* handle_;
  std::optional<Error> refused_;
};

// The option's name goes into the error along with libcurl's reason.
#define OVRIN_SET_OPTION(options, option, value) (options).Set(option, #option, value)

}  // namespace

void UseLibcurlAllocator(const LibcurlAllocator& allocator) {
  // All or none: libcurl refuses a partial set.
  const bool complete = allocator.malloc != nullptr && allocator.free != nullptr &&
                        allocator.realloc != nullptr && allocator.strdup != nullptr &&
                        allocator.calloc != nullptr;
  std::lock_guard<std::mutex> g(allocator_mu);
  chosen_allocator = complete ? allocator : LibcurlAllocator{};
}

Result<void> CheckURL(std::string_view url) {
  auto loaded = LoadCurl();
  if (!loaded) return loaded.error();
  const Curl& curl = **loaded;
  const std::string text(url);
  CURLU* u = curl.url();
  if (u == nullptr) return Error("parse \"" + text + "\": out of memory");
  const CURLUcode rc = curl.url_set(u, CURLUPART_URL, text.c_str(), 0);
  curl.url_cleanup(u);
  if (rc != CURLUE_OK) return Error("parse \"" + text + "\": " + curl.url_strerror(rc));
  return Ok();
}

std::string_view ReasonPhrase(int64_t code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

// The parts of a URL that make its origin, as libcurl reads them (scheme and host in lower case,
// the scheme's default port filled in).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originParts(const Curl& curl, const std::string& url) {
  CURLU* u = curl.url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (curl.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart which, unsigned flags, std::string& into) {
      char* text = nullptr;
      if (curl.url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) return false;
      into = AsciiLowercase(text);
      curl.free(text);
      return true;
    };
    Origin o;
    if (part(CURLUPART_SCHEME, 0, o.scheme) && part(CURLUPART_HOST, 0, o.host) &&
        part(CURLUPART_PORT, CURLU_DEFAULT_PORT, o.port)) {
      out = std::move(o);
    }
  }
  curl.url_cleanup(u);
  return out;
}

// SSL_CERT_FILE names a file that is there to be read. One that is missing or unreadable would
// make libcurl fail every TLS handshake ("error setting certificate file") even where
// SSL_CERT_DIR or the default store would verify the peer, so it is passed over instead.
bool readableFile(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

constexpr long kMaxRedirects = 10;

// A header name or value holding a control character (other than a tab) could smuggle in a header
// line of its own: the request is refused before anything is sent.
std::optional<Error> refusedHeader(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (hasControl(name) || hasControl(value)) {
      return Error("invalid header field value for " + name);
    }
  }
  return std::nullopt;
}

// What the environment says for every hop of one exchange, read once when it starts.
struct Environment {
  std::string no_proxy = noProxyList();
  const char* ca_dir = envOrNull("SSL_CERT_DIR");

  // SSL_CERT_FILE when it is readable. Only a hop to https verifies a peer with it, so the file
  // is looked at when the first such hop is set up, not on every plain request.
  const char* CaFile() {
    if (!ca_file_checked_) {
      ca_file_checked_ = true;
      if (ca_file_ != nullptr && !readableFile(ca_file_)) ca_file_ = nullptr;
    }
    return ca_file_;
  }

 private:
  const char* ca_file_ = envOrNull("SSL_CERT_FILE");
  bool ca_file_checked_ = false;
};

bool isHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() && EqualFoldAscii(url.substr(0, kScheme.size()), kScheme);
}

// Where the exchange is: the request of the next hop, and the origins a redirect is judged by.
struct Route {
  std::string url;
  std::string method;
  const std::string* content;
  bool post;
  // The request's own origin, parsed only when a redirect has to be judged against it, and the
  // origin of `url` once a redirect led there.
  std::optional<Origin> home;
  std::optional<Origin> here;
};

// The header lines of one hop: the origin-bound ones only while the exchange is on the request's
// own origin.
void appendHeaders(SList& headers, const Request& request, bool at_home) {
  for (const auto& [name, value] : request.headers) {
    bool bound = false;
    for (const auto& b : request.origin_bound_headers) bound = bound || EqualFoldAscii(b, name);
    if (bound && !at_home) continue;
    headers.Append(name + ": " + value);
  }
  // libcurl would otherwise send "Expect: 100-continue" for larger bodies and wait for an
  // interim answer that plain servers never send.
  headers.Append("Expect:");
}

// The options of one hop: `route`'s request under `left` of the exchange's time, its answer
// reported to `transfer` and libcurl's error text to `error_text`.
void setHopOptions(Options& options, const Route& route, Environment& env,
                   std::chrono::milliseconds left, const SList& headers, Transfer& transfer,
                   char* error_text) {
  OVRIN_SET_OPTION(options, CURLOPT_URL, route.url.c_str());
  OVRIN_SET_OPTION(options, CURLOPT_ERRORBUFFER, error_text);
  // many threads: no SIGALRM-based DNS time limits
  OVRIN_SET_OPTION(options, CURLOPT_NOSIGNAL, 1L);
  OVRIN_SET_OPTION(options, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  // The base URL is user configuration: a file:// or other scheme must not turn a tool call
  // into a local file read, neither directly nor through a redirect. Redirects are followed
  // here, hop by hop, each under this limit, the https-to-http rule and kMaxRedirects; libcurl
  // must not follow any on its own.
  OVRIN_SET_OPTION(options, CURLOPT_PROTOCOLS_STR, "http,https");
  OVRIN_SET_OPTION(options, CURLOPT_FOLLOWLOCATION, 0L);
  OVRIN_SET_OPTION(options, CURLOPT_NOPROXY, env.no_proxy.c_str());
  // A proxy's answer to CONNECT must not be mistaken for the service's headers.
  OVRIN_SET_OPTION(options, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Already libcurl's defaults; said here so that no default of a different build weakens them.
  OVRIN_SET_OPTION(options, CURLOPT_SSL_VERIFYPEER, 1L);
  OVRIN_SET_OPTION(options, CURLOPT_SSL_VERIFYHOST, 2L);
  if (isHttps(route.url)) {
    if (const char* ca_file = env.CaFile()) OVRIN_SET_OPTION(options, CURLOPT_CAINFO, ca_file);
  }
  if (env.ca_dir != nullptr) OVRIN_SET_OPTION(options, CURLOPT_CAPATH, env.ca_dir);
  OVRIN_SET_OPTION(options, CURLOPT_HTTPHEADER, headers.get());
  OVRIN_SET_OPTION(options, CURLOPT_HEADERFUNCTION, &onHeader);
  OVRIN_SET_OPTION(options, CURLOPT_HEADERDATA, &transfer);
  OVRIN_SET_OPTION(options, CURLOPT_WRITEFUNCTION, &onBody);
  OVRIN_SET_OPTION(options, CURLOPT_WRITEDATA, &transfer);
  if (!route.post) {
    OVRIN_SET_OPTION(options, CURLOPT_HTTPGET, 1L);
  } else {
    // A POST without content still says "Content-Length: 0", as servers expect of a POST.
    static const std::string kEmpty;
    const std::string& bytes = route.content != nullptr ? *route.content : kEmpty;
    OVRIN_SET_OPTION(options, CURLOPT_POST, 1L);
    OVRIN_SET_OPTION(options, CURLOPT_POSTFIELDS, bytes.data());
    OVRIN_SET_OPTION(options, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  }
  if (route.method != "GET" && route.method != "POST") {
    OVRIN_SET_OPTION(options, CURLOPT_CUSTOMREQUEST, route.method.c_str());  // libcurl keeps a copy
  }
}

// Moves `route` on to `target`, where hop number `hop` was redirected with status `code`; the
// error when the redirect may not be followed.
std::optional<Error> followRedirect(const Curl& curl, Route& route, std::string target, long hop,
                                    long code) {
  if (hop >= kMaxRedirects) {
    return Error("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
  }
  if (hop == 0) route.here = route.home = originParts(curl, route.url);
  const std::optional<Origin> there = originParts(curl, target);
  if (route.here && route.here->scheme == "https" && there && there->scheme == "http") {
    return Error("refused redirect from https to http: " + target);
  }
  // As libcurl does it: a POST answered with 301, 302 or 303 goes on as a GET without
  // content; 307 and 308 repeat the request as it was.
  if (route.post && (code == 301 || code == 302 || code == 303)) {
    route.post = false;
    route.content = nullptr;
    if (route.method == "POST") route.method = "GET";
  }
  route.url = std::move(target);
  route.here = there;
  return std::nullopt;
}

// The answer of a final hop (not a redirect to follow) whose transfer ended with `rc` and status
// `code`; an error when nothing that counts as an answer arrived.
Result<Response> finishAnswer(const Curl& curl, Transfer& transfer, CURLcode rc, long code,
                              const char* error_text, Response& response) {
  if (transfer.too_large && transfer.final_headers_done) {
    response.content = Response::Content::kTooLarge;
    response.body = std::string();
  } else if (transfer.no_memory && transfer.final_headers_done) {
    response.content = Response::Content::kNoMemory;
    response.read_error =
        "waiting for memory to read the answer: " + transfer.no_memory->message();
    response.body = std::string();
  } else if (rc != CURLE_OK) {
    // A redirect loop ends on a 3xx that was meant to be followed, so it is never an answer;
    // neither is anything that failed before the final headers were complete.
    if (!transfer.final_headers_done || code == 0) {
      std::string text = error_text[0] != '\0' ? std::string(trimBlanks(error_text))
                                               : std::string(curl.easy_strerror(rc));
      return Error(std::move(text));
    }
    // Part of an answer is no answer: whatever arrived is dropped, and the failure says why.
    response.content = Response::Content::kCut;
    response.read_error = error_text[0] != '\0' ? std::string(trimBlanks(error_text))
                                                : std::string(curl.easy_strerror(rc));
    response.body = std::string();
  } else {
    joinPieces(transfer);
    // Zeroed room behind the content, for a parser that reads ahead (no copy when the length
    // was announced: the buffer was sized for it).
    const size_t n = response.body.size();
    response.body.append(kBodyPadding, '\0');
    response.body.resize(n);
  }
  if (response.content != Response::Content::kWhole) response.memory.Release();

  response.status = code;
  std::string reason;
  if (transfer.status == code) reason = transfer.reason;
  if (reason.empty()) reason = std::string(ReasonPhrase(code));
  response.status_text = std::to_string(code);
  if (!reason.empty()) response.status_text += " " + reason;
  return std::move(response);
}

}  // namespace

Result<Response> Client::Do(const Request& request) const {
  if (auto refused = refusedHeader(request)) return *refused;

  auto loaded = LoadCurl();
  if (!loaded) return loaded.error();
  const Curl& curl = **loaded;

  // The whole exchange, redirects included, ends by one deadline.
  // Too long a limit for the clock to reach leaves no deadline: libcurl is then given the limit
  // itself on every hop.
  const std::optional<Clock::time_point> deadline = DeadlineAfter(timeout_);
  Route route{std::string(request.url), std::string(request.method), request.body,
              request.body != nullptr || request.method == "POST", std::nullopt, std::nullopt};
  Environment env;

  HandlePool& pool = HandlePool::Get(curl);
  std::string origin = originOf(route.url);
  const Handle handle = pool.Acquire(origin);
  CURL* h = handle.easy;
  if (h == nullptr) return Error("cannot create a libcurl handle");
  struct ReturnToPool {
    HandlePool& pool;
    Handle handle;
    std::string& origin;
    ~ReturnToPool() { pool.Release(handle, origin); }
  } give_back{pool, handle, origin};

  Response response;
  // Waiting for memory to read the answer counts against the exchange's time limit.
  ContextPtr memory_wait = request.memory_wait;
  if (request.memory && !memory_wait) {
    memory_wait = deadline ? Context::WithDeadline(Context::Background(), *deadline).first
                           : Context::Background();
  }
  for (long hop = 0;; ++hop) {
    const bool at_home = hop == 0 || (route.here && route.home && *route.here == *route.home);
    SList headers(curl);
    appendHeaders(headers, request, at_home);

    const auto left = deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                     *deadline - Clock::now())
                               : timeout_;
    if (left.count() <= 0) {
      return Error("Operation timed out after " + std::to_string(timeout_.count()) +
                   " milliseconds");
    }

    response.body.clear();
    response.memory.Release();  // what a redirect's own content took
    Transfer transfer;
    transfer.body = &response.body;
    transfer.account = request.memory;
    transfer.wait = memory_wait;
    transfer.charge = &response.memory;
    char error_text[CURL_ERROR_SIZE] = {0};

    if (hop > 0) curl.easy_reset(h);  // options only: connections and caches stay
    Options options(curl, h);
    setHopOptions(options, route, env, left, headers, transfer, error_text);
    if (options.refused()) return *options.refused();
    if (!headers.complete()) return Error("cannot build the request headers: out of memory");

    const CURLcode rc = perform(curl, handle);
    long code = 0;
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    origin = originOf(route.url);  // the handle now holds a connection to this origin

    char* next = nullptr;
    if (rc == CURLE_OK && isRedirect(code, transfer.has_location) &&
        curl.easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
      if (auto refused = followRedirect(curl, route, std::string(next), hop, code)) {
        return *refused;
      }
      continue;
    }
    return finishAnswer(curl, transfer, rc, code, error_text, response);
  }
}

#undef OVRIN_SET_OPTION

}  // namespace ovrin::plotra::http
