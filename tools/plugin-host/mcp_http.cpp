// plugin-host mcp --http: sessions, streams and the HTTP server around the MCP server.
#include "plugin-host/mcp_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/strings.h"
#include "plugin-host/call.h"
#include "plugin-host/mcp_records.h"
#include "plugin-host/mcp_server.h"
#include "plugin-host/render.h"
#include "plugin-host/wake.h"

namespace ovrin::tools {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kPath[] = "/mcp";
constexpr char kSessionHeader[] = "Mcp-Session-Id";
constexpr char kVersionHeader[] = "MCP-Protocol-Version";
// A request body of more is refused unread (413): far beyond any tool call's arguments, and what
// one request may make the server hold.
constexpr size_t kMaxBodyBytes = size_t{4} << 20;
constexpr size_t kMaxCallsPerSession = 128;
constexpr size_t kMaxBatchSize = kMaxCallsPerSession;
// What one response stream may hold for a client that reads slowly; a message larger than that
// is still taken when the stream holds nothing else. Past it a call's stream is cut, and the
// session's own stream drops its oldest notifications.
constexpr size_t kStreamBudgetBytes = size_t{4} << 20;
// What the answers on call streams may hold for clients that read slowly: a session's, and all
// sessions' together. Past that a call's stream is ended and its answer dropped (the client is
// not reading), so that a stalled client costs bounded memory (the stdio bridge's budget is the
// 64 MiB of its one output).
constexpr size_t kSessionHeldBytes = size_t{16} << 20;
constexpr size_t kTotalHeldBytes = size_t{64} << 20;
// What a session keeps of its own notifications (list_changed, log records) for a stream not yet
// open or read slowly: its latest ones. Sessions are many, so less than a call's stream.
constexpr size_t kSessionStreamBytes = size_t{1} << 20;
// A write that waits this long for a client ends its connection (and frees its thread).
constexpr auto kWriteTimeout = 10s;
// Threads for connections beyond one per session: calls in flight answered as JSON each hold a
// connection. More connections wait for a thread.
constexpr size_t kExtraThreads = 256;
// Connections that may wait for a thread while every thread is busy; the next one is answered
// 503 at once and closed, so that a flood of connections costs a bounded queue.
constexpr size_t kWaitingConnections = 64;
// A connection answered so is kept open for this long at most, its request read and dropped, so
// that the client reads the answer rather than a reset; at most this many at once (beyond, one
// is closed at once).
constexpr auto kRefusedLinger = 2s;
constexpr size_t kRefusedLingering = 1024;
// How long a stream waits for a message before it looks at the server's state again, and how
// often an idle stream sends a comment (so that a client that is gone is noticed by the write).
constexpr auto kStreamSlice = 250ms;
constexpr auto kKeepAliveComment = 15s;
// A POST's wait for its answer: the plugin's time limit (at most a day) ends every call first.
constexpr auto kAnswerBound = 25h;
// At the end: how long running calls may finish, and how long cancelled ones may take to return.
constexpr auto kDrainCalls = 10s;
constexpr auto kCancelledCallsEndWithin = 5s;
constexpr int kListenBacklog = 512;
// How often the main thread looks for idle sessions (at most).
constexpr auto kIdleCheck = 1s;

// Whether `a` and `b` are equal, in a time that depends on the length of `b` only: the secret
// is `b`, so a client learns nothing of it from how long a refusal takes.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < b.size(); ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff = diff | (x ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

// Whether an Accept header takes `type` ("application/json"): named, or by a wildcard.
bool Accepts(std::string_view accept, std::string_view type) {
  const std::string_view major = type.substr(0, type.find('/'));
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    item = TrimSpace(item.substr(0, item.find(';')));
    if (EqualFoldAscii(item, type) || item == "*/*") return true;
    if (item.size() == major.size() + 2 && EqualFoldAscii(item.substr(0, major.size()), major) &&
        item.substr(major.size()) == "/*") {
      return true;
    }
  }
  return false;
}

// A host name without its port: "localhost:8080" -> "localhost", "[::1]:80" -> "[::1]".
std::string HostName(std::string_view host) {
  host = TrimSpace(host);
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return AsciiLowercase(close == std::string_view::npos ? host : host.substr(0, close + 1));
  }
  return AsciiLowercase(host.substr(0, host.find(':')));
}

bool IsLoopbackName(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

// The host of an Origin ("http://localhost:3000" -> "localhost"); "" when it has none.
std::string OriginHost(std::string_view origin) {
  const size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  return HostName(rest);
}

std::string CanonicalOrigin(std::string_view origin) {
  origin = TrimSpace(origin);
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return AsciiLowercase(origin);
}

// An address a listener on it can only be reached from this machine.
bool IsLoopbackAddress(const std::string& addr) {
  if (addr == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, addr.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// 128 random bits as 32 hex digits: a session ID no one can guess.
std::string NewSessionId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      // No system randomness at all: nothing safe to hand out.
      std::abort();
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// Writes `message` as one server-sent event through `write` (false once a write failed): each
// of its lines as a "data:" line. A message up to about kEventPiece bytes is written at once; a
// larger one in pieces of about that size, so that writing it costs no copy of the whole (the
// server library copies each piece it is handed, twice, and a client that has stopped reading
// keeps the copies for as long as the write waits).
constexpr size_t kEventPiece = size_t{64} << 10;

template <typename Write>
bool WriteEvent(std::string_view message, Write&& write) {
  std::string piece = "event: message\n";
  piece.reserve(std::min(message.size(), kEventPiece) + 64);
  while (true) {
    const size_t nl = message.find('\n');
    std::string_view line = message.substr(0, nl);
    piece += "data: ";
    while (!line.empty()) {
      const size_t room = kEventPiece > piece.size() ? kEventPiece - piece.size() : 0;
      if (room == 0) {
        if (!write(piece)) return false;
        piece.clear();
        continue;
      }
      const size_t n = std::min(room, line.size());
      piece.append(line.data(), n);
      line.remove_prefix(n);
    }
    piece += '\n';
    if (nl == std::string_view::npos) break;
    message.remove_prefix(nl + 1);
  }
  piece += '\n';
  return write(piece);
}

// ---- Streams ------------------------------------------------------------------------------------

// What one session's call streams hold, and what they are about to: the bytes of answers queued
// or being written, the calls sent whose answers are still to come, and the size of the latest
// answer (what each of those is expected to bring). A connection whose call would not fit waits
// on `room` before the call is sent (Transport::AwaitRoom). Any thread; `mu` only orders the
// waits with their wake-ups (and makes a check and its count one step).
struct Holding {
  std::atomic<size_t> bytes{0};
  std::atomic<size_t> coming{0};
  std::atomic<size_t> latest{0};
  std::atomic<bool> ended{false};  // the session has ended: nothing more waits for room
  std::mutex mu;
  std::condition_variable room;

  void Wake() {
    std::lock_guard<std::mutex> g(mu);
    room.notify_all();
  }
  // A call counted as coming has its answer of `size` bytes (none: it was dropped).
  void Arrived(std::optional<size_t> size) {
    if (size) latest.store(*size);
    coming.fetch_sub(1);
    Wake();
  }
};

// What the answers waiting for slow clients may hold, for one session and for all: the bytes
// queued on call streams and those being written. A session that holds nothing may always take
// one message (however large), so that a client that reads is never refused for another's
// sake. Any thread; atomics only (the bounds may be passed by what threads take at once).
class Budget {
 public:
  Budget(size_t per_session, size_t total) : per_session_(per_session), total_(total) {}
  bool Take(Holding& mine, size_t n) {
    const size_t held = mine.bytes.load();
    if (held > 0 && (held + n > per_session_ || held_.load() + n > total_)) return false;
    mine.bytes.fetch_add(n);
    held_.fetch_add(n);
    return true;
  }
  void Give(Holding& mine, size_t n) {
    if (n == 0) return;
    mine.bytes.fetch_sub(n);
    held_.fetch_sub(n);
    mine.Wake();
  }
  // Whether one more call of a session may be sent now: what its streams hold, with what its
  // calls still running will bring (each as much as its latest answer; before the first, a
  // sixteenth of its share), stays within its share; a session holding nothing and expecting
  // nothing may always send one.
  bool HasRoom(const Holding& mine) const {
    const size_t held = mine.bytes.load();
    const size_t coming = mine.coming.load();
    if (held == 0 && coming == 0) return true;
    const size_t latest = mine.latest.load();
    const size_t each = latest > 0 ? latest : per_session_ / 16;
    return held + (coming + 1) * each <= per_session_ && held_.load() + each <= total_;
  }

 private:
  const size_t per_session_;
  const size_t total_;
  std::atomic<size_t> held_{0};
};

// The messages waiting for one event stream: pushed by any thread, taken by the connection's
// thread as it writes them. Bounded by its budget (above). mu_ guards everything.
class EventQueue {
 public:
  enum class Overflow {
    kCut,         // the stream is ended, its messages dropped (a call's stream)
    kDropOldest,  // the oldest messages make room (the session's own stream)
  };
  EventQueue(Overflow overflow, size_t budget) : overflow_(overflow), budget_(budget) {}
  // A call's stream: its messages are also counted against `shared` for the session's counter
  // `held` (shared with the session), from Push until Written.
  EventQueue(size_t budget, Budget* shared, std::shared_ptr<Holding> held)
      : overflow_(Overflow::kCut), budget_(budget), shared_(shared), held_(std::move(held)) {}
  ~EventQueue() { Close(); }

  // Queues `message` unless the queue is closed or `unless` is set by then (a notification about
  // a request whose answer was queued after the flag: nothing follows an answer). false when
  // dropped.
  bool Push(std::string message, const std::atomic<bool>* unless = nullptr) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || finished_ || (unless != nullptr && unless->load())) return false;
    if (shared_ != nullptr && !shared_->Take(*held_, message.size())) {
      // The session's client is not reading what it was sent: this stream ends here.
      CloseLocked();
      return false;
    }
    if (bytes_ + message.size() > budget_ && !queue_.empty()) {
      if (overflow_ == Overflow::kCut) {
        CloseLocked();
        return false;
      }
      while (!queue_.empty() && bytes_ + message.size() > budget_) {
        bytes_ -= queue_.front().size();
        queue_.pop_front();
      }
    }
    bytes_ += message.size();
    queue_.push_back(std::move(message));
    cv_.notify_all();
    return true;
  }
  // The last message has been queued: the stream ends once it is written.
  void Finish() {
    std::lock_guard<std::mutex> g(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  // Ends the stream now; what is queued is dropped, and so is everything pushed later.
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    CloseLocked();
  }

  enum class Next { kMessage, kIdle, kEnd };
  // The next message, waiting at most `slice` for one.
  Next Pop(std::string* out, std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, slice, [&] { return closed_ || finished_ || !queue_.empty(); });
    if (closed_) return Next::kEnd;
    if (queue_.empty()) return finished_ ? Next::kEnd : Next::kIdle;
    *out = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= out->size();
    return Next::kMessage;
  }
  // A message Pop gave, of `n` bytes, has been written (or its write failed).
  void Written(size_t n) {
    if (shared_ != nullptr) shared_->Give(*held_, n);
  }

 private:
  void CloseLocked() {
    closed_ = true;
    queue_.clear();
    if (shared_ != nullptr) shared_->Give(*held_, bytes_);
    bytes_ = 0;
    cv_.notify_all();
  }

  const Overflow overflow_;
  const size_t budget_;
  Budget* const shared_ = nullptr;
  const std::shared_ptr<Holding> held_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t bytes_ = 0;
  bool finished_ = false;
  bool closed_ = false;
};

// Writes `queue` to a response as server-sent events until it ends, the server stops or the
// client goes. `stopping` is read between messages.
void StreamTo(httplib::Response& res, std::shared_ptr<EventQueue> queue,
              std::function<bool()> stopping, std::function<void()> on_end,
              std::function<void(const std::string&)> trace) {
  res.set_header("Cache-Control", "no-cache");
  auto last_write = std::make_shared<Clock::time_point>(Clock::now());
  res.set_chunked_content_provider(
      "text/event-stream",
      [queue, stopping, last_write, trace = std::move(trace)](size_t, httplib::DataSink& sink) {
        std::string message;
        switch (queue->Pop(&message, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         kStreamSlice))) {
          case EventQueue::Next::kMessage: {
            *last_write = Clock::now();
            if (trace) trace(message);
            const bool ok = WriteEvent(message, [&sink](const std::string& piece) {
              return sink.write(piece.data(), piece.size());
            });
            const size_t n = message.size();
            std::string().swap(message);
            queue->Written(n);
            return ok;
          }
          case EventQueue::Next::kEnd:
            sink.done();
            return true;
          case EventQueue::Next::kIdle:
            break;
        }
        if (stopping()) {
          sink.done();
          return true;
        }
        if (Clock::now() - *last_write >= kKeepAliveComment) {
          static constexpr char kComment[] = ": keep-alive\n\n";
          *last_write = Clock::now();
          return sink.write(kComment, sizeof kComment - 1);
        }
        return true;
      },
      [queue, on_end = std::move(on_end)](bool) {
        queue->Close();
        if (on_end) on_end();
      });
}

// ---- Exchanges ----------------------------------------------------------------------------------

// The answer to one POSTed request, awaited by the connection's thread. Notifications about the
// request (a plugin's log lines for its call) go to the session's own stream, as there is no
// stream of the request's own: progress, which only a request that asked for it gets, is answered
// on a stream (StreamExchange).
class WaitedExchange : public mcp::Exchange {
 public:
  // `events`: the session's own stream (null: notifications are dropped). `coming`: the
  // session's holding, when it counted this request among the calls whose answers are to come.
  explicit WaitedExchange(std::shared_ptr<EventQueue> events = nullptr,
                          std::shared_ptr<Holding> coming = nullptr)
      : events_(std::move(events)), coming_(std::move(coming)) {}
  void Notify(std::string message) override {
    if (events_) events_->Push(std::move(message), &done_flag_);
  }
  void Answer(std::string message) override {
    const size_t size = message.size();
    Give(std::move(message));
    if (coming_) coming_->Arrived(size);
  }
  void Drop() override {
    Give(std::nullopt);
    if (coming_) coming_->Arrived(std::nullopt);
  }
  void Silence() override { done_flag_.store(true); }

  // The answer (nullopt: none will come, or the bound passed). Once.
  std::optional<std::string> Wait(Clock::duration bound) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, bound, [&] { return done_; });
    return std::move(answer_);
  }

 private:
  void Give(std::optional<std::string> message) {
    done_flag_.store(true);
    std::lock_guard<std::mutex> g(mu_);
    answer_ = std::move(message);
    done_ = true;
    cv_.notify_all();
  }

  const std::shared_ptr<EventQueue> events_;
  const std::shared_ptr<Holding> coming_;
  std::atomic<bool> done_flag_{false};  // nothing about the request after its answer
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<std::string> answer_;
};

// A request answered on its own event stream: its notifications, then its answer. `coming`: the
// session's holding, which counted this call among those whose answers are to come.
class StreamExchange : public mcp::Exchange {
 public:
  StreamExchange(std::shared_ptr<EventQueue> queue, std::shared_ptr<Holding> coming)
      : queue_(std::move(queue)), coming_(std::move(coming)) {}
  void Notify(std::string message) override { queue_->Push(std::move(message), &done_); }
  void Answer(std::string message) override {
    done_.store(true);
    const size_t size = message.size();
    queue_->Push(std::move(message));
    queue_->Finish();
    coming_->Arrived(size);
  }
  void Drop() override {
    done_.store(true);
    queue_->Finish();
    coming_->Arrived(std::nullopt);
  }
  void Silence() override { done_.store(true); }

 private:
  const std::shared_ptr<EventQueue> queue_;
  const std::shared_ptr<Holding> coming_;
  std::atomic<bool> done_{false};
};

// The answers to a batch, awaited together.
class BatchAnswers {
 public:
  explicit BatchAnswers(size_t size) : slots_(size), left_(size) {}
  void Fill(size_t i, std::optional<std::string> message) {
    std::lock_guard<std::mutex> g(mu_);
    slots_[i] = std::move(message);
    if (--left_ == 0) cv_.notify_all();
  }
  // The array of answers ("" when none is due), nullopt when the bound passed first.
  std::optional<std::string> Wait(Clock::duration bound) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, bound, [&] { return left_ == 0; })) return std::nullopt;
    return mcp::BatchAnswer(slots_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<std::string>> slots_;
  size_t left_;
};

class BatchSlotExchange : public mcp::Exchange {
 public:
  BatchSlotExchange(std::shared_ptr<BatchAnswers> batch, size_t slot)
      : batch_(std::move(batch)), slot_(slot) {}
  void Notify(std::string) override {}
  void Answer(std::string message) override { batch_->Fill(slot_, std::move(message)); }
  void Drop() override { batch_->Fill(slot_, std::nullopt); }
  void Silence() override {}  // nothing is told about a batch's requests anyway

 private:
  const std::shared_ptr<BatchAnswers> batch_;
  const size_t slot_;
};

// ---- Sessions -----------------------------------------------------------------------------------

// One client's session over HTTP: its protocol state (mcp::Session) and its own stream.
struct HttpSession {
  std::string id;
  std::shared_ptr<mcp::Session> mcp;
  const std::shared_ptr<EventQueue> events =
      std::make_shared<EventQueue>(EventQueue::Overflow::kDropOldest, kSessionStreamBytes);
  std::atomic<bool> stream_open{false};  // a GET stream is attached
  std::atomic<int> requests{0};          // requests being served
  // Bytes of its calls' answers queued or being written (Budget).
  const std::shared_ptr<Holding> held = std::make_shared<Holding>();
  std::atomic<Clock::rep> last_seen{Clock::now().time_since_epoch().count()};

  void Touch() { last_seen.store(Clock::now().time_since_epoch().count()); }
  bool IdleSince(Clock::time_point before) const {
    return requests.load() == 0 && !stream_open.load() &&
           Clock::time_point(Clock::duration(last_seen.load())) < before;
  }
};

// Where requests find their session. Sessions are kept here between requests (the stateful
// transport); a transport without sessions would make one per request behind the same calls.
// Any thread; its own lock, never held while a session is ended.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // A new session for an initialize; null when no more may be open.
  virtual std::shared_ptr<HttpSession> Open(mcp::Server& server) = 0;
  // The session with this ID; null when there is none (unknown, or ended).
  virtual std::shared_ptr<HttpSession> Find(std::string_view id) = 0;
  // Ends and forgets the session; false when there is none. `why` as Session::End.
  virtual bool Close(std::string_view id, const std::string& why) = 0;
  // Ends the sessions idle since before `before`.
  virtual void CloseIdle(Clock::time_point before) = 0;
  // Every session open now.
  virtual std::vector<std::shared_ptr<HttpSession>> All() = 0;
  virtual size_t Limit() const = 0;
};

void EndSession(HttpSession& s, const std::string& why) {
  s.held->ended.store(true);
  s.held->Wake();
  s.mcp->End(why);
  s.events->Close();
}

class SessionTable : public Sessions {
 public:
  explicit SessionTable(size_t limit) : limit_(limit) {}

  std::shared_ptr<HttpSession> Open(mcp::Server& server) override {
    auto s = std::make_shared<HttpSession>();
    s->id = NewSessionId();
    std::weak_ptr<EventQueue> events = s->events;
    s->mcp = server.NewSession([events](std::string message) {
      if (auto q = events.lock()) q->Push(std::move(message));
    });
    std::lock_guard<std::mutex> g(mu_);
    if (table_.size() >= limit_) return nullptr;
    table_.emplace(s->id, s);
    return s;
  }

  std::shared_ptr<HttpSession> Find(std::string_view id) override {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = table_.find(std::string(id));
    return it == table_.end() ? nullptr : it->second;
  }

  bool Close(std::string_view id, const std::string& why) override {
    std::shared_ptr<HttpSession> s;
    {
      std::lock_guard<std::mutex> g(mu_);
      const auto it = table_.find(std::string(id));
      if (it == table_.end()) return false;
      s = std::move(it->second);
      table_.erase(it);
    }
    EndSession(*s, why);
    return true;
  }

  void CloseIdle(Clock::time_point before) override {
    std::vector<std::shared_ptr<HttpSession>> idle;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto it = table_.begin(); it != table_.end();) {
        if (it->second->IdleSince(before)) {
          idle.push_back(std::move(it->second));
          it = table_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& s : idle) EndSession(*s, "cancelled: the session was idle too long");
  }

  std::vector<std::shared_ptr<HttpSession>> All() override {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::shared_ptr<HttpSession>> out;
    for (const auto& [id, s] : table_) out.push_back(s);
    return out;
  }

  size_t Limit() const override { return limit_; }

 private:
  const size_t limit_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<HttpSession>> table_;
};

// ---- Threads ------------------------------------------------------------------------------------

// Set on the thread that runs a connection's job to have it refused (GrowingPool, HttpServer).
thread_local bool refuse_connection = false;

// The HTTP server's threads: started as connections need them, up to a bound (then up to
// `max_waiting` connections wait), kept until the server ends. Idle ones cost a stack each and
// nothing else. A connection beyond those waiting is refused: its job runs at once on the
// accepting thread with refuse_connection set, which HttpServer answers without reading.
class GrowingPool : public httplib::TaskQueue {
 public:
  GrowingPool(size_t max_threads, size_t max_waiting)
      : max_(max_threads), max_waiting_(max_waiting) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      const size_t waiting = jobs_.size() >= idle_ ? jobs_.size() - idle_ : 0;
      if (threads_.size() < max_ || waiting < max_waiting_) {
        jobs_.push_back(std::move(fn));
        if (jobs_.size() > idle_ && threads_.size() < max_) {
          threads_.emplace_back([this] { Work(); });
        } else {
          cv_.notify_one();
        }
        return;
      }
    }
    refuse_connection = true;
    fn();
    refuse_connection = false;
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      cv_.notify_all();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, and nothing left to do
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  const size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// ---- Connections --------------------------------------------------------------------------------

// One connection as the server library reads and writes it: the socket, with a read buffer,
// reads that wait at most the read timeout and writes the write timeout (the socket's own send
// timeout, set as it was accepted, bounds a write that has started). What a request left in the
// buffer is dropped with it (NextRequest), as the library's own connections do: a request
// refused before its body was read (401, 413, ...) must not have its body read as the next
// request. The connection's thread only.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds write_timeout)
      : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override { return begin_ < end_ || Ready(POLLIN, read_timeout_); }
  bool is_writable() const override { return Ready(POLLOUT, write_timeout_) && Alive(); }

  using httplib::Stream::write;
  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!Ready(POLLIN, read_timeout_)) return -1;
      // A large read goes straight to the caller (a request body), a small one through the buffer.
      if (size >= sizeof buf_) return Receive(ptr, size);
      const ssize_t n = Receive(buf_, sizeof buf_);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buf_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Drops what the last request left in the buffer.
  void NextRequest() { begin_ = end_ = 0; }

  // Waits for the next request to begin (bytes, or the client's end) for at most `idle`, looking
  // every slice whether the server is stopping; false when it did not.
  bool AwaitRequest(std::chrono::milliseconds idle, const std::function<bool()>& stopping) const {
    const auto until = Clock::now() + idle;
    while (!stopping()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return false;
      if (Ready(POLLIN, std::min<std::chrono::milliseconds>(left, 100ms))) return true;
      if (errno_ != 0) return false;
    }
    return false;
  }

 private:
  // Whether the socket is ready for `events` within `within` (also when it failed or ended:
  // the read or write then says so).
  bool Ready(short events, std::chrono::milliseconds within) const {
    pollfd p{fd_, events, 0};
    errno_ = 0;
    for (;;) {
      const int n = ::poll(&p, 1, static_cast<int>(within.count()));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) {
        errno_ = errno;
        return false;
      }
    }
  }
  // Whether the client is still there: nothing to read, or bytes and not the end.
  bool Alive() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  ssize_t Receive(char* dst, size_t n) {
    ssize_t got;
    do {
      got = ::recv(fd_, dst, n, 0);
    } while (got < 0 && errno == EINTR);
    return got;
  }
  template <typename Name>
  void AddressOf(Name name, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (name(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  const int fd_;
  const std::chrono::milliseconds read_timeout_;
  const std::chrono::milliseconds write_timeout_;
  mutable int errno_ = 0;
  char buf_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Connections refused for want of a thread, after their answer: kept open until the client has
// gone or kRefusedLinger has passed, what they send read and dropped (closing a socket with
// unread bytes resets the connection, and the client might lose the answer). One thread of its
// own, started with the first; the owner's destructor closes what is left.
class Lingering {
 public:
  ~Lingering() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    added_.notify_one();
    if (thread_.joinable()) thread_.join();
    for (const auto& [fd, until] : fds_) ::close(fd);
  }

  // Takes `fd` over (any thread).
  void Add(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_ || fds_.size() >= kRefusedLingering) {
      ::close(fd);
      return;
    }
    fds_.emplace_back(fd, Clock::now() + kRefusedLinger);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    added_.notify_one();
  }

 private:
  void Run() {
    std::vector<pollfd> polled;
    for (;;) {
      {
        // Asleep while nothing lingers (refusals come in floods, far apart).
        std::unique_lock<std::mutex> lock(mu_);
        added_.wait(lock, [&] { return stop_ || !fds_.empty(); });
        if (stop_) return;
        polled.clear();
        for (const auto& [fd, until] : fds_) polled.push_back({fd, POLLIN, 0});
      }
      (void)::poll(polled.data(), polled.size(), 100);
      std::vector<int> done;
      for (const pollfd& p : polled) {
        if (p.revents == 0) continue;
        char drop[4096];
        const ssize_t n = ::recv(p.fd, drop, sizeof drop, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) done.push_back(p.fd);
      }
      std::lock_guard<std::mutex> g(mu_);
      const auto now = Clock::now();
      for (auto it = fds_.begin(); it != fds_.end();) {
        if (it->second <= now || std::find(done.begin(), done.end(), it->first) != done.end()) {
          ::close(it->first);
          it = fds_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::mutex mu_;  // guards fds_ and stop_
  std::condition_variable added_;
  std::vector<std::pair<int, Clock::time_point>> fds_;
  bool stop_ = false;
  std::thread thread_;
};

// cpp-httplib's server with connections served by our own keep-alive loop: the same requests,
// routing and answers (Server::process_request), and a connection the pool cannot take
// (refuse_connection) answered 503 by the accepting thread without waiting for anything.
// `on_refused` (set before listening) hears of each such connection.
class HttpServer : public httplib::Server {
 public:
  std::function<void()> on_refused;

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (refuse_connection) {
      Refuse(sock);
      return true;
    }
    const auto ms = [](time_t sec, time_t usec) {
      return std::chrono::milliseconds(sec * 1000 + usec / 1000);
    };
    ConnectionStream stream(sock, ms(read_timeout_sec_, read_timeout_usec_),
                            ms(write_timeout_sec_, write_timeout_usec_));
    const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!stream.AwaitRequest(std::chrono::seconds(keep_alive_timeout_sec_), stopping)) break;
      bool closed = false;
      ok = process_request(stream, left == 1, closed, nullptr);
      if (!ok || closed) break;
      stream.NextRequest();
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  void Refuse(int sock) {
    static constexpr char kBody[] =
        "Service Unavailable: plugin-host has more connections than threads to serve them; "
        "try again shortly\n";
    static const std::string kAnswer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: " + std::to_string(sizeof kBody - 1) +
        "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + kBody;
    // Never waits: a fresh socket's buffer takes the answer whole.
    (void)::send(sock, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock, SHUT_WR);
    lingering_.Add(sock);
    if (on_refused) on_refused();
  }

  Lingering lingering_;
};

// When the request on this thread began (for its access-log line).
thread_local Clock::time_point request_started{};

}  // namespace

// ---- The listener -------------------------------------------------------------------------------

class McpHttpListener {
 public:
  McpHttpOptions options;
  std::string host;   // as bound ("::1", "127.0.0.1", "0.0.0.0", ...)
  int port = 0;       // the port bound
  bool loopback = false;
  std::string bearer;  // "Bearer <secret>"; empty with --no-auth
  std::vector<std::string> allowed_origins;  // canonical
  HttpServer http;

  std::string Url() const {
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + kPath;
  }
};

void McpHttpListenerDeleter::operator()(McpHttpListener* listener) const { delete listener; }

McpHttpListenerPtr BindMcpHttp(const McpHttpOptions& options, McpHttpRefusal* refusal) {
  const auto refuse = [&](int status, std::string message) {
    *refusal = {status, std::move(message)};
    return McpHttpListenerPtr();
  };
  McpHttpListenerPtr l(new McpHttpListener);
  l->options = options;

  // ADDR:PORT, [IPv6]:PORT or PORT.
  std::string addr = "127.0.0.1";
  std::string port_text = options.listen;
  if (const size_t colon = options.listen.rfind(':'); colon != std::string::npos) {
    addr = options.listen.substr(0, colon);
    port_text = options.listen.substr(colon + 1);
    if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
      addr = addr.substr(1, addr.size() - 2);
    }
  }
  const bool digits = !port_text.empty() && port_text.size() <= 5 &&
                      std::all_of(port_text.begin(), port_text.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  if (addr.empty() || !digits || std::stoi(port_text) > 65535) {
    return refuse(kExitUsage, "--http: expected ADDR:PORT, [IPv6]:PORT or PORT (0 for a free "
                              "port), got " + Quote(options.listen));
  }
  l->host = addr;
  l->loopback = IsLoopbackAddress(addr);

  if (options.no_auth) {
    if (!options.bearer_env.empty()) {
      return refuse(kExitUsage, "--no-auth and --bearer-env exclude each other");
    }
    if (!l->loopback) {
      return refuse(kExitToolFailed,
                    "--no-auth is refused on " + addr +
                        ", which is not a loopback address: anyone who reaches it could call the "
                        "plugin's tools; give --bearer-env VARIABLE, or serve on 127.0.0.1");
    }
  } else {
    if (options.bearer_env.empty()) {
      return refuse(kExitUsage,
                    "--http needs --bearer-env VARIABLE, the environment variable holding the "
                    "secret clients send as \"Authorization: Bearer <secret>\" (or --no-auth, "
                    "on a loopback address only)");
    }
    const char* secret = std::getenv(options.bearer_env.c_str());
    if (secret == nullptr || *secret == '\0') {
      return refuse(kExitUsage, "--bearer-env: the environment variable " + options.bearer_env +
                                    " is not set or empty");
    }
    l->bearer = std::string("Bearer ") + secret;
    // The plugin inherits our environment; the secret is for us alone.
    ::unsetenv(options.bearer_env.c_str());
  }
  for (const std::string& origin : options.allow_origins) {
    l->allowed_origins.push_back(CanonicalOrigin(origin));
  }
  if (options.max_sessions == 0) return refuse(kExitUsage, "--max-sessions must be at least 1");

  // Only SO_REUSEADDR (a port left in TIME_WAIT is free): the library's default also sets
  // SO_REUSEPORT, with which a second server would share a port in use instead of being refused.
  // Set on the listening socket, which the connections inherit it from: an answer's header and
  // body are two writes, and with Nagle's algorithm the body would wait for the client's delayed
  // ACK of the header (40 ms a call).
  l->http.set_tcp_nodelay(true);
  int listen_fd = -1;
  l->http.set_socket_options([&listen_fd](int sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = sock;
  });
  const int wanted = std::stoi(port_text);
  errno = 0;
  if (wanted == 0) {
    l->port = l->http.bind_to_any_port(addr);
  } else {
    l->port = l->http.bind_to_port(addr, wanted) ? wanted : -1;
  }
  const int err = errno;
  // The options run only while binding: nothing may call back into this frame afterwards.
  l->http.set_socket_options([](int sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (l->port > 0 && listen_fd >= 0) {
    // The library as Debian builds it listens with a backlog of 5: a burst of clients connecting
    // at once would overflow it, and the kernel would drop their connections for a second or
    // more. Linux takes a second listen() as the new backlog.
    (void)::listen(listen_fd, kListenBacklog);
  }
  if (l->port <= 0) {
    std::string why = err == EADDRINUSE      ? "the port is in use"
                      : err == EADDRNOTAVAIL ? "no interface of this machine has that address"
                      : err == EACCES        ? "permission denied (ports below 1024 are privileged)"
                      : err != 0             ? std::string(std::strerror(err))
                                             : "the address cannot be resolved or bound";
    return refuse(kExitToolFailed, "cannot listen on " + options.listen + ": " + why);
  }
  return l;
}

namespace {

// ---- The transport ------------------------------------------------------------------------------

// Everything the HTTP handlers share. Handlers run on the server's threads; the main thread
// drains and ends it.
class Transport {
 public:
  Transport(PluginHost* host, McpHttpListener* listener, std::shared_ptr<mcp::Server> server,
            const std::atomic<bool>* gone, bool trace)
      : trace_(trace),
        host_(host),
        l_(listener),
        server_(std::move(server)),
        sessions_(std::make_unique<SessionTable>(listener->options.max_sessions)),
        gone_(gone) {}

  void Install();
  Sessions& sessions() { return *sessions_; }
  // No more requests are taken (503); streams end.
  void StartDraining() { draining_.store(true); }

 private:
  httplib::Server::HandlerResponse Admit(const httplib::Request& req, httplib::Response& res);
  void Post(const httplib::Request& req, httplib::Response& res);
  void Get(const httplib::Request& req, httplib::Response& res);
  void Delete(const httplib::Request& req, httplib::Response& res);
  void Log(const httplib::Request& req, const httplib::Response& res) const;

  // The session a request names, or the refusal written to `res` (null).
  std::shared_ptr<HttpSession> SessionOf(const httplib::Request& req, httplib::Response& res);
  bool VersionOk(const httplib::Request& req, httplib::Response& res);
  void Initialize(const httplib::Request& req, httplib::Response& res, const json::Value& msg);
  bool Stopping() const { return draining_.load(); }
  // What writes a stream's messages to the trace (nothing without --trace).
  std::function<void(const std::string&)> Tracer() const {
    if (!trace_) return nullptr;
    return [host = host_](const std::string& message) {
      host->Diag("mcp -> " + TraceText(message));
    };
  }
  // Waits until `s`'s call streams have room for one more answer (Budget::HasRoom) and counts
  // the call as coming; at most `bound`. Otherwise why the call is not sent.
  std::optional<std::string> AwaitRoom(HttpSession& s, Clock::duration bound);

  // --trace: every message a client posts ("mcp <- ") and every one sent to it ("mcp -> "), as
  // the stdio transport prints them.
  const bool trace_;
  PluginHost* const host_;
  McpHttpListener* const l_;
  const std::shared_ptr<mcp::Server> server_;
  const std::unique_ptr<Sessions> sessions_;
  const std::atomic<bool>* const gone_;  // the plugin's output has ended
  Budget budget_{kSessionHeldBytes, kTotalHeldBytes};
  std::atomic<bool> draining_{false};
};

// As res.set_content(body, "application/json"), without a copy of the body.
void SetJson(httplib::Response& res, std::string body) {
  res.body = std::move(body);
  const auto types = res.headers.equal_range("Content-Type");
  res.headers.erase(types.first, types.second);
  res.set_header("Content-Type", "application/json");
}

// As SetJson, for an answer counted against `budget` for the session's `held` (Budget::Take):
// given back once the response is done with, written or not. The body stays the response's own
// (a content provider would not be written once the server stops, and a drain's last answers
// must be); the library calls the releaser as the response goes, whatever it held.
void SetCountedJson(httplib::Response& res, std::string body, Budget* budget,
                    std::shared_ptr<Holding> held) {
  const size_t n = body.size();
  SetJson(res, std::move(body));
  res.content_provider_resource_releaser_ = [budget, held = std::move(held), n](bool) {
    budget->Give(*held, n);
  };
}

// The answer to a tools/call that was not sent (or whose answer could not be kept): an error
// result saying `why`, with the request's id as the client wrote it.
std::string RefusedCall(const httplib::Request& req, const json::Value& id, HttpSession& s,
                        const std::string& why) {
  const auto id_text = mcp::MemberText(req.body, "id");
  const auto rid = mcp::RequestId::Of(id, id_text ? *id_text : std::string_view("null"));
  return mcp::ResultMessage(
      rid, mcp::CallErrorResult(why, mcp::HasStructuredContent(s.mcp->Version())));
}

void Refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// A refusal a JSON-RPC client can read: an error with id null.
void RefuseRpc(httplib::Response& res, int status, int code, const std::string& text) {
  res.status = status;
  res.set_content(mcp::ErrorMessage(nullptr, code, text), "application/json");
}

httplib::Server::HandlerResponse Transport::Admit(const httplib::Request& req,
                                                  httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  request_started = Clock::now();
  if (req.path == "/healthz") return R::Unhandled;
  // Against DNS rebinding: a page elsewhere must not reach a server on this machine through a
  // name that resolves to it, nor call it from a browser with its own origin.
  if (l_->loopback && req.has_header("Host") &&
      !IsLoopbackName(HostName(req.get_header_value("Host")))) {
    Refuse(res, 403,
           "Forbidden: the Host header must name this machine (localhost, 127.0.0.1 or [::1])");
    return R::Handled;
  }
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    const bool allowed =
        IsLoopbackName(OriginHost(origin)) ||
        std::find(l_->allowed_origins.begin(), l_->allowed_origins.end(),
                  CanonicalOrigin(origin)) != l_->allowed_origins.end();
    if (!allowed) {
      Refuse(res, 403, "Forbidden: origin not allowed (plugin-host mcp --allow-origin names the "
                       "origins allowed)");
      return R::Handled;
    }
  }
  if (!l_->bearer.empty()) {
    std::string given = req.get_header_value("Authorization");
    // The scheme's name is case-insensitive; the secret is not.
    if (given.size() >= 7 && EqualFoldAscii(std::string_view(given).substr(0, 7), "Bearer ")) {
      given.replace(0, 7, "Bearer ");
    }
    if (!ConstantTimeEquals(given, l_->bearer)) {
      res.set_header("WWW-Authenticate", "Bearer");
      Refuse(res, 401, "Unauthorized: send \"Authorization: Bearer <secret>\"");
      return R::Handled;
    }
  }
  return R::Unhandled;
}

std::shared_ptr<HttpSession> Transport::SessionOf(const httplib::Request& req,
                                                  httplib::Response& res) {
  if (!req.has_header(kSessionHeader)) {
    RefuseRpc(res, 400, mcp::kInvalidRequest,
              "Bad Request: Mcp-Session-Id header is required (initialize opens a session)");
    return nullptr;
  }
  auto s = sessions_->Find(req.get_header_value(kSessionHeader));
  if (!s) {
    RefuseRpc(res, 404, mcp::kInvalidRequest,
              "Session not found: it ended, or was never opened; initialize opens a new one");
    return nullptr;
  }
  return s;
}

bool Transport::VersionOk(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_header(kVersionHeader)) return true;  // a client of 2025-03-26 sends none
  const std::string v = req.get_header_value(kVersionHeader);
  const auto& served = mcp::SupportedVersions();
  if (std::find(served.begin(), served.end(), v) != served.end()) return true;
  std::string list;
  for (const auto& s : served) list += (list.empty() ? "" : ", ") + s;
  RefuseRpc(res, 400, mcp::kInvalidRequest,
            "Bad Request: unsupported MCP-Protocol-Version " + Quote(v) + " (served: " + list +
                ")");
  return false;
}

void Transport::Initialize(const httplib::Request& req, httplib::Response& res,
                           const json::Value& msg) {
  if (req.has_header(kSessionHeader)) {
    RefuseRpc(res, 400, mcp::kInvalidRequest,
              "Bad Request: initialize opens a session; send it without Mcp-Session-Id");
    return;
  }
  auto s = sessions_->Open(*server_);
  if (!s) {
    res.set_header("Retry-After", "60");
    RefuseRpc(res, 503, mcp::kInternalError,
              "plugin-host: " + std::to_string(sessions_->Limit()) +
                  " sessions are open, the most it serves; try again when one has ended");
    return;
  }
  auto exchange = std::make_shared<WaitedExchange>();
  server_->Handle(s->mcp, msg, req.body, exchange);
  const auto answer = exchange->Wait(kAnswerBound);
  if (!s->mcp->Initialized()) {
    // Refused (no protocol version, ...): no session is left behind.
    sessions_->Close(s->id, "");
  } else {
    res.set_header(kSessionHeader, s->id);
  }
  res.status = 200;
  res.set_content(answer.value_or(""), "application/json");
}

void Transport::Post(const httplib::Request& req, httplib::Response& res) {
  if (trace_) host_->Diag("mcp <- " + TraceText(req.body));
  // The JSON answer, whichever way the request ends; an answer on a stream is traced as each of
  // its messages is written.
  struct TraceAnswer {
    const Transport& t;
    const httplib::Response& res;
    ~TraceAnswer() {
      if (t.trace_ && !res.body.empty() &&
          res.get_header_value("Content-Type") == "application/json") {
        t.host_->Diag("mcp -> " + TraceText(res.body));
      }
    }
  } trace_answer{*this, res};

  if (Stopping()) {
    Refuse(res, 503, "Service Unavailable: plugin-host is shutting down");
    return;
  }
  const std::string type = AsciiLowercase(req.get_header_value("Content-Type"));
  if (TrimSpace(std::string_view(type).substr(0, type.find(';'))) != "application/json") {
    Refuse(res, 415, "Unsupported Media Type: the body must be application/json");
    return;
  }
  const std::string accept = req.get_header_value("Accept");
  if (!Accepts(accept, "application/json") || !Accepts(accept, "text/event-stream")) {
    RefuseRpc(res, 406, mcp::kInvalidRequest,
              "Not Acceptable: Accept must take both application/json and text/event-stream");
    return;
  }
  auto parsed = json::Parse(req.body);
  // This thread may now wait long (for an answer, or a client that reads slowly), and there may
  // be hundreds like it: the parser's buffers, about 100 KiB, are not kept for its next request.
  json::ReleaseThreadParser();
  if (!parsed) {
    RefuseRpc(res, 400, mcp::kParseError, "Parse error: " + parsed.error().message());
    return;
  }
  const auto is_initialize = [](const json::Value& m) {
    const json::Value* method = m.is_object() ? json::FindExact(m, "method") : nullptr;
    return method != nullptr && *method == "initialize";
  };
  if (parsed->is_object() && is_initialize(*parsed)) {
    Initialize(req, res, *parsed);
    return;
  }
  if (parsed->is_array() &&
      std::any_of(parsed->begin(), parsed->end(), is_initialize)) {
    RefuseRpc(res, 400, mcp::kInvalidRequest,
              "Invalid Request: initialize must be sent alone, not in a batch");
    return;
  }
  auto s = SessionOf(req, res);
  if (!s || !VersionOk(req, res)) return;
  s->requests.fetch_add(1);
  s->Touch();
  struct Leave {
    HttpSession* s;
    ~Leave() {
      s->Touch();
      s->requests.fetch_sub(1);
    }
  } leave{s.get()};

  if (parsed->is_array()) {
    if (!s->mcp->AllowsBatches()) {
      RefuseRpc(res, 400, mcp::kInvalidRequest,
                "Invalid Request: batches are not supported; send one message per request");
      return;
    }
    if (parsed->empty() || parsed->size() > kMaxBatchSize) {
      RefuseRpc(res, 400, mcp::kInvalidRequest,
                "Invalid Request: a batch holds 1 to " + std::to_string(kMaxBatchSize) +
                    " messages");
      return;
    }
    const std::vector<std::string_view> texts = mcp::ElementTexts(req.body);
    auto batch = std::make_shared<BatchAnswers>(parsed->size());
    for (size_t i = 0; i < parsed->size(); ++i) {
      server_->Handle(s->mcp, (*parsed)[i], i < texts.size() ? texts[i] : std::string_view(),
                      std::make_shared<BatchSlotExchange>(batch, i));
    }
    auto answers = batch->Wait(kAnswerBound);
    if (answers && answers->empty()) {
      res.status = 202;
      return;
    }
    res.status = 200;
    SetJson(res, answers ? std::move(*answers) : std::string("[]"));
    return;
  }

  const json::Value* id = parsed->is_object() ? json::FindExact(*parsed, "id") : nullptr;
  const json::Value* method = parsed->is_object() ? json::FindExact(*parsed, "method") : nullptr;
  const bool request = id != nullptr && method != nullptr;
  // A call that asked for progress hears of it on a stream of its own.
  bool stream = false;
  if (request && *method == "tools/call") {
    const json::Value* params = json::FindExact(*parsed, "params");
    const json::Value* meta =
        params != nullptr && params->is_object() ? json::FindExact(*params, "_meta") : nullptr;
    stream = meta != nullptr && meta->is_object() &&
             json::FindExact(*meta, "progressToken") != nullptr;
  }
  if (stream) {
    // The session counts as busy while the stream runs.
    s->requests.fetch_add(1);
    std::shared_ptr<EventQueue> queue;
    // Back-pressure: while the session's client leaves what it was sent unread, its next calls
    // wait here instead of making the plugin work on answers that could only be dropped.
    if (auto refused = AwaitRoom(*s, host_->CallLimit())) {
      // Not counted: the session's share is full, and this small answer must still go out.
      queue = std::make_shared<EventQueue>(EventQueue::Overflow::kCut, kStreamBudgetBytes);
      queue->Push(RefusedCall(req, *id, *s, *refused));
      queue->Finish();
    } else {
      queue = std::make_shared<EventQueue>(kStreamBudgetBytes, &budget_, s->held);
      server_->Handle(s->mcp, *parsed, req.body, std::make_shared<StreamExchange>(queue, s->held));
    }
    res.status = 200;
    StreamTo(
        res, queue, [this] { return gone_->load(); },
        [s] {
          s->Touch();
          s->requests.fetch_sub(1);
        },
        Tracer());
    return;
  }
  const bool call = request && *method == "tools/call";
  if (call) {
    // Back-pressure as for calls answered on streams: the answer is held by this thread until
    // written, and counted with what the session's streams hold.
    if (auto refused = AwaitRoom(*s, host_->CallLimit())) {
      res.status = 200;
      SetJson(res, RefusedCall(req, *id, *s, *refused));
      return;
    }
  }
  auto exchange = std::make_shared<WaitedExchange>(s->events, call ? s->held : nullptr);
  server_->Handle(s->mcp, *parsed, req.body, exchange);
  auto answer = exchange->Wait(kAnswerBound);
  if (answer && call) {
    // A session holding nothing may always take one; past its share (its client leaves what it
    // was sent unread, and this answer came in beside), the call is told why instead.
    if (!budget_.Take(*s->held, answer->size())) {
      const size_t dropped = answer->size();
      answer = RefusedCall(req, *id, *s,
                           "plugin-host: the answer (" + std::to_string(dropped) +
                               " bytes) was dropped: this session's client has not read the "
                               "answers it was sent (they fill what a session may hold)");
    } else {
      res.status = 200;
      SetCountedJson(res, std::move(*answer), &budget_, s->held);
      return;
    }
  }
  if (!answer && request) {
    // Cancelled by the client: a request is still answered with a body, which here is an
    // event stream that ends without a message.
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_content("", "text/event-stream");
    return;
  }
  if (!answer) {
    res.status = 202;  // a notification or a response: nothing to answer
    return;
  }
  // A message that is not a request gets its error with 400; a request its answer with 200.
  res.status = request ? 200 : 400;
  SetJson(res, std::move(*answer));
}

std::optional<std::string> Transport::AwaitRoom(HttpSession& s, Clock::duration bound) {
  Holding& h = *s.held;
  const auto until = Clock::now() + bound;
  std::unique_lock<std::mutex> lock(h.mu);
  for (;;) {
    if (h.ended.load()) return "cancelled: the session has ended";
    if (Stopping() || gone_->load()) return "cancelled: plugin-host is shutting down";
    // Under the lock, so that connections let through at once cannot each take the same room.
    if (budget_.HasRoom(h)) {
      h.coming.fetch_add(1);
      return std::nullopt;
    }
    const auto now = Clock::now();
    if (now >= until) {
      return "plugin-host: the call was not sent: this session's client has not read the answers "
             "it was sent (they fill what a session may hold)";
    }
    h.room.wait_until(lock, std::min(until, now + kStreamSlice));
  }
}

void Transport::Get(const httplib::Request& req, httplib::Response& res) {
  if (Stopping()) {
    Refuse(res, 503, "Service Unavailable: plugin-host is shutting down");
    return;
  }
  if (!Accepts(req.get_header_value("Accept"), "text/event-stream")) {
    RefuseRpc(res, 406, mcp::kInvalidRequest, "Not Acceptable: Accept must take text/event-stream");
    return;
  }
  auto s = SessionOf(req, res);
  if (!s || !VersionOk(req, res)) return;
  if (s->stream_open.exchange(true)) {
    RefuseRpc(res, 409, mcp::kInvalidRequest,
              "Conflict: this session's stream is already open on another connection");
    return;
  }
  s->Touch();
  res.status = 200;
  StreamTo(
      res, s->events, [this] { return draining_.load() || gone_->load(); },
      [s] {
        s->Touch();
        s->stream_open.store(false);
      },
      Tracer());
}

void Transport::Delete(const httplib::Request& req, httplib::Response& res) {
  auto s = SessionOf(req, res);
  if (!s || !VersionOk(req, res)) return;
  sessions_->Close(s->id, "cancelled: the client ended the session");
  res.status = 200;
}

void Transport::Log(const httplib::Request& req, const httplib::Response& res) const {
  std::string session = req.get_header_value(kSessionHeader);
  if (session.empty()) session = res.get_header_value(kSessionHeader);
  // Enough to tell sessions apart in a log, not enough to take one over.
  session = session.empty() ? "-" : session.substr(0, 8);
  std::string duration = "-";
  if (request_started != Clock::time_point{}) {
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - request_started).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fms", ms);
    duration = buf;
    request_started = {};
  }
  host_->Diag("http " + req.method + " " + req.path + " " + std::to_string(res.status) +
              " session=" + session + " " + duration);
}

void Transport::Install() {
  auto& http = l_->http;
  http.new_task_queue = [max = l_->options.max_sessions + kExtraThreads] {
    return new GrowingPool(max, kWaitingConnections);
  };
  http.on_refused = [this] {
    host_->Diag("http - - 503 session=- 0.0ms (a connection beyond " +
                std::to_string(l_->options.max_sessions + kExtraThreads) + " served and " +
                std::to_string(kWaitingConnections) + " waiting)");
  };
  http.set_payload_max_length(kMaxBodyBytes);
  http.set_write_timeout(kWriteTimeout);
  // Clients of a session send request after request on one connection.
  http.set_keep_alive_max_count(100000);
  http.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return Admit(req, res); });
  http.set_logger(
      [this](const httplib::Request& req, const httplib::Response& res) { Log(req, res); });
  http.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
    if (gone_->load() || draining_.load()) {
      Refuse(res, 503, gone_->load() ? "plugin gone" : "shutting down");
    } else {
      Refuse(res, 200, "ok");
    }
  });
  http.Post(kPath, [this](const httplib::Request& req, httplib::Response& res) { Post(req, res); });
  http.Get(kPath, [this](const httplib::Request& req, httplib::Response& res) { Get(req, res); });
  http.Delete(kPath,
              [this](const httplib::Request& req, httplib::Response& res) { Delete(req, res); });
  const auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "GET, POST, DELETE");
    Refuse(res, 405, "Method Not Allowed: /mcp takes GET, POST and DELETE");
  };
  http.Put(kPath, not_allowed);
  http.Patch(kPath, not_allowed);
  http.Options(kPath, not_allowed);
}

}  // namespace

int RunMcpHttp(PluginHost& host, Interrupts* interrupts, McpHttpListener& listener,
               const McpOptions& options) {
  struct Ending {
    WakePipe wake;
    std::atomic<bool> stop{false};
    std::atomic<bool> gone{false};
  };
  auto ending = std::make_shared<Ending>();
  std::weak_ptr<Ending> weak = ending;

  mcp::ServerOptions server_options;
  server_options.server_version = options.server_version;
  server_options.filters = options.filters;
  server_options.max_calls = kMaxCallsPerSession;
  server_options.advice = [&host, getenv = options.getenv](const pluginsdk::ToolResult& result) {
    const std::function<const char*(const char*)> none = [](const char*) -> const char* {
      return nullptr;
    };
    return AdviceFor(result, host.Config(), getenv ? getenv : none);
  };
  auto server = mcp::Server::Start(&host, std::move(server_options), [weak] {
    if (auto e = weak.lock()) {
      e->gone.store(true);
      e->wake.Wake();
    }
  });
  if (!server) {
    PrintErr(&host.redactor(), server.error().message());
    return ExitFor(server.error());
  }
  if (interrupts != nullptr) {
    interrupts->SetCancel([weak] {
      if (auto e = weak.lock()) {
        e->stop.store(true);
        e->wake.Wake();
      }
    });
  }

  Transport transport(&host, &listener, *server, &ending->gone, options.trace);
  transport.Install();
  std::thread serving([&listener] { (void)listener.http.listen_after_bind(); });
  // Said once connections are taken (the socket is listening since the bind; this says that
  // requests are read too).
  for (int i = 0; i < 500 && !listener.http.is_running(); ++i) std::this_thread::sleep_for(10ms);
  PrintErr(nullptr, "listening on " + listener.Url());

  const auto idle = listener.options.session_idle;
  const auto slice = std::min<std::chrono::milliseconds>(
      kIdleCheck, std::max<std::chrono::milliseconds>(idle / 4, 10ms));
  while (!ending->stop.load() && !ending->gone.load()) {
    (void)WaitForInput(-1, ending->wake.fd(), slice);
    ending->wake.Drain();
    transport.sessions().CloseIdle(Clock::now() - idle);
    // Large answers are decoded and encoded on the host's read loop and freed on connection
    // threads, in many small pieces spread over the allocator's arenas: what they leave free
    // stays resident until given back (after a client stopped reading 4 MB answers, 125 MiB
    // instead of 35). Cheap when there is nothing to give back.
    ::malloc_trim(0);
  }

  // Draining: new requests are refused (503) while running calls may finish; then the rest are
  // cancelled and answered, so that every connection waiting for an answer can end; then the
  // server stops (which also ends the streams still open).
  const bool gone = ending->gone.load();
  transport.StartDraining();
  auto sessions = transport.sessions().All();
  const auto deadline = Clock::now() + kDrainCalls;
  for (const auto& s : sessions) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (gone || !s->mcp->WaitForCalls(std::max(left, std::chrono::milliseconds(0)))) break;
  }
  bool calls_done = true;
  // An initialize that was past its check as the draining began may still open a session: the
  // table is looked at again until it stays empty.
  for (auto open = transport.sessions().All(); !open.empty(); open = transport.sessions().All()) {
    for (const auto& s : open) {
      transport.sessions().Close(s->id, gone ? "" : "cancelled: plugin-host is shutting down");
      if (std::find(sessions.begin(), sessions.end(), s) == sessions.end()) sessions.push_back(s);
    }
  }
  for (const auto& s : sessions) {
    if (!gone && !s->mcp->WaitForCalls(kCancelledCallsEndWithin)) calls_done = false;
  }
  if (gone || !calls_done) {
    // As the stdio bridge: calls still running can only be waiting for a plugin that does not
    // read; Stop closes its input and ends them.
    auto stopped = host.Stop();
    for (const auto& s : sessions) {
      if (!s->mcp->WaitForCalls(kCancelledCallsEndWithin)) {
        PrintErr(&host.redactor(), "tool calls did not end; stopping now");
        std::_Exit(kExitPluginFailed);
      }
    }
    if (gone) PrintErr(&host.redactor(), host.EndedWhileServing(stopped));
  }
  listener.http.stop();
  serving.join();
  (*server)->Stop();
  if (interrupts != nullptr) interrupts->ClearCancel();
  if (gone) return kExitPluginFailed;
  if (interrupts != nullptr && interrupts->Interrupted()) {
    return interrupts->Signal() == SIGTERM ? kExitOK : kExitInterrupted;
  }
  return kExitOK;
}

}  // namespace ovrin::tools
