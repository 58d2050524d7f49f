// Logger, UUIDs, timestamps and descriptor streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "common/logger.h"
#include "common/stream.h"
#include "common/strings.h"
#include "common/timestamp.h"
#include "common/uuid.h"
#include "blocked_thread.h"
#include "log_capture.h"
#include "sync.h"

namespace ovrin {
namespace {

using namespace std::chrono_literals;

using ovrin::testing::LogCapture;

TEST(LoggerTest, OneLinePerRecordWithTimeLevelMessageAndAttributes) {
  LogCapture cap;
  Logger log = Logger::Default().With({{"component", "pluginsdk"}, {"plugin", "plotra"}});
  log.Warn("pluginsdk.emit_failed", {{"err", Error("write: broken pipe")}});
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} WARN "
                            "pluginsdk\\.emit_failed component=pluginsdk plugin=plotra "
                            "err=\"write: broken pipe\"\n"));
}

TEST(LoggerTest, DebugIsBelowTheDefaultLevel) {
  LogCapture cap;
  Logger::Default().Debug("conn.read_error", {{"err", "x"}});
  EXPECT_TRUE(cap.lines().empty());
  SetLogLevel(LogLevel::kDebug);
  Logger::Default().Debug("conn.read_error", {{"err", "x"}});
  EXPECT_EQ(cap.lines().size(), 1u);
}

TEST(LoggerTest, ValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain", "k=plain"},
      {"", "k=\"\""},
      {"a b", "k=\"a b\""},
      {"a=b", "k=\"a=b\""},
      {"say \"hi\"", "k=\"say \\\"hi\\\"\""},
      {"line\nbreak", "k=\"line\\nbreak\""},
      {"中文", "k=中文"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogRecord(LogLevel::kInfo, "m", {}, {{"k", c.value}}), "INFO m " + c.want)
        << c.value;
  }
}

TEST(UuidTest, CanonicalVersion4FormAndUnique) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::string id = NewUUID();
        std::lock_guard<std::mutex> g(mu);
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 8000u);
}

TEST(TimestampTest, RoundTripsAsWritten) {
  const char* cases[] = {
      "2026-12-15T07:09:28Z",
      "2026-12-15T07:09:28.5Z",
      "2026-12-15T07:09:28.123456789+08:00",
      "1999-02-28T23:59:59-05:30",
      "2024-02-29T00:00:00Z",
  };
  for (const char* c : cases) {
    auto t = ParseRFC3339(c);
    ASSERT_TRUE(t.ok()) << c << ": " << t.error().message();
    EXPECT_EQ(FormatRFC3339(*t), c);
  }
  EXPECT_EQ(FormatRFC3339(Timestamp{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2026-01-01T00:00:00.100+00:00")),
            "2026-01-01T00:00:00.1Z");
}

TEST(TimestampTest, RejectsWhatIsNotRfc3339) {
  const char* cases[] = {
      "",
      "2026-12-15",
      "2026-12-15 07:09:28Z",
      "2026-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T07:60:00Z",
      "2026-12-15T07:09:60Z",
      "2026-12-15T07:09:28",
      "2026-12-15T07:09:28.Z",
      "2026-12-15T07:09:28+0800",
      "2026-12-15T07:09:28Z ",
      "2026-12-15T07:09:28.123x4567890Z",
  };
  for (const char* c : cases) EXPECT_FALSE(ParseRFC3339(c).ok()) << c;
}

// RFC 3339 allows any number of fraction digits; what lies below a nanosecond is dropped.
TEST(TimestampTest, FractionOfAnyLengthKeepsNanoseconds) {
  struct Case {
    std::string in;
    int nanosecond;
    const char* written;
  };
  const Case cases[] = {
      {"2026-12-15T10:00:00.1234567891Z", 123456789, "2026-12-15T10:00:00.123456789Z"},
      {"2026-12-15T07:09:28.1234567890Z", 123456789, "2026-12-15T07:09:28.123456789Z"},
      {"2026-12-15T07:09:28.9999999999+08:00", 999999999, "2026-12-15T07:09:28.999999999+08:00"},
      {"2026-12-15T07:09:28.000000000999Z", 0, "2026-12-15T07:09:28Z"},
      {"2026-12-15T07:09:28.5" + std::string(5000, '7') + "-05:30", 577777777,
       "2026-12-15T07:09:28.577777777-05:30"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.written << ": " << t.error().message();
    EXPECT_EQ(t->nanosecond, c.nanosecond) << c.written;
    EXPECT_EQ(FormatRFC3339(*t), c.written);
  }
}

// Whether the thread `tid` names (0: not started yet) sleeps in read(2).
bool ReadingNow(const std::atomic<pid_t>& tid) {
  const pid_t t = tid.load();
  return t != 0 && ovrin::testing::BlockedInSyscall(t, SYS_read);
}

// A read of `stream` on a thread of its own, and what it returned. The thread is joined when the
// object goes; a read that never returns ends the test program instead of hanging it.
class ReadOnAThread {
 public:
  explicit ReadOnAThread(std::shared_ptr<FdStream> stream)
      : result_(got_.get_future()), thread_([this, stream = std::move(stream)] {
          tid_ = ovrin::testing::ThisThreadId();
          char buf[8];
          got_.set_value(stream->Read(buf, sizeof buf));
          done_ = true;
        }) {}
  ~ReadOnAThread() {
    if (!ovrin::testing::WaitUntil([&] { return done_.load(); })) {
      std::fputs("a read that should have ended is still blocked\n", stderr);
      std::abort();
    }
    thread_.join();
  }
  // Whether the read has come to sleep in read(2) (within the usual bound).
  bool Blocked() { return ovrin::testing::WaitUntil([&] { return ReadingNow(tid_); }); }
  // What the read returned, once it has within 5 s.
  std::optional<Result<size_t>> Result5s() {
    if (result_.wait_for(5s) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::promise<Result<size_t>> got_;
  std::future<Result<size_t>> result_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(FdStreamTest, CloseWakesABlockedReaderAndReportsEof) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto stream = std::make_shared<FdStream>(fds[0], fds[0], FdStream::OnClose::kCloseFds);
  ReadOnAThread reader(stream);
  EXPECT_TRUE(reader.Blocked()) << "the reader never blocked in read";
  ASSERT_TRUE(stream->Close().ok());
  auto r = reader.Result5s();
  ASSERT_TRUE(r.has_value()) << "the reader was not woken";
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(r->error().Is(ErrEOF()));
  EXPECT_TRUE(stream->Close().ok()) << "a second close is harmless";
  EXPECT_TRUE(stream->Read(nullptr, 0).error().Is(ErrStreamClosed()));
  ::close(fds[1]);
}

TEST(FdStreamTest, ClosingEndsTheWriteSideOfAPipePairWhileAReadIsBlocked) {
  // Like a host and its plugin: the peer answers only once its input has ended, and our read
  // waits for that answer. Close must end the write pipe at once.
  int to_peer[2], from_peer[2];
  ASSERT_EQ(::pipe(to_peer), 0);
  ASSERT_EQ(::pipe(from_peer), 0);
  auto stream = std::make_shared<FdStream>(from_peer[0], to_peer[1], FdStream::OnClose::kCloseFds);
  std::thread peer([&] {
    char buf[16];
    while (::read(to_peer[0], buf, sizeof buf) > 0) {
    }
    (void)::write(from_peer[1], "bye", 3);
    ::close(from_peer[1]);
  });
  {
    ReadOnAThread reader(stream);
    EXPECT_TRUE(reader.Blocked()) << "the reader never blocked in read";
    ASSERT_TRUE(stream->Close().ok());
    auto r = reader.Result5s();
    ASSERT_TRUE(r.has_value()) << "the peer never saw its input end";
    EXPECT_EQ(**r, 3u);
  }
  peer.join();
  ::close(to_peer[0]);
}

TEST(FdStreamTest, WriteToAClosedPeerFailsWithoutKillingTheProcess) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FdStream stream(fds[0], fds[0], FdStream::OnClose::kCloseFds);
  ::close(fds[1]);
  auto r = stream.Write("abc", 3);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("write"));
}

TEST(StringsTest, TrimSpaceTakesAsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(TrimSpace("\u3000\u00a0x\u2003\u205f"), "x");
  EXPECT_EQ(TrimSpace("中文"), "中文");  // multi-byte letters are not mistaken for spaces
  EXPECT_EQ(TrimSpace("\u3000"), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(StringsTest, QuoteEscapesLikeTheQuotedPlaceholder) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(Quote("中\xff"), "\"中\\xff\"");
}

// What a "%q" reader expects: the short escapes for every control character that has one, and
// \u / \U for characters that do not print, never the raw bytes.
TEST(StringsTest, QuoteEscapesWhatDoesNotPrint) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"a\u00a0b", R"("a\u00a0b")"},          // no-break space
      {"\u00ad", R"("\u00ad")"},              // soft hyphen: a format character
      {"\u0085", R"("\u0085")"},              // a C1 control, well-formed UTF-8
      {"\u200b\u2028\ufeff", R"("\u200b\u2028\ufeff")"},
      {"\u3000", R"("\u3000")"},              // ideographic space
      {"\ue000", R"("\ue000")"},              // private use
      {"\u0378", R"("\u0378")"},              // unassigned
      {"\U000e0001", R"("\U000e0001")"},      // language tag
      {"\U0010ffff", R"("\U0010ffff")"},      // noncharacter
      {"é中😀e\u0301\ufffd ~!", "\"é中😀e\u0301\ufffd ~!\""},  // all printable, kept raw
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
      {"\xc2", R"("\xc2")"},                  // cut off
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace ovrin
