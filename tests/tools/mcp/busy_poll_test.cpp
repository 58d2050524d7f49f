// The read loop's polling before it sleeps: how the window follows the waits, and a stream that
// polls still reads every byte in order and still ends when closed.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "blocked_thread.h"
#include "plugin-host/child.h"
#include "sync.h"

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
    EndOutput();
    ::close(in[0]);
  }
  // Ends the plugin's output: a read still waiting then ends (EOF), so that a stream that would
  // wait for ever fails its test instead of hanging it.
  void EndOutput() {
    if (out[1] >= 0) ::close(out[1]);
    out[1] = -1;
  }
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  std::shared_ptr<ChildStream> stream;
};

// Whether the thread `tid` names (0: not started yet) sleeps in poll(2), as ChildStream does once
// its window has passed.
bool AsleepInPoll(const std::atomic<pid_t>& tid) {
  const pid_t t = tid.load();
#ifdef SYS_poll
  if (t != 0 && ovrin::testing::BlockedInSyscall(t, SYS_poll)) return true;
#endif
  return t != 0 && ovrin::testing::BlockedInSyscall(t, SYS_ppoll);
}

TEST(ChildStreamBusyPollTest, ReadsEveryByteInOrderAndEndsWhenClosed) {
  Pipes p;
  ovrin::testing::Failures failures;
  // Bytes at every pace: at once, within the window, and after the reader slept.
  std::thread writer([&failures, fd = p.out[1]] {
    for (int i = 0; i < 200; ++i) {
      const char byte = static_cast<char>(i);
      if (!failures.Check(::write(fd, &byte, 1) == 1, "write of byte " + std::to_string(i))) return;
      if (i % 50 == 49) std::this_thread::sleep_for(5ms);
      else if (i % 2 == 0) std::this_thread::sleep_for(100us);
    }
  });
  // Read on a thread of its own: a stream that lost a byte would wait for it for ever, and the
  // test thread gives up on it.
  auto reading = std::async(std::launch::async, [&] {
    std::string got;
    char buf[16];
    while (got.size() < 200) {
      auto n = p.stream->Read(buf, sizeof buf);
      if (!failures.Check(n.ok(), "read after " + std::to_string(got.size()) + " bytes: " +
                                      (n.ok() ? "" : n.error().message()))) {
        break;
      }
      got.append(buf, *n);
    }
    return got;
  });
  writer.join();  // 200 bytes fit in a pipe: the writer never waits for the reader
  if (reading.wait_for(10s) != std::future_status::ready) {
    failures.Add("200 bytes not read within 10 s");
    p.EndOutput();
  }
  const std::string got = reading.get();
  ASSERT_THAT(failures.All(), ::testing::IsEmpty());
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], static_cast<char>(i)) << "byte " << i;

  // The window is open now; a reader that polled and then went to sleep is ended by Close.
  std::atomic<pid_t> reader_tid{0};
  auto reader = std::async(std::launch::async, [&] {
    reader_tid = ovrin::testing::ThisThreadId();
    char one[16];
    return p.stream->Read(one, sizeof one);
  });
  EXPECT_TRUE(ovrin::testing::WaitUntil([&] { return AsleepInPoll(reader_tid); }))
      << "the reader never went to sleep";
  (void)p.stream->Close();
  const bool woken = reader.wait_for(5s) == std::future_status::ready;
  if (!woken) p.EndOutput();
  ASSERT_TRUE(woken) << "Close did not wake the reader";
  EXPECT_FALSE(reader.get().ok());
}

}  // namespace
}  // namespace ovrin::tools
