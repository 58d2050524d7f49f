// Conn against a raw peer on a socketpair: calls, replies, cancellation, routing, closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "common/logger.h"
#include "pluginbus/transport.h"
#include "log_capture.h"
#include "sync.h"
#include "raw_peer.h"

namespace ovrin::pluginbus {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RawPeer;

// Collects what reaches the incoming handler, with bounded waits.
class Inbox {
 public:
  // The returned handler holds a raw `this`, so the Inbox must outlive every Conn given it; in
  // ConnTest `inbox_` is declared before `conn_`, so the Conn is destroyed first.
  IncomingHandler handler() {
    return [this](Envelope e) {
      std::lock_guard<std::mutex> g(mu_);
      items_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  // Hands back the oldest envelope not yet taken, in arrival order, or nullopt when none comes
  // within `within`. The predicate also catches items pushed before the wait began.
  std::optional<Envelope> Next(std::chrono::milliseconds within = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return !items_.empty(); })) return std::nullopt;
    Envelope e = std::move(items_.front());
    items_.pop_front();
    return e;
  }
  // Counts only envelopes still queued, not those already taken by Next.
  size_t size() {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Envelope> items_;
};

// Writes `late`, a reply no call waits for, then an ACK: true when the reply was routed and dropped
// (the handler sees only the ACK) and the read loop still works.
bool LateReplyIsDropped(RawPeer& peer, Inbox& inbox, const Envelope& late) {
  // The stream is ordered, so if the first thing the handler receives is the ACK, the earlier
  // reply was not passed to it. The read loop must also still be running to deliver the ACK.
  peer.WriteEnv(late);
  Envelope ack;
  ack.Kind = "ACK";
  peer.WriteEnv(ack);
  auto next = inbox.Next();
  return next.has_value() && next->Kind == "ACK";
}

// A Conn on the near end with its read loop running; the far end is a RawPeer.
class ConnTest : public ::testing::Test {
 protected:
  // The loop thread keeps its own shared_ptr, so the Conn lives at least as long as its read loop.
  void SetUp() override {
    conn_ = Conn::New("test", peer_.NearStream(), inbox_.handler());
    loop_ = std::thread([c = conn_] { c->ReadLoop(Context::Background()); });
  }
  // Closing the far end first gives the read loop an end of stream, so the join below does not
  // wait on a read that never returns.
  void TearDown() override {
    peer_.CloseFar();
    (void)conn_->Close();
    loop_.join();
  }

  // Starts a call on another thread.
  std::future<Result<Envelope>> StartCall(std::string method, std::chrono::nanoseconds timeout,
                                          ContextPtr ctx = Context::Background()) {
    // `[=]` copies the method, context and timeout into the task, so they outlive StartCall's
    // frame. `c` keeps the Conn alive for the call's thread.
    return std::async(std::launch::async, [=, c = conn_] {
      return c->Call(ctx, method, json::Value::object(), timeout);
    });
  }

  // A reply carrying the request's ID and the payload {"ok":true}; only the kind varies.
  Envelope Reply(const Envelope& req, std::string_view kind = kKindResponse) {
    Envelope r = NewResponse(req.ID, json::Value{{"ok", true}});
    r.Kind = kind;  // an ERROR without an error object, for the cases that need one
    return r;
  }

  RawPeer peer_;
  Inbox inbox_;
  std::shared_ptr<Conn> conn_;
  std::thread loop_;
};

// A reply with a foreign ID is written first, so the call must match by ID and skip it. Neither
// reply may reach the incoming handler.
TEST_F(ConnTest, CallGetsItsReplyByIdAndStampsPluginId) {
  conn_->SetPluginID("plotra");
  auto call = StartCall("tool.register", 5s);
  auto req = peer_.ReadEnv();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Kind, "REQUEST");
  EXPECT_EQ(req->Method, "tool.register");
  // Before SetCapsGranted, requests carry the plugin ID and no caps.
  EXPECT_EQ(req->Meta.PluginID, "plotra");
  EXPECT_TRUE(req->Meta.Caps.empty());

  Envelope stranger = Reply(*req);
  stranger.ID = "someone-else";
  peer_.WriteEnv(stranger);
  peer_.WriteEnv(Reply(*req));
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto reply = call.get();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->ID, req->ID);
  EXPECT_EQ(inbox_.size(), 0u) << "replies never reach the incoming handler";
}

TEST_F(ConnTest, RequestBytesCarryPluginIdOnlyBeforeCapsAreGranted) {
  conn_->SetPluginID("plotra");
  auto call = StartCall("m", 100ms);
  auto body = peer_.ReadBody();
  ASSERT_TRUE(body.has_value());
  // The regex pins the exact byte layout and field order. The id is 36 characters of lowercase hex
  // and dashes, and meta holds only plugin_id, with no caps key at all.
  EXPECT_THAT(*body, ::testing::MatchesRegex(
                         R"(\{"jsonrpc":"2\.0","id":"[0-9a-f-]{36}","kind":"REQUEST","method":"m",)"
                         R"("params":\{\},"flags":\{\},"meta":\{"plugin_id":"plotra"\}\})"));
  (void)call.get();

  // Once caps are granted, they appear in meta in the order given.
  conn_->SetCapsGranted({"tool.register", "system.ping"});
  auto call2 = StartCall("m", 100ms);
  // The first call ran out its 100ms, so its CANCEL may still sit ahead of the second request; the
  // loop that follows skips such frames.
  auto req = peer_.ReadEnv();
  while (req && req->Kind == "CANCEL") req = peer_.ReadEnv();
  ASSERT_TRUE(req.has_value());
  EXPECT_THAT(req->Meta.Caps, ::testing::ElementsAre("tool.register", "system.ping"));
  (void)call2.get();
}

TEST_F(ConnTest, TimedOutCallSendsExactlyOneCancelAndDropsTheLateReply) {
  // The start time lets the test confirm below that the call waited out its whole limit before
  // failing.
  auto start = std::chrono::steady_clock::now();
  auto call = StartCall("slow", 50ms);
  auto req = peer_.ReadEnv();
  ASSERT_TRUE(req.has_value());
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto result = call.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // The CANCEL names the request in both ID and ReplyTo.
  auto cancel = peer_.ReadEnv();
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->Kind, "CANCEL");
  EXPECT_EQ(cancel->ID, req->ID);
  EXPECT_EQ(cancel->ReplyTo, req->ID);
  // A hundred milliseconds of silence is taken as proof that no second CANCEL follows.
  EXPECT_FALSE(peer_.ReadBody(100ms).has_value()) << "only one CANCEL";

  EXPECT_TRUE(LateReplyIsDropped(peer_, inbox_, Reply(*req)));
}

// Cancelling the caller's context ends the call with ErrCanceled and still sends the peer a CANCEL
// for the request.
TEST_F(ConnTest, CallerCancellationSendsCancelAndReturnsCanceled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto call = StartCall("m", 10s, ctx);
  auto req = peer_.ReadEnv();
  ASSERT_TRUE(req.has_value());
  cancel();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto result = call.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(ErrCanceled()));
  auto c = peer_.ReadEnv();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Kind, "CANCEL");
  EXPECT_EQ(c->ID, req->ID);
}

TEST_F(ConnTest, ErrorRepliesWithAndWithoutErrorObject) {
  auto call = StartCall("a", 5s);
  auto req = peer_.ReadEnv();
  Envelope err = Reply(*req, kKindError);
  // With an error object, the call fails with "code: message" and the RemoteError detail keeps the
  // whole reply.
  err.Error = EnvelopeErrorPayload{"INTERNAL", "boom", false, {}};
  peer_.WriteEnv(err);
  auto result = call.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "INTERNAL: boom");
  const auto* remote = result.error().detail<RemoteError>();
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->reply.ID, req->ID);

  auto call2 = StartCall("b", 5s);
  auto req2 = peer_.ReadEnv();
  // Without an error object, the ERROR envelope comes back as an ordinary successful result.
  peer_.WriteEnv(Reply(*req2, kKindError));
  auto result2 = call2.get();
  ASSERT_TRUE(result2.ok()) << "an ERROR without an error object is returned as a reply";
  EXPECT_EQ(result2->Kind, "ERROR");
}

// Only the first reply for an ID completes the call. The second finds no waiting call, is dropped,
// and never reaches the inbox.
TEST_F(ConnTest, SecondReplyForTheSameCallIsDropped) {
  auto call = StartCall("a", 5s);
  auto req = peer_.ReadEnv();
  Envelope first = Reply(*req);
  first.Result = json::Value{{"n", 1}};
  Envelope second = Reply(*req);
  second.Result = json::Value{{"n", 2}};
  peer_.WriteEnv(first);
  peer_.WriteEnv(second);
  auto result = call.get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(PayloadValue(*result->Result)->at("n"), 1);
  EXPECT_FALSE(inbox_.Next(100ms).has_value());
}

TEST_F(ConnTest, PeerClosingFailsEveryWaitingCallAndLaterCallsSendNothing) {
  std::vector<std::future<Result<Envelope>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(StartCall("m" + std::to_string(i), 30s));
  // Reading all three requests ensures every call is registered and sent before the peer closes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer_.ReadEnv().has_value());
  peer_.CloseFar();
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
    auto r = c.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrConnClosed()));
  }
  // After the close, a new call fails at once with ErrConnClosed instead of writing.
  auto fourth = conn_->Call(Context::Background(), "late", std::nullopt, 30s);
  ASSERT_FALSE(fourth.ok());
  EXPECT_TRUE(fourth.error().Is(ErrConnClosed()));
  EXPECT_TRUE(conn_->closed());
}

TEST_F(ConnTest, StreamEventsGoToTheirCallbackWhileTheCallWaits) {
  std::promise<std::string> got_event;
  // The event callback runs while the call is still waiting. It sets the promise once, so exactly
  // one event must reach it before the reply.
  auto call = std::async(std::launch::async, [&, c = conn_] {
    return c->CallStream(Context::Background(), "stream", std::nullopt, 5s,
                         [&](const Envelope& e) { got_event.set_value(e.Method); });
  });
  auto req = peer_.ReadEnv();
  ASSERT_TRUE(req.has_value());
  Envelope ev;
  ev.Kind = "EVENT";
  ev.ReplyTo = req->ID;
  ev.Method = "progress";
  peer_.WriteEnv(ev);
  auto fut = got_event.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "progress");
  peer_.WriteEnv(Reply(*req));
  ASSERT_TRUE(call.get().ok());

  // Once the call has returned, a further event for it goes to the incoming handler.
  peer_.WriteEnv(ev);
  // The same event, written after the reply, no longer matches a waiting call and falls through to
  // the incoming handler.
  auto next = inbox_.Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Method, "progress");
}

// Kinds match case-sensitively. "request", the empty kind and "BOGUS" are dropped. "RESPONSE" goes
// to call routing, finds no call with its ID, and is dropped there. The four known incoming kinds
// pass through in order.
TEST_F(ConnTest, RoutesIncomingByKindAndDropsUnknownKinds) {
  for (const char* kind : {"request", "", "RESPONSE", "REQUEST", "CANCEL", "ACK", "EVENT", "BOGUS"}) {
    Envelope e;
    e.Kind = kind;
    e.ID = std::string("id-") + kind;
    peer_.WriteEnv(e);
  }
  // A closing frame shows when the reader has got through all of the above.
  Envelope last;
  last.Kind = "EVENT";
  last.ID = "last";
  peer_.WriteEnv(last);
  std::vector<std::string> kinds;
  // Next returns nullopt after five seconds without a frame, which also ends the loop if "last"
  // never arrives.
  while (auto e = inbox_.Next(5s)) {
    if (e->ID == "last") break;
    kinds.push_back(e->Kind);
  }
  EXPECT_THAT(kinds, ::testing::ElementsAre("REQUEST", "CANCEL", "ACK", "EVENT"));
}

TEST_F(ConnTest, SendStillWritesAfterTheReadLoopEnded) {
  // A half-close from the peer ends our read loop but leaves our writes flowing.
  ::shutdown(peer_.near(), SHUT_RD);
  // The read side alone has ended here, yet closed() reports true; Send below must still reach the
  // peer.
  ASSERT_TRUE(ovrin::testing::WaitUntil([&] { return conn_->closed(); }));
  ASSERT_TRUE(conn_->Send(NewCancel("after")).ok());
  auto sent = peer_.ReadEnv(5s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->ID, "after");
}

// What ended one asynchronous call, and how many times its callback ran.
class AsyncOutcome : public std::enable_shared_from_this<AsyncOutcome> {
 public:
  // The callback holds a shared_ptr to this object, so the outcome lives on even if the caller
  // drops its own. That requires ownership by shared_ptr, as at the make_shared below. Every run
  // is counted, but only the first result is kept.
  CallDone Done() {
    return [self = shared_from_this()](Result<Envelope> r) {
      std::lock_guard<std::mutex> g(self->mu_);
      ++self->runs_;
      if (!self->result_) self->result_.emplace(std::move(r));
      self->cv_.notify_all();
    };
  }
  // The result, once the callback has run (nullopt when it has not within the bound).
  std::optional<Result<Envelope>> Wait(std::chrono::milliseconds within = 5s) {
    // Returns a copy of the first result; later runs never replace it.
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return result_.has_value(); })) return std::nullopt;
    return result_;
  }
  int runs() {
    std::lock_guard<std::mutex> g(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
  std::optional<Result<Envelope>> result_;
};

// Every case runs on a fresh peer, inbox, Conn and read loop. Across them all, the callback must
// run exactly once, whether a reply, an error, a time limit, a cancellation or a close ends the
// call.
TEST(ConnAsyncTest, EachCallEndsOnceWhicheverComesFirst) {
  enum class Then {
    kReply,         // the peer answers
    kErrorReply,    // the peer answers with ERROR and an error object
    kNothing,       // the peer never answers (a time limit ends the call)
    kCancel,        // the caller's context is cancelled
    kPeerCloses,    // the peer closes its end
    kClose,         // the owner closes the connection
  };
  enum class Before {
    kNothing,
    kCancelled,     // the caller's context has ended before the call
    kClosed,        // the connection has closed before the call
    kWriteShut,     // the stream no longer takes writes
  };
  struct Case {
    const char* name;
    Before before;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds ctx_timeout;  // 0: the context has no deadline of its own
    Then then;
    std::string error;  // "" for a reply
    bool cancel_sent;
  } cases[] = {
      {"reply", Before::kNothing, 5s, 0ms, Then::kReply, "", false},
      {"error reply", Before::kNothing, 5s, 0ms, Then::kErrorReply, "INTERNAL: boom", false},
      {"own time limit", Before::kNothing, 50ms, 0ms, Then::kNothing,
       "context deadline exceeded", true},
      {"context's deadline", Before::kNothing, 0ms, 50ms, Then::kNothing,
       "context deadline exceeded", true},
      {"cancelled", Before::kNothing, 5s, 0ms, Then::kCancel, "context canceled", true},
      {"peer closes", Before::kNothing, 5s, 0ms, Then::kPeerCloses,
       "pluginbus: connection closed", false},
      {"closed", Before::kNothing, 5s, 0ms, Then::kClose, "pluginbus: connection closed", false},
      {"cancelled before", Before::kCancelled, 5s, 0ms, Then::kNothing, "context canceled", false},
      {"closed before", Before::kClosed, 5s, 0ms, Then::kNothing, "pluginbus: connection closed",
       false},
      {"write fails", Before::kWriteShut, 5s, 0ms, Then::kNothing, "write:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    Inbox inbox;
    auto conn = Conn::New("async", peer.NearStream(), inbox.handler());
    std::thread loop([conn] { conn->ReadLoop(Context::Background()); });
    // The context gets a deadline only when ctx_timeout is positive. In the "context's deadline"
    // case, the call's own timeout is 0ms and the 50ms context deadline is what the case names.
    auto [ctx, cancel] = c.ctx_timeout > 0ms
                             ? Context::WithTimeout(Context::Background(), c.ctx_timeout)
                             : Context::WithCancel(Context::Background());
    if (c.before == Before::kCancelled) cancel();
    if (c.before == Before::kClosed) (void)conn->Close();
    // Shutting the near end for writing makes the Conn's write of the request fail, so the error
    // starts with "write:".
    if (c.before == Before::kWriteShut) ::shutdown(peer.near(), SHUT_WR);

    auto outcome = std::make_shared<AsyncOutcome>();
    conn->CallAsync(ctx, "m", json::Value::object(), c.timeout, outcome->Done());
    std::optional<Envelope> req;
    // In each Before case the callback has already run once inside CallAsync. Except for the
    // shut-write case, the peer must also receive nothing.
    if (c.before != Before::kNothing) {
      EXPECT_EQ(outcome->runs(), 1) << "ended before CallAsync returned";
      if (c.before != Before::kWriteShut) {
        EXPECT_FALSE(peer.ReadBody(50ms).has_value()) << "nothing is sent";
      }
    } else {
      req = peer.ReadEnv();
      ASSERT_TRUE(req.has_value());
      EXPECT_EQ(req->Method, "m");
      switch (c.then) {
        case Then::kReply:
          peer.WriteEnv(NewResponse(req->ID, json::Value{{"ok", true}}));
          break;
        case Then::kErrorReply:
          peer.WriteEnv(NewErrorReply(req->ID, "INTERNAL", "boom"));
          break;
        case Then::kCancel:
          cancel();
          break;
        case Then::kPeerCloses:
          peer.CloseFar();
          break;
        case Then::kClose:
          (void)conn->Close();
          break;
        case Then::kNothing:
          break;
      }
    }

    // Waits up to five seconds for the callback. Cases with no action from the peer rely on a 50ms
    // limit or on the earlier cancellation or close.
    auto result = outcome->Wait();
    ASSERT_TRUE(result.has_value()) << "the call never ended";
    if (c.error.empty()) {
      ASSERT_TRUE(result->ok()) << result->error().message();
      // `req` is set here because only Before::kNothing cases expect a reply.
      EXPECT_EQ((*result)->ID, req->ID);
    } else {
      ASSERT_FALSE(result->ok());
      EXPECT_THAT(result->error().message(), ::testing::StartsWith(c.error));
      if (c.then == Then::kErrorReply) {
        const auto* remote = result->error().detail<RemoteError>();
        ASSERT_NE(remote, nullptr);
        EXPECT_EQ(remote->reply.ID, req->ID);
      }
    }
    // Only a call abandoned by its own limit, its context deadline or its cancellation withdraws
    // its request; a close or a reply sends nothing.
    if (c.cancel_sent) {
      auto withdrawal = peer.ReadEnv();
      ASSERT_TRUE(withdrawal.has_value());
      EXPECT_EQ(withdrawal->Kind, "CANCEL");
      EXPECT_EQ(withdrawal->ID, req->ID);
      EXPECT_EQ(withdrawal->ReplyTo, req->ID);
    }
    // When the connection is still up, no second CANCEL may follow, and a late reply for the ended
    // call must be dropped without stopping the read loop.
    if (req && c.then != Then::kPeerCloses && c.then != Then::kClose) {
      EXPECT_FALSE(peer.ReadBody(50ms).has_value()) << "at most one CANCEL";
      EXPECT_TRUE(
          LateReplyIsDropped(peer, inbox, NewResponse(req->ID, json::Value{{"late", true}})));
    }
    (void)conn->Close();
    peer.CloseFar();
    loop.join();
    // Closing after the call has ended must not run the callback again.
    EXPECT_EQ(outcome->runs(), 1);
  }
}

// With no read loop and no handler, destroying the last shared_ptr to the Conn must end the
// pending call. Waiting 0ms means the callback already ran before the scope closed.
TEST(ConnAsyncTest, DestroyingTheConnEndsPendingCalls) {
  RawPeer peer;
  auto outcome = std::make_shared<AsyncOutcome>();
  {
    auto conn = Conn::New("async", peer.NearStream(), nullptr);
    conn->CallAsync(Context::Background(), "m", std::nullopt, 30s, outcome->Done());
    ASSERT_TRUE(peer.ReadEnv().has_value());
  }
  auto result = outcome->Wait(0ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->error().Is(ErrConnClosed()));
  EXPECT_EQ(outcome->runs(), 1);
}

// `logged` is how many debug lines the read loop must write for the bytes before the far end
// closes. The empty input is the clean end, and Frame("[]") is a whole frame whose body is an
// array rather than an envelope object.
TEST(ConnReadLoopTest, LogsCutOffInputButNotACleanEnd) {
  struct Case {
    std::string bytes;
    size_t logged;
  } cases[] = {
      {"", 0},
      {std::string("\x00\x00\x00\x09", 4), 0},
      {std::string("\x00\x00", 2), 1},
      {std::string("\x00\x00\x00\x09{", 5), 1},
      {Frame("[]"), 1},
  };
  for (const auto& c : cases) {
    ovrin::testing::LogCapture log(LogLevel::kDebug);
    RawPeer peer;
    auto conn = Conn::New("sdk-plotra", peer.NearStream(), nullptr);
    peer.WriteRaw(c.bytes);
    peer.CloseFar();
    // ReadLoop runs on the test thread and returns here, because the far end is already closed
    // after the bytes.
    conn->ReadLoop(Context::Background());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.logged);
    if (c.logged) {
      // The line carries the component and the connection's name, followed by the error text.
      EXPECT_THAT(lines[0], HasSubstr("DEBUG conn.read_error component=pluginbus.conn conn=sdk-plotra err="));
    }
    EXPECT_TRUE(conn->closed());
  }
}

// A second Close also returns ok, and the one waiting call fails with ErrConnClosed. Close alone
// ends the read loop, so the join returns without closing the peer.
TEST(ConnCloseTest, CloseFailsWaitingCallsAndIsRepeatable) {
  RawPeer peer;
  auto conn = Conn::New("c", peer.NearStream(), nullptr);
  // Capturing `conn` by reference is sound because the join below comes before `conn` leaves
  // scope.
  std::thread loop([&] { conn->ReadLoop(Context::Background()); });
  auto call = std::async(std::launch::async,
                         [&] { return conn->Call(Context::Background(), "m", std::nullopt, 30s); });
  ASSERT_TRUE(peer.ReadEnv().has_value());
  EXPECT_TRUE(conn->Close().ok());
  EXPECT_TRUE(conn->Close().ok());
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(call.get().error().Is(ErrConnClosed()));
  loop.join();
}

// Two connections over a socketpair, both reading: `b` answers every request at once with
// {"method": <the request's method>}.
class EchoPair {
 public:
  EchoPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    // b's handler reads `b_` through `this`. It runs only from b's read loop, which starts after
    // `b_` is assigned.
    b_ = Conn::New("b", std::make_shared<FdStream>(fds[1], fds[1], FdStream::OnClose::kCloseFds),
                   [this](Envelope req) {
                     if (req.Kind != kKindRequest) return;
                     (void)b_->Send(NewResponse(req.ID, json::Value{{"method", req.Method}}));
                   });
    a_ = Conn::New("a", std::make_shared<FdStream>(fds[0], fds[0], FdStream::OnClose::kCloseFds),
                   nullptr);
    la_ = std::thread([a = a_] { a->ReadLoop(Context::Background()); });
    lb_ = std::thread([b = b_] { b->ReadLoop(Context::Background()); });
  }
  ~EchoPair() { Close(); }
  // The calling side.
  Conn& a() { return *a_; }
  // The destructor calls this again after an explicit Close, so both Close calls must be
  // repeatable, and `joinable` keeps each thread from being joined twice.
  void Close() {
    (void)a_->Close();
    (void)b_->Close();
    if (la_.joinable()) la_.join();
    if (lb_.joinable()) lb_.join();
  }

 private:
  std::shared_ptr<Conn> a_, b_;
  std::thread la_, lb_;
};

// Eight threads of 200 calls each make 1600. Each must receive the echo of its own method, or
// replies crossed between callers.
TEST(ConnConcurrencyTest, ManyCallersEachGetTheirOwnReply) {
  EchoPair pair;
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string m = "m" + std::to_string(t) + "." + std::to_string(i);
        auto r = pair.a().Call(Context::Background(), m, std::nullopt, 10s);
        if (r.ok() && PayloadValue(*r->Result)->at("method") == m) ++good;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(good.load(), 1600);
}

TEST(ConnConcurrencyTest, AsyncCallsRacingTheirLimitsEachEndOnce) {
  // The peer answers at once, and the calls' time limits and cancellations land around the same
  // moment: whichever wins, each call ends exactly once, and a call the peer answered in time
  // carries its own answer.
  EchoPair pair;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  // One counter per call n, which must end at exactly one.
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  std::atomic<int> ended{0};
  ovrin::testing::Failures failures;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int n = t * kPerThread + i;
        const std::string method = "m" + std::to_string(n);
        auto [ctx, cancel] = Context::WithCancel(Context::Background());
        // From a microsecond to a little more than a round trip.
        const auto limit = std::chrono::microseconds(1 + (n * 37) % 400);
        // The callback copies `n` and `method`; `runs`, `failures` and `ended` are shared by
        // reference and outlive every call.
        pair.a().CallAsync(ctx, method, std::nullopt, limit, [&, n, method](Result<Envelope> r) {
          runs[n].fetch_add(1);
          if (r.ok()) {
            failures.Check(PayloadValue(*r->Result)->at("method") == method,
                           method + " got another call's answer");
          } else {
            // A call that did not get its answer may only have been ended by its limit or its
            // cancellation.
            failures.Check(r.error().Is(ErrDeadlineExceeded()) || r.error().Is(ErrCanceled()),
                           method + ": " + r.error().message());
          }
          ended.fetch_add(1);
        });
        // Every third call is cancelled right after CallAsync returns, racing both the echo and
        // the time limit.
        if (n % 3 == 0) cancel();
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_TRUE(ovrin::testing::WaitUntil([&] { return ended.load() == kThreads * kPerThread; }))
      << ended.load() << " calls ended";
  pair.Close();  // ends nothing more
  // Each call must have run its callback once: no more after the close, and none missing.
  for (size_t n = 0; n < runs.size(); ++n) EXPECT_EQ(runs[n].load(), 1) << "call " << n;
  EXPECT_THAT(failures.All(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ovrin::pluginbus
