// The read loop's polling before it sleeps: how the window follows the waits, and a stream that
// polls still reads every byte in order and still ends when closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "plugin-host/child.h"

namespace ovrin::tools {
namespace {

using namespace std::chrono_literals;
using Nanos = PollWindow::Nanos;

TEST(PollWindowTest, FollowsTheWaits) {
  struct Step {
    Nanos took;
    Nanos window_after;
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"quick waits grow it, doubling from 50 us up to the maximum",
       {{10us, 50us}, {80us, 100us}, {150us, 200us}, {250us, 300us}, {290us, 300us}}},
      {"a wait the window covered changes nothing",
       {{10us, 50us}, {40us, 50us}, {0us, 50us}}},
      {"a wait past the maximum halves it, and below 50 us it is gone",
       {{200us, 50us}, {200us, 100us}, {200us, 200us}, {1ms, 100us}, {5s, 50us}, {5s, 0us},
        {5s, 0us}}},
      {"a wait of exactly the maximum still grows it", {{300us, 50us}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PollWindow window(300us);
    EXPECT_TRUE(window.enabled());
    for (const Step& s : c.steps) {
      window.Waited(s.took);
      EXPECT_EQ(window.current(), s.window_after) << "after a wait of " << s.took.count() << " ns";
    }
  }

  PollWindow off(Nanos::zero());
  off.Waited(10us);
  EXPECT_FALSE(off.enabled());
  EXPECT_EQ(off.current(), Nanos::zero());
}

// A ChildStream over two pipes standing in for a plugin's output and input.
struct Pipes {
  Pipes() {
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    stream = std::make_shared<ChildStream>(out[0], in[1]);  // owns those two
    stream->SetBusyPoll(300us);
  }
  ~Pipes() {
    ::close(out[1]);
    ::close(in[0]);
  }
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  std::shared_ptr<ChildStream> stream;
};

TEST(ChildStreamBusyPollTest, ReadsEveryByteInOrderAndEndsWhenClosed) {
  Pipes p;
  // Bytes at every pace: at once, within the window, and after the reader slept.
  std::thread writer([fd = p.out[1]] {
    for (int i = 0; i < 200; ++i) {
      const char byte = static_cast<char>(i);
      ASSERT_EQ(::write(fd, &byte, 1), 1);
      if (i % 50 == 49) std::this_thread::sleep_for(5ms);
      else if (i % 2 == 0) std::this_thread::sleep_for(100us);
    }
  });
  std::string got;
  char buf[16];
  while (got.size() < 200) {
    auto n = p.stream->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    got.append(buf, *n);
  }
  writer.join();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], static_cast<char>(i)) << "byte " << i;

  // The window is open now; a reader waiting (polling, then asleep) is ended by Close.
  auto reader = std::async(std::launch::async, [&] { return p.stream->Read(buf, sizeof buf); });
  std::this_thread::sleep_for(1ms);
  (void)p.stream->Close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reader.get().ok());
}

}  // namespace
}  // namespace ovrin::tools
