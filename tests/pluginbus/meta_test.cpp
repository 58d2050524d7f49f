// What a host may put in meta reaches the plugin as sent, and never ends the connection: a
// deadline with a fraction of any length, a seq anywhere in the uint64 range.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "pluginbus/transport.h"
#include "raw_peer.h"

namespace ovrin::pluginbus {
namespace {

using namespace std::chrono_literals;
using testing::RawPeer;

TEST(ConnMetaTest, LongFractionsAndWideSeqsReachTheHandler) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Envelope> got;
  RawPeer peer;
  auto conn = Conn::New("test", peer.NearStream(), [&](Envelope e) {
    std::lock_guard<std::mutex> g(mu);
    got.push_back(std::move(e));
    cv.notify_all();
  });
  std::thread loop([conn] { conn->ReadLoop(Context::Background()); });

  peer.WriteBody(R"({"kind":"REQUEST","id":"r1","method":"tool.execute",)"
                 R"("meta":{"deadline":"2026-12-15T10:00:00.1234567891Z"}})");
  peer.WriteBody(R"({"kind":"EVENT","id":"e1","meta":{"seq":18446744073709551615}})");
  peer.WriteBody(R"({"kind":"ACK","id":"last","meta":{"seq":9007199254740993}})");
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == 3; }))
        << "only " << got.size() << " envelopes reached the handler";
  }
  EXPECT_FALSE(conn->closed());
  peer.CloseFar();
  loop.join();

  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0].Meta.Deadline.has_value());
  EXPECT_EQ(got[0].Meta.Deadline->nanosecond, 123456789);
  EXPECT_EQ(FormatRFC3339(*got[0].Meta.Deadline), "2026-12-15T10:00:00.123456789Z");
  EXPECT_EQ(got[1].Meta.Seq, 18446744073709551615u);
  EXPECT_EQ(got[2].Meta.Seq, 9007199254740993u);
}

}  // namespace
}  // namespace ovrin::pluginbus
