// The read loop's intake limits against a raw peer: pausing past the soft limit, going on as
// leases are released, reading on for the replies our own calls wait for, the hard limit, and a
// frame larger than any limit; with a memory budget, what each frame is charged, and a frame too
// costly to decode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "pluginbus/transport.h"
#include "raw_peer.h"
#include "sync.h"

namespace ovrin::pluginbus {
namespace {

using namespace std::chrono_literals;
using testing::RawPeer;

// The body of a small request; every n from 0 to 9 gives a body of the same length, so each is
// charged the same.
std::string SmallRequest(int n) {
  return R"({"jsonrpc":"2.0","id":"r)" + std::to_string(n) +
         R"(","kind":"REQUEST","method":"tool.execute","params":{"name":"x"},)"
         R"("flags":{},"meta":{}})";
}

const size_t kSmallCost = IntakeCost(static_cast<uint32_t>(SmallRequest(0).size()));

// A Conn over a raw peer whose incoming handler keeps every envelope with its lease until the
// test lets it go.
class IntakeTest : public ::testing::Test {
 protected:
  void Start(IntakeLimits limits) {
    conn_ = Conn::New(
        "intake", peer_.NearStream(),
        [this](Envelope e, IntakeLease lease) {
          std::lock_guard<std::mutex> g(mu_);
          held_.push_back({std::move(e), std::move(lease)});
          cv_.notify_all();
        },
        limits);
    loop_ = std::thread([c = conn_] { c->ReadLoop(Context::Background()); });
  }
  void TearDown() override {
    ReleaseAll();
    peer_.CloseFar();
    if (conn_) (void)conn_->Close();
    if (loop_.joinable()) loop_.join();
  }

  // Waits until `n` envelopes have been handed over in all (released ones included).
  bool WaitTaken(size_t n, std::chrono::milliseconds within = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return taken() >= n; });
  }
  size_t Taken() {
    std::lock_guard<std::mutex> g(mu_);
    return taken();
  }
  void ReleaseOldest() {
    std::lock_guard<std::mutex> g(mu_);
    held_.front().second.Release();
    held_.pop_front();
    ++released_;
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> g(mu_);
    released_ += held_.size();
    held_.clear();
  }
  std::vector<std::string> TakenIds() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> ids;
    for (const auto& h : held_) ids.push_back(h.first.ID);
    return ids;
  }

  RawPeer peer_;
  std::shared_ptr<Conn> conn_;
  std::thread loop_;
  std::mutex mu_;  // guards held_ and released_
  std::deque<std::pair<Envelope, IntakeLease>> held_;

 private:
  size_t taken() const { return released_ + held_.size(); }

  std::condition_variable cv_;
  size_t released_ = 0;
};

TEST_F(IntakeTest, PausesPastTheSoftLimitAndGoesOnAsLeasesAreReleased) {
  Start({3 * kSmallCost, 5 * kSmallCost});
  for (int i = 0; i < 6; ++i) peer_.WriteBody(SmallRequest(i));

  ASSERT_TRUE(conn_->WaitIntakePaused(5s));
  EXPECT_EQ(Taken(), 3u);
  EXPECT_EQ(conn_->IntakeHeld(), 3 * kSmallCost);

  ReleaseOldest();
  ASSERT_TRUE(WaitTaken(4));
  ASSERT_TRUE(conn_->WaitIntakePaused(5s));
  EXPECT_EQ(Taken(), 4u) << "one released, one more taken";

  ReleaseAll();
  ASSERT_TRUE(WaitTaken(6));
  ReleaseAll();
  EXPECT_EQ(conn_->IntakeHeld(), 0u);
}

TEST_F(IntakeTest, ReadsPastTheSoftLimitForTheReplyOfAWaitingCall) {
  Start({2 * kSmallCost, 10 * kSmallCost});
  for (int i = 0; i < 4; ++i) peer_.WriteBody(SmallRequest(i));
  ASSERT_TRUE(conn_->WaitIntakePaused(5s));
  ASSERT_EQ(Taken(), 2u);

  // The work holding the leases waits for this call; its reply is behind two more requests.
  auto call = std::async(std::launch::async, [c = conn_] {
    return c->Call(Context::Background(), "plugin.config.update", std::nullopt, 5s);
  });
  auto req = peer_.ReadEnv();
  ASSERT_TRUE(req.has_value());
  peer_.WriteEnv(NewResponse(req->ID, std::nullopt));

  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto got = call.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Taken(), 4u) << "the requests in front of the reply were taken past the soft limit";
  // The reply's own charge is given back just after the caller wakes, by the read loop.
  EXPECT_TRUE(ovrin::testing::WaitUntil([&] { return conn_->IntakeHeld() == 4 * kSmallCost; }, 5s))
      << "a routed reply holds nothing: " << conn_->IntakeHeld();
}

TEST_F(IntakeTest, AtTheHardLimitAWaitingCallEndsByItsOwnTimeLimit) {
  Start({2 * kSmallCost, 3 * kSmallCost});
  for (int i = 0; i < 4; ++i) peer_.WriteBody(SmallRequest(i));
  ASSERT_TRUE(conn_->WaitIntakePaused(5s));

  auto call = std::async(std::launch::async, [c = conn_] {
    return c->Call(Context::Background(), "plugin.config.update", std::nullopt, 300ms);
  });
  auto req = peer_.ReadEnv();
  ASSERT_TRUE(req.has_value());
  peer_.WriteEnv(NewResponse(req->ID, std::nullopt));

  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto got = call.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "context deadline exceeded");
  EXPECT_EQ(Taken(), 3u) << "one more request fitted under the hard limit, the fourth did not";
  auto cancel = peer_.ReadEnv();
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->Kind, "CANCEL");
  EXPECT_EQ(cancel->ID, req->ID);

  // Once the work ends, the rest comes in; the late reply finds no call and is dropped.
  ReleaseAll();
  ASSERT_TRUE(WaitTaken(4));
  EXPECT_THAT(TakenIds(), ::testing::ElementsAre("r3"));
}

TEST_F(IntakeTest, AFrameAboveEveryLimitIsTakenWhenNothingIsHeld) {
  Start({kSmallCost, kSmallCost});
  const std::string big =
      R"({"jsonrpc":"2.0","id":"big","kind":"REQUEST","method":"m","params":")" +
      std::string(200 * 1024, 'x') + R"("})";
  peer_.WriteBody(big);
  peer_.WriteBody(SmallRequest(1));
  ASSERT_TRUE(WaitTaken(1));
  ASSERT_TRUE(conn_->WaitIntakePaused(5s));
  EXPECT_THAT(TakenIds(), ::testing::ElementsAre("big"));
  ReleaseAll();
  ASSERT_TRUE(WaitTaken(2));
  EXPECT_THAT(TakenIds(), ::testing::ElementsAre("r1"));
}

// A request whose params are `values` repeated to about `bytes`.
std::string RequestOfValues(const std::string& id, const std::string& value, size_t bytes) {
  std::string list = "[" + value;
  while (list.size() < bytes) list += "," + value;
  list += "]";
  return R"({"jsonrpc":"2.0","id":")" + id +
         R"(","kind":"REQUEST","method":"tool.execute","params":{"name":"x","args":{"v":)" + list +
         R"(}},"flags":{},"meta":{"trace_id":"t-1"}})";
}

TEST_F(IntakeTest, WithABudgetEachFrameIsChargedToAnAccountOfItsOwn) {
  auto budget = std::make_shared<MemoryBudget>(MemoryBudget::Limits{64u << 20, 64u << 20});
  Start({1u << 30, 1u << 30, budget});
  peer_.WriteBody(SmallRequest(1));
  // Large enough to be counted before it is decoded, cheap enough to be decoded.
  const std::string big = RequestOfValues("big", "\"" + std::string(100, 'x') + "\"", 1u << 20);
  peer_.WriteBody(big);
  ASSERT_TRUE(WaitTaken(2));
  std::lock_guard<std::mutex> g(mu_);
  ASSERT_EQ(held_.size(), 2u);
  const IntakeLease& small = held_[0].second;
  const IntakeLease& large = held_[1].second;
  ASSERT_NE(small.account(), nullptr);
  ASSERT_NE(large.account(), nullptr);
  EXPECT_NE(small.account(), large.account());
  EXPECT_EQ(small.account()->Held(), kSmallCost);
  // Counted: the text and its values, about twice the text for long strings (not the eight times
  // the header alone would have been charged).
  EXPECT_GT(large.account()->Held(), big.size());
  EXPECT_LT(large.account()->Held(), 3 * big.size());
  EXPECT_EQ(budget->Held(), small.account()->Held() + large.account()->Held());
  EXPECT_FALSE(small.refused() || large.refused());
  ASSERT_TRUE(held_[1].first.Params.has_value());
}

// A frame whose values would cost more than one call may take is not decoded: its head is, so
// that it can be answered, and the lease says why. The stream goes on with the next frame.
TEST_F(IntakeTest, AFrameTooCostlyToDecodeArrivesWithoutItsPayloadAndWithTheReason) {
  auto budget = std::make_shared<MemoryBudget>(MemoryBudget::Limits{8u << 20, 8u << 20});
  Start({1u << 30, 1u << 30, budget});
  peer_.WriteBody(RequestOfValues("costly", "[0]", 1u << 20));
  peer_.WriteBody(SmallRequest(2));
  ASSERT_TRUE(WaitTaken(2));
  std::lock_guard<std::mutex> g(mu_);
  const Envelope& refused = held_[0].first;
  EXPECT_EQ(refused.ID, "costly");
  EXPECT_EQ(refused.Kind, "REQUEST");
  EXPECT_EQ(refused.Method, "tool.execute");
  EXPECT_EQ(refused.Meta.TraceID, "t-1");
  EXPECT_FALSE(refused.Params.has_value());
  const auto& why = held_[0].second.refused();
  ASSERT_TRUE(why.has_value());
  EXPECT_THAT(why->message(),
              ::testing::MatchesRegex("request too large: about [0-9]+ bytes in memory once "
                                      "decoded, more than 8388608"));
  EXPECT_EQ(held_[1].first.ID, "r2");
  EXPECT_FALSE(held_[1].second.refused());
}

TEST_F(IntakeTest, AReplyTooCostlyToDecodeFailsItsCallWithTheReason) {
  auto budget = std::make_shared<MemoryBudget>(MemoryBudget::Limits{8u << 20, 8u << 20});
  Start({1u << 30, 1u << 30, budget});
  auto call = std::async(std::launch::async, [c = conn_] {
    // A bound only: measuring a megabyte of small values takes seconds under a sanitizer on a
    // busy machine, and the call must end by its refusal, not by its time limit.
    return c->Call(Context::Background(), "plugin.config.update", std::nullopt, 60s);
  });
  auto req = peer_.ReadEnv();
  ASSERT_TRUE(req.has_value());
  std::string list = "[0]";
  while (list.size() < (1u << 20)) list += ",[0]";
  peer_.WriteBody(R"({"jsonrpc":"2.0","id":")" + req->ID + R"(","kind":"RESPONSE","result":[)" +
                  list + R"(],"flags":{},"meta":{}})");
  ASSERT_EQ(call.wait_for(90s), std::future_status::ready);
  auto got = call.get();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("reply too large: about "));
}

}  // namespace
}  // namespace ovrin::pluginbus
