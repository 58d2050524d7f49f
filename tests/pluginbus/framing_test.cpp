// Frames and envelopes on a real socketpair: bounds, exact bytes, decoding rules, bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_hooks.h"
#include "pluginbus/framing.h"
#include "raw_peer.h"
#include "sync.h"

namespace ovrin::pluginbus {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RawPeer;

// A body of exactly `size` bytes that decodes as an EVENT envelope.
std::string PaddedBody(size_t size) {
  const std::string head = R"({"kind":"EVENT","params":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// An EVENT envelope whose text is exactly `size` bytes long (at least 100). Its params are a list
// of texts of 4 KiB, so that the frame writer meets it value by value, as it meets a large reply.
Envelope EventOfSize(size_t size) {
  constexpr size_t kText = 4096;
  Envelope e;
  e.Kind = "EVENT";
  e.Params = json::Value::array();
  size_t have = EncodeEnvelope(e)->size();
  json::Array list;
  // Each text adds its quotes and, after the first, a comma.
  while (size - have > 2 * (kText + 3)) {
    have += (list.empty() ? 0 : 1) + kText + 2;
    list.emplace_back(std::string(kText, 'y'));
  }
  list.emplace_back(std::string(size - have - (list.empty() ? 0 : 1) - 2, 'y'));
  e.Params = json::Value(std::move(list));
  return e;
}

// The envelope read from a stream that holds `bytes` and then ends.
Result<Envelope> ReadBeforeTheEnd(std::string_view bytes) {
  RawPeer peer;
  FrameReader reader(peer.NearStream());
  peer.WriteRaw(bytes);
  peer.CloseFar();
  return reader.ReadEnvelope();
}

TEST(FramingTest, AcceptsTheLargestFrame) {
  RawPeer peer;
  FrameReader reader(peer.NearStream());
  const std::string body = PaddedBody(kMaxFrameBytes);
  std::thread writer([&] { peer.WriteBody(body); });
  auto env = reader.ReadEnvelope();
  writer.join();
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(env->Kind, "EVENT");
  auto params = PayloadValue(*env->Params);
  EXPECT_EQ(params->get_ref<const std::string&>().size(), kMaxFrameBytes - 28);
}

// Each header is followed by the end of the input: a length the reader wrongly takes sends it
// looking for a body, which it finds missing ("EOF") at once instead of waiting for one.
TEST(FramingTest, RefusesInvalidLengths) {
  struct Case {
    std::string header;
    std::string want;
  } cases[] = {
      {std::string("\x00\x00\x00\x00", 4), "invalid frame length 0"},
      {std::string("\x00\x00\x00\x01", 4), "EOF"},
      {std::string("\x01\x00\x00\x00", 4), "EOF"},
      {std::string("\x01\x00\x00\x01", 4), "invalid frame length 16777217"},
      {std::string("\xff\xff\xff\xff", 4), "invalid frame length 4294967295"},
  };
  for (const auto& c : cases) {
    auto env = ReadBeforeTheEnd(c.header);
    ASSERT_FALSE(env.ok()) << c.want;
    EXPECT_EQ(env.error().message(), c.want);
  }
}

TEST(FramingTest, TellsCleanEndFromCutOffEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    bool clean;
  } cases[] = {
      {"nothing", "", true},
      {"part of a header", std::string("\x00\x00", 2), false},
      {"a whole header", std::string("\x00\x00\x00\x05", 4), true},
      {"part of a body", std::string("\x00\x00\x00\x05{\"a", 7), false},
  };
  for (const auto& c : cases) {
    auto env = ReadBeforeTheEnd(c.bytes);
    ASSERT_FALSE(env.ok()) << c.name;
    EXPECT_EQ(env.error().Is(ErrEOF()), c.clean) << c.name << ": " << env.error().message();
    EXPECT_EQ(env.error().Is(ErrUnexpectedEOF()), !c.clean) << c.name;
  }
}

TEST(FramingTest, DecodingRules) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: decodes
  } cases[] = {
      {"unknown member", R"({"kind":"ACK","extra":{"x":[1,2]}})", ""},
      {"other letter case", R"({"KIND":"REQUEST","Method":"m","ID":"7"})", ""},
      {"null fields", R"({"kind":"ACK","id":null,"meta":null,"flags":null,"error":null})", ""},
      {"jsonrpc of another type", R"({"jsonrpc":2,"kind":"ACK"})", ""},
      {"seq as text", R"({"kind":"ACK","meta":{"seq":"1"}})", "decode envelope: "},
      {"seq not integral", R"({"kind":"ACK","meta":{"seq":1.5}})", "decode envelope: "},
      {"deadline not a time", R"({"kind":"ACK","meta":{"deadline":"tomorrow"}})",
       "decode envelope: "},
      {"meta not an object", R"({"kind":"ACK","meta":[]})", "decode envelope: "},
      {"id a number", R"({"kind":"ACK","id":5})", "decode envelope: "},
      {"not an object", R"([{"kind":"ACK"}])", "decode envelope: "},
      {"null body", "null", "decode envelope: "},
      {"not json", R"({"kind":)", "decode envelope: "},
      {"trailing text", R"({"kind":"ACK"} x)", "decode envelope: "},
      {"too deep",
       R"({"kind":"ACK","params":)" + std::string(10000, '[') + std::string(10000, ']') + "}",
       "decode envelope: "},
  };
  for (const auto& c : cases) {
    RawPeer peer;
    FrameReader reader(peer.NearStream());
    peer.WriteBody(c.body);
    auto env = reader.ReadEnvelope();
    if (c.error.empty()) {
      EXPECT_TRUE(env.ok()) << c.name << ": " << env.error().message();
    } else {
      ASSERT_FALSE(env.ok()) << c.name;
      EXPECT_THAT(env.error().message(), ::testing::StartsWith(c.error)) << c.name;
      EXPECT_TRUE(env.error().cause().has_value()) << c.name;
    }
  }
}

// seq is carried for the host and must come back as it was sent, up to 2^64 - 1; a double would
// round everything from 2^53 up and refuse 2^64 - 1 outright, ending the connection.
TEST(FramingTest, SeqIsExactOverItsWholeRange) {
  struct Case {
    const char* name;
    std::string meta;  // the meta member's text
    uint64_t want;
    std::string error;  // non-empty: the frame is refused with this text
  } cases[] = {
      {"small", R"({"seq":42})", 42, ""},
      {"2^53 + 1", R"({"seq":9007199254740993})", 9007199254740993u, ""},
      {"2^63", R"({"seq":9223372036854775808})", 9223372036854775808u, ""},
      {"2^64 - 1", R"({"seq":18446744073709551615})", 18446744073709551615u, ""},
      {"2^64 - 2", R"({"seq":18446744073709551614})", 18446744073709551614u, ""},
      {"whole number in exponent form", R"({"seq":1.8446744073709551615e19})",
       18446744073709551615u, ""},
      {"trailing fraction zeros", R"({"seq":9007199254740993.000})", 9007199254740993u, ""},
      {"name in other case", R"({"Seq":9007199254740995})", 9007199254740995u, ""},
      {"escaped name", R"({"s\u0065q":9007199254740997})", 9007199254740997u, ""},
      {"repeated name: the last counts", R"({"seq":1,"seq":12345678901234567891})",
       12345678901234567891u, ""},
      {"exact name before other case", R"({"SEQ":1,"seq":12345678901234567893})",
       12345678901234567893u, ""},
      {"nested decoy", R"({"x":{"seq":1},"seq":12345678901234567895,"y":["seq",2]})",
       12345678901234567895u, ""},
      {"2^64", R"({"seq":18446744073709551616})", 0,
       "decode envelope: json: cannot unmarshal number 18446744073709552000 into field seq of "
       "type uint64"},
      {"fraction beyond 2^53", R"({"seq":9007199254740993.5})", 0,
       "decode envelope: json: cannot unmarshal number 9007199254740994 into field seq of type "
       "uint64"},
      {"far out of range", R"({"seq":1e30})", 0,
       "decode envelope: json: cannot unmarshal number 1e+30 into field seq of type uint64"},
      {"negative", R"({"seq":-1})", 0,
       "decode envelope: json: cannot unmarshal number -1 into field seq of type uint64"},
      {"fraction", R"({"seq":1.5})", 0,
       "decode envelope: json: cannot unmarshal number 1.5 into field seq of type uint64"},
  };
  for (const auto& c : cases) {
    // A second meta in another letter case, and a decoy inside params, must not be read instead.
    const std::string body = R"({"params":{"meta":{"seq":7}},"kind":"ACK","Meta":{"seq":9},)"
                             R"("meta":)" + c.meta + "}";
    RawPeer peer;
    FrameReader reader(peer.NearStream());
    peer.WriteBody(body);
    auto env = reader.ReadEnvelope();
    if (!c.error.empty()) {
      ASSERT_FALSE(env.ok()) << c.name;
      EXPECT_EQ(env.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(env.ok()) << c.name << ": " << env.error().message();
    EXPECT_EQ(env->Meta.Seq, c.want) << c.name;
    // Written back with every digit.
    auto text = EncodeEnvelope(*env);
    ASSERT_TRUE(text.ok());
    EXPECT_THAT(*text, HasSubstr(R"("seq":)" + std::to_string(c.want) + "}")) << c.name;
  }
}

TEST(FramingTest, InvalidUtf8IsReplacedNotRefused) {
  RawPeer peer;
  FrameReader reader(peer.NearStream());
  peer.WriteBody("{\"kind\":\"ACK\",\"method\":\"a\xff" "b\"}");
  auto env = reader.ReadEnvelope();
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(env->Method, "a\xEF\xBF\xBD" "b");
}

TEST(FramingTest, ReadsTheFieldsOfAFullEnvelope) {
  RawPeer peer;
  FrameReader reader(peer.NearStream());
  peer.WriteBody(R"({"jsonrpc":"2.0","id":"a","reply_to":"b","kind":"ERROR","method":"m",)"
                 R"("result":{"n":1},"error":{"code":"INTERNAL","message":"boom","retryable":true,)"
                 R"("details":{"k":"v"}},"params":[1,"x"],"flags":{"one_way":true,"urgent":true},)"
                 R"("meta":{"plugin_id":"p","trace_id":"t","seq":42,)"
                 R"("deadline":"2026-12-15T07:09:28.5+08:00","caps":["c1","c2"],"idem_key":"k"}})");
  auto env = reader.ReadEnvelope();
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(env->ID, "a");
  EXPECT_EQ(env->ReplyTo, "b");
  ASSERT_TRUE(env->Error.has_value());
  EXPECT_EQ(env->Error->Code, "INTERNAL");
  EXPECT_TRUE(env->Error->Retryable);
  EXPECT_EQ(env->Error->Details.at("k"), "v");
  EXPECT_TRUE(env->Flags.OneWay);
  EXPECT_FALSE(env->Flags.NeedsAck);
  EXPECT_TRUE(env->Flags.Urgent);
  EXPECT_EQ(env->Meta.Seq, 42u);
  EXPECT_THAT(env->Meta.Caps, ::testing::ElementsAre("c1", "c2"));
  // Numbers in free-form payloads are doubles.
  EXPECT_TRUE(PayloadValue(*env->Result)->at("n").is_number_float());
  // And it encodes back to the same bytes, member order included.
  EXPECT_EQ(*EncodeEnvelope(*env),
            R"({"jsonrpc":"2.0","id":"a","reply_to":"b","kind":"ERROR","method":"m",)"
            R"("result":{"n":1},"error":{"code":"INTERNAL","message":"boom","retryable":true,)"
            R"("details":{"k":"v"}},"params":[1,"x"],"flags":{"one_way":true,"urgent":true},)"
            R"("meta":{"plugin_id":"p","trace_id":"t","seq":42,)"
            R"("deadline":"2026-12-15T07:09:28.5+08:00","caps":["c1","c2"],"idem_key":"k"}})");
}

TEST(EnvelopeTest, ExactBytesOfBuilders) {
  EXPECT_EQ(*EncodeEnvelope(NewCancel("abc")),
            R"({"jsonrpc":"2.0","id":"abc","reply_to":"abc","kind":"CANCEL","flags":{},"meta":{}})");

  Envelope req = NewRequest("tool.register", json::Value::parse(R"({"b":[],"a":"<&>"})"));
  EXPECT_THAT(*EncodeEnvelope(req),
              MatchesRegex(R"(\{"jsonrpc":"2\.0","id":"[0-9a-f-]{36}","kind":"REQUEST",)"
                           R"("method":"tool\.register","params":\{"a":"\\u003c\\u0026\\u003e",)"
                           R"("b":\[\]\},"flags":\{\},"meta":\{\}\})"));
}

TEST(EnvelopeTest, ResultPresenceIsKeptApart) {
  Envelope e;
  e.JSONRPC = "2.0";
  e.ID = "1";
  e.Kind = "RESPONSE";
  EXPECT_EQ(*EncodeEnvelope(e), R"({"jsonrpc":"2.0","id":"1","kind":"RESPONSE","flags":{},"meta":{}})");
  e.Result = json::Value::object();
  EXPECT_EQ(*EncodeEnvelope(e),
            R"({"jsonrpc":"2.0","id":"1","kind":"RESPONSE","result":{},"flags":{},"meta":{}})");
  e.Result = json::Value();
  EXPECT_EQ(*EncodeEnvelope(e),
            R"({"jsonrpc":"2.0","id":"1","kind":"RESPONSE","result":null,"flags":{},"meta":{}})");
  e.Result = RawJSON{R"({"z":1,"a":2})"};
  EXPECT_EQ(*EncodeEnvelope(e),
            R"({"jsonrpc":"2.0","id":"1","kind":"RESPONSE","result":{"z":1,"a":2},"flags":{},"meta":{}})")
      << "a record's own member order is kept";
}

TEST(FramingTest, OversizeWriteFailsAndLeavesTheStreamUntouched) {
  RawPeer peer;
  FrameWriter writer(peer.NearStream());
  const Envelope big = EventOfSize(kMaxFrameBytes + 1);
  ASSERT_EQ(EncodeEnvelope(big)->size(), kMaxFrameBytes + 1u);

  auto r = writer.WriteEnvelope(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "frame too large: 16777217 (max 16777216)");

  // The writer stays usable and the peer's next frame is the small one.
  ASSERT_TRUE(writer.WriteEnvelope(NewCancel("x")).ok());
  auto body = peer.ReadBody();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, *EncodeEnvelope(NewCancel("x")));
}

// The limit is inclusive on the writing side too: a frame of exactly kMaxFrameBytes goes out
// whole (the peer reads it on this thread while the writer's thread blocks on the socket).
TEST(FramingTest, WritesAFrameOfExactlyTheLimit) {
  RawPeer peer;
  FrameWriter writer(peer.NearStream());
  const Envelope big = EventOfSize(kMaxFrameBytes);
  const std::string text = *EncodeEnvelope(big);
  ASSERT_EQ(text.size(), kMaxFrameBytes);

  auto wrote = std::async(std::launch::async, [&] {
    auto r = writer.WriteEnvelope(big);
    // A refused frame leaves the stream empty: a small one then ends the peer's read at once.
    if (!r.ok()) (void)writer.WriteEnvelope(NewCancel("after"));
    return r;
  });
  auto body = peer.ReadBody(30s);
  // A writer still blocked in the middle of a frame is woken.
  peer.CloseFar();
  const auto r = wrote.get();
  EXPECT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(body.has_value()) << "no whole frame arrived";
  EXPECT_TRUE(*body == text) << "the frame's body differs from the envelope's text";
}

// The program hears of every frame of a megabyte or more, written or read, and of no smaller one.
std::atomic<int> large_buffers{0};

TEST(FramingTest, LargeFramesWrittenAndReadReachTheMemoryHook) {
  MemoryHooks hooks;
  hooks.large_buffer = [] { large_buffers.fetch_add(1); };
  SetMemoryHooks(hooks);
  RawPeer peer;
  const auto stream = peer.NearStream();
  FrameWriter writer(stream);
  FrameReader reader(stream);
  const auto wrote = [&](const Envelope& e) {
    auto r = std::async(std::launch::async, [&] { return writer.WriteEnvelope(e); });
    auto body = peer.ReadBody(30s);
    EXPECT_TRUE(r.get().ok());
    return body.has_value();
  };
  const int before = large_buffers.load();
  ASSERT_TRUE(wrote(EventOfSize(kLargeBufferBytes - kFrameHeaderBytes - 1)));
  EXPECT_EQ(large_buffers.load(), before) << "a frame below a megabyte counted as large";
  ASSERT_TRUE(wrote(EventOfSize(kLargeBufferBytes - kFrameHeaderBytes)));
  EXPECT_EQ(large_buffers.load(), before + 1) << "a written frame of a megabyte went unheard";

  for (const size_t size : {kLargeBufferBytes - 1, kLargeBufferBytes}) {
    std::thread far([&] { peer.WriteBody(PaddedBody(size)); });
    auto env = reader.ReadEnvelope();
    far.join();
    ASSERT_TRUE(env.ok()) << env.error().message();
  }
  EXPECT_EQ(large_buffers.load(), before + 2) << "reading counts the body of a megabyte or more";
  SetMemoryHooks({});
}

TEST(FramingTest, EncodeErrorIsReportedAndNothingWritten) {
  RawPeer peer;
  FrameWriter writer(peer.NearStream());
  Envelope e = NewRequest("m", json::Value(std::numeric_limits<double>::quiet_NaN()));
  auto r = writer.WriteEnvelope(e);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("encode envelope: "));
  ASSERT_TRUE(writer.WriteEnvelope(NewCancel("after")).ok());
  EXPECT_EQ(*peer.ReadBody(), *EncodeEnvelope(NewCancel("after")));
}

TEST(FramingTest, ConcurrentWritersNeverInterleave) {
  RawPeer peer;
  FrameWriter writer(peer.NearStream());
  constexpr int kPerThread = 12;
  ovrin::testing::Failures failures;
  auto write_many = [&](char fill) {
    for (int i = 0; i < kPerThread; ++i) {
      Envelope e;
      e.Kind = "EVENT";
      e.Method = std::string(1, fill);
      e.Params = json::Value(std::string(300000 + i * 1000, fill));
      if (!failures.Check(writer.WriteEnvelope(e).ok(), std::string("write ") + fill)) return;
    }
  };
  std::thread a(write_many, 'a');
  std::thread b(write_many, 'b');
  int count[2] = {0, 0};
  for (int i = 0; i < 2 * kPerThread; ++i) {
    auto env = peer.ReadEnv();
    if (!failures.Check(env.has_value(), "no frame " + std::to_string(i))) break;
    auto params = PayloadValue(*env->Params);
    const std::string& text = params->get_ref<const std::string&>();
    if (!failures.Check(text.find_first_not_of(env->Method[0]) == std::string::npos,
                        "frame " + std::to_string(i) + " is interleaved")) {
      break;
    }
    ++count[env->Method == "a" ? 0 : 1];
  }
  // After a failed read the writers must not block on a pipe nobody reads.
  peer.CloseFar();
  a.join();
  b.join();
  EXPECT_THAT(failures.All(), ::testing::IsEmpty());
  EXPECT_EQ(count[0], kPerThread);
  EXPECT_EQ(count[1], kPerThread);
}

// A stream whose writes wait at a gate the test opens, so that a test can hold one thread inside a
// write while others hand it frames. What it was given is kept, a write at a time.
class GatedStream : public ByteStream {
 public:
  Result<size_t> Read(char*, size_t) override { return ErrEOF(); }
  Result<void> Write(const char* buf, size_t n) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    if (fail_) return Error("write: broken pipe");
    writes_.emplace_back(buf, n);
    return Ok();
  }
  Result<void> Close() override { return Ok(); }

  // Whether `n` writes have come to the gate, waiting at most the bound.
  bool Entered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  void Open(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    fail_ = fail;
    cv_.notify_all();
  }
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
  bool fail_ = false;
  std::vector<std::string> writes_;
};

// The frames in `writes` (whole writes, one after the other), as their envelopes' methods.
std::vector<std::string> MethodsOf(const std::vector<std::string>& writes) {
  std::string bytes;
  for (const std::string& w : writes) bytes += w;
  std::vector<std::string> methods;
  std::string_view rest = bytes;
  while (auto frame = FirstFrame(rest)) {
    auto env = DecodeEnvelope(*json::Parse(frame->body), frame->body);
    methods.push_back(env.ok() ? env->Method : "?");
    rest.remove_prefix(frame->size);
  }
  if (!rest.empty()) methods.push_back("(cut)");
  return methods;
}

Envelope EventNamed(std::string method, size_t padding = 0) {
  Envelope e;
  e.Kind = "EVENT";
  e.Method = std::move(method);
  if (padding > 0) e.Params = json::Value(std::string(padding, 'p'));
  return e;
}

// Writes an event named `method` on a thread of its own, and returns once that write waits at the
// stream's gate (an invalid future when it does not within the bound).
std::future<Result<void>> WriteHeldAtTheGate(FrameWriter& writer, GatedStream& stream,
                                             const char* method) {
  auto wrote = std::async(std::launch::async,
                          [&writer, method] { return writer.WriteEnvelope(EventNamed(method)); });
  if (!stream.Entered(1)) return {};
  return wrote;
}

// While one thread is inside a write, frames posted meanwhile are handed to it: their posters go
// on at once, and the writing thread writes them, in order and whole, before it returns.
TEST(FramingTest, FramesPostedDuringAWriteAreWrittenByTheWritingThread) {
  auto stream = std::make_shared<GatedStream>();
  FrameWriter writer(stream);
  auto first = WriteHeldAtTheGate(writer, *stream, "a");
  ASSERT_TRUE(first.valid()) << "the first write never reached the stream";

  auto posted = std::async(std::launch::async, [&] {
    for (const char* m : {"b", "c", "d"}) {
      if (auto r = writer.PostEnvelope(EventNamed(m)); !r.ok()) return r;
    }
    return Result<void>(Ok());
  });
  ASSERT_EQ(posted.wait_for(10s), std::future_status::ready) << "a post waited for the write";
  EXPECT_TRUE(posted.get().ok());
  EXPECT_TRUE(stream->Writes().empty());

  stream->Open(/*fail=*/false);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get().ok());
  const auto writes = stream->Writes();
  EXPECT_THAT(MethodsOf(writes), ::testing::ElementsAre("a", "b", "c", "d"));
  EXPECT_EQ(writes.size(), 2u) << "the handed frames were not joined into one write";
}

// Frames posted beyond the room for handed frames wait for it, and none is lost or reordered.
TEST(FramingTest, PostsBeyondTheRoomWaitAndAllArriveInOrder) {
  auto stream = std::make_shared<GatedStream>();
  FrameWriter writer(stream);
  auto first = WriteHeldAtTheGate(writer, *stream, "0");
  ASSERT_TRUE(first.valid()) << "the first write never reached the stream";
  // Ten frames of a third of the room each: the fourth on must wait for the writer.
  constexpr size_t kPadding = FrameWriter::kMaxHandedBytes / 3;
  auto posted = std::async(std::launch::async, [&] {
    for (int i = 1; i <= 10; ++i) {
      if (auto r = writer.PostEnvelope(EventNamed(std::to_string(i), kPadding)); !r.ok()) return r;
    }
    return Result<void>(Ok());
  });
  stream->Open(/*fail=*/false);
  ASSERT_EQ(posted.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(posted.get().ok());
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get().ok());
  // The last posts may still be with the writing thread: a waited-for frame comes after them.
  ASSERT_TRUE(writer.WriteEnvelope(EventNamed("end")).ok());
  EXPECT_THAT(MethodsOf(stream->Writes()),
              ::testing::ElementsAre("0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                     "end"));
}

// A frame handed to a thread whose write then fails is not written: a thread waiting for it
// learns the failure, as do all later frames.
TEST(FramingTest, AWriteFailureReachesTheFramesHandedToTheWriter) {
  auto stream = std::make_shared<GatedStream>();
  FrameWriter writer(stream);
  auto first = WriteHeldAtTheGate(writer, *stream, "a");
  ASSERT_TRUE(first.valid()) << "the first write never reached the stream";
  ASSERT_TRUE(writer.PostEnvelope(EventNamed("b")).ok());
  auto waiting =
      std::async(std::launch::async, [&] { return writer.WriteEnvelope(EventNamed("c")); });

  stream->Open(/*fail=*/true);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const auto a = first.get();
  const auto c = waiting.get();
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(c.ok()) << "a frame that was never written was reported written";
  EXPECT_TRUE(c.error().Is(a.error()));
  const auto later = writer.PostEnvelope(EventNamed("d"));
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().Is(a.error()));
  EXPECT_TRUE(stream->Writes().empty());
}

TEST(FramingTest, WriteFailureSticks) {
  RawPeer peer;
  FrameWriter writer(peer.NearStream());
  peer.CloseFar();
  auto first = writer.WriteEnvelope(NewCancel("a"));
  ASSERT_FALSE(first.ok());
  auto second = writer.WriteEnvelope(NewCancel("b"));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(first.error()));
}

}  // namespace
}  // namespace ovrin::pluginbus

namespace ovrin::pluginbus {
namespace {

// Frames from kCompactDecodeFrom bytes on are decoded by another reader than small ones; a frame
// must mean the same whatever its size. Each body is read as it is and again with blanks after
// it up to the large size: the envelope (or the error) must be the same.
TEST(FramingTest, LargeFramesDecodeAsSmallOnesDo) {
  const char* bodies[] = {
      R"({"jsonrpc":"2.0","id":"a","kind":"REQUEST","method":"tool.execute","params":{"name":"t","args":{"n":[1,-0,2.5e3,"<&>"],"o":{"b":null,"a":true}}},"flags":{},"meta":{"seq":7}})",
      "{\"kind\":\"EVENT\",\"params\":\"bad \xff utf-8 \\ud800 lone\"}",
      R"({"kind":"REQUEST","params":{"x":1e400}})",
      R"({"kind":"REQUEST","meta":{"seq":"1"}})",
      R"({"kind":"REQUEST","params":[1,2,}})",
      R"(["not an object"])",
  };
  auto read = [](const std::string& body) -> std::string {
    RawPeer peer;
    FrameReader reader(peer.NearStream());
    std::thread writer([&] { peer.WriteBody(body); });
    auto env = reader.ReadEnvelope();
    writer.join();
    if (!env) return "error: " + env.error().message();
    return *EncodeEnvelope(*env);
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    std::string large = body;
    large.resize(FrameReader::kCompactDecodeFrom + 10, ' ');
    EXPECT_EQ(read(body), read(large));
  }
}

}  // namespace
}  // namespace ovrin::pluginbus
