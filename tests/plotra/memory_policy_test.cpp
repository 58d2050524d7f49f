// When the process hands back what large frames left for reuse: only once they have stopped for
// the keeping time, and once per run of them.
#include <gtest/gtest.h>

#include <chrono>

#include "plotra/memory_policy.h"

namespace ovrin::plotra {
namespace {

using namespace std::chrono_literals;
using PolicyClock = std::chrono::steady_clock;

TEST(MemoryPolicyTest, FreedMemoryIsHandedBackOnceLargeFramesHaveStopped) {
  // Whatever an earlier test in this process left pending is settled first.
  (void)ReturnFreedMemoryAfterLargeFrames(PolicyClock::now() + 24h);
  EXPECT_FALSE(ReturnFreedMemoryAfterLargeFrames(PolicyClock::now() + 24h)) << "nothing was kept";

  NoteLargeFrame();
  const auto noted = PolicyClock::now();
  EXPECT_FALSE(ReturnFreedMemoryAfterLargeFrames(noted)) << "kept while large frames go on";
  EXPECT_FALSE(ReturnFreedMemoryAfterLargeFrames(noted + kKeepFreedMemoryFor / 2));
  EXPECT_TRUE(ReturnFreedMemoryAfterLargeFrames(noted + kKeepFreedMemoryFor + 1ms));
  EXPECT_FALSE(ReturnFreedMemoryAfterLargeFrames(noted + kKeepFreedMemoryFor + 2ms))
      << "handed back once per run of large frames";

  // A later frame starts the keeping time again.
  NoteLargeFrame();
  const auto again = PolicyClock::now();
  EXPECT_FALSE(ReturnFreedMemoryAfterLargeFrames(again + kKeepFreedMemoryFor / 2));
  EXPECT_TRUE(ReturnFreedMemoryAfterLargeFrames(again + kKeepFreedMemoryFor + 1ms));
}

}  // namespace
}  // namespace ovrin::plotra
