// The read loop's intake limits against a raw peer: pausing past the soft limit, going on as
// leases are released, reading on for the replies our own calls wait for, the hard limit, and a
// frame larger than any limit.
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

 private:
  size_t taken() const { return released_ + held_.size(); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Envelope, IntakeLease>> held_;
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

}  // namespace
}  // namespace ovrin::pluginbus
