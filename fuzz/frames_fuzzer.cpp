// The frame reader with envelope decoding, as the read loop drives it: frames one after another
// from a stream until the first error.
//
// The first input byte sets how many bytes the stream hands out per read (0: as many as asked),
// so frames straddle the reader's buffer and its refills in every way; the rest is the stream.
//
// Properties: every error is one the reader documents (a clean or an unexpected end, "invalid
// frame length %d", "decode envelope: %w" with its cause); meta.seq is the exact integer of its
// text; every envelope that decodes is written again, and that text decodes to an envelope that
// writes the same bytes, also through a real frame writer and reader; its head alone, as read for
// a frame too costly to decode, is the same envelope without its payloads.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "check.h"
#include "common/stream.h"
#include "input.h"
#include "pluginbus/framing.h"
#include "targets.h"

namespace ovrin::fuzz {
namespace {

using pluginbus::Envelope;
using pluginbus::FrameReader;
using pluginbus::FrameWriter;

// Reads from a fixed buffer in pieces of at most `chunk` bytes; writes append to `written`.
class MemoryStream : public ByteStream {
 public:
  MemoryStream(std::string_view in, size_t chunk) : in_(in), chunk_(chunk) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (in_.empty()) return ErrEOF();
    const size_t take = std::min({n, chunk_, in_.size()});
    std::memcpy(buf, in_.data(), take);
    in_.remove_prefix(take);
    return take;
  }
  Result<void> Write(const char* buf, size_t n) override {
    written.append(buf, n);
    return Ok();
  }
  Result<void> Close() override { return Ok(); }

  std::string written;

 private:
  std::string_view in_;
  const size_t chunk_;
};

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

void CheckDocumentedError(const Error& e) {
  const std::string& m = e.message();
  if (e.Is(ErrEOF()) || e.Is(ErrUnexpectedEOF())) return;
  if (StartsWith(m, "invalid frame length ")) {
    const std::string n = m.substr(21);
    FUZZ_CHECK(!n.empty() && n.size() <= 10 && n.find_first_not_of("0123456789") == n.npos &&
                   !pluginbus::FrameLengthAllowed(std::stoull(n)),
               m);
    return;
  }
  FUZZ_CHECK(StartsWith(m, "decode envelope: ") && e.cause().has_value(), m);
}

void CheckRoundTrip(const Envelope& env) {
  const auto text = pluginbus::EncodeEnvelope(env);
  FUZZ_CHECK(text.ok(), text.error().message());
  auto value = json::Parse(*text);
  FUZZ_CHECK(value.ok(), value.error().message() + " reading back " + *text);
  const auto again = pluginbus::DecodeEnvelope(std::move(*value), *text);
  FUZZ_CHECK(again.ok(), again.error().message() + " decoding back " + *text);
  const auto rewritten = pluginbus::EncodeEnvelope(*again);
  FUZZ_CHECK(rewritten.ok() && *rewritten == *text,
             "decoded again it writes differently:\n  " + *text + "\n  " +
                 (rewritten.ok() ? *rewritten : rewritten.error().message()));

  // What a real writer puts on the stream, a real reader takes back.
  if (text->size() > pluginbus::kMaxFrameBytes) return;
  auto sink = std::make_shared<MemoryStream>(std::string_view(), 1);
  FrameWriter writer(sink);
  const auto wrote = writer.WriteEnvelope(env);
  FUZZ_CHECK(wrote.ok(), wrote.error().message());
  FUZZ_CHECK(sink->written == pluginbus::Frame(*text),
             "the frame writer's frame differs from the encoding");
  FrameReader reader(std::make_shared<MemoryStream>(sink->written, sink->written.size()));
  const auto read = reader.ReadEnvelope();
  FUZZ_CHECK(read.ok(), read.error().message());
  const auto reread = pluginbus::EncodeEnvelope(*read);
  FUZZ_CHECK(reread.ok() && *reread == *text, "a written frame reads back differently");
}

// The head of a frame that is too costly to decode in full (DecodeEnvelopeHead) is the envelope
// without its payloads, member for member.
void CheckHead(std::string_view body, const Envelope& env) {
  // Members longer than this are no part of a head and are left out on purpose.
  if (body.size() > 64 * 1024) return;
  const auto head = pluginbus::DecodeEnvelopeHead(body);
  FUZZ_CHECK(head.ok(), head.error().message());
  FUZZ_CHECK(!head->Params && !head->Result, "the head kept a payload");
  Envelope bare = env;
  bare.Params.reset();
  bare.Result.reset();
  const auto want = pluginbus::EncodeEnvelope(bare);
  const auto got = pluginbus::EncodeEnvelope(*head);
  FUZZ_CHECK(want.ok() && got.ok() && *want == *got,
             "the head differs from the envelope:\n  " + (want.ok() ? *want : std::string()) +
                 "\n  " + (got.ok() ? *got : std::string()));
}

// seq against a second reader: nlohmann's own parser keeps unsigned integers exact, so where it
// reads the frame (valid UTF-8, no lone surrogates) and finds an integer under the member that
// the decoder takes, the envelope must hold exactly that.
void CheckSeq(std::string_view body, const Envelope& env) {
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return;
  const json::Value* meta = json::FindMember(doc, "meta");
  const json::Value* seq = meta != nullptr ? json::FindMember(*meta, "seq") : nullptr;
  if (seq == nullptr || !seq->is_number_unsigned()) return;
  FUZZ_CHECK(env.Meta.Seq == seq->get<uint64_t>(),
             std::to_string(env.Meta.Seq) + " instead of " + std::to_string(seq->get<uint64_t>()));
}

}  // namespace

int Frames(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t chunk = in.Byte();
  const std::string_view stream = in.Rest();
  FrameReader reader(std::make_shared<MemoryStream>(stream, chunk == 0 ? SIZE_MAX : chunk));
  size_t at = 0;  // where the next frame starts in `stream`
  const auto announced = [&] { return pluginbus::DecodeFrameHeader(stream.data() + at); };
  for (;;) {
    auto env = reader.ReadEnvelope();
    if (!env.ok()) {
      CheckDocumentedError(env.error());
      // The reader allocates a frame's announced length before its body arrives; under ASan
      // every such allocation of megabytes costs tens of milliseconds in fresh pages. An input
      // that cuts off a frame announced that large has been run and checked, but is kept out of
      // the corpus (-1), or its descendants would slow the whole run down a hundredfold.
      constexpr uint32_t kLargeCutOff = 1 << 20;
      if (stream.size() >= at + pluginbus::kFrameHeaderBytes && announced() > kLargeCutOff &&
          pluginbus::FrameLengthAllowed(announced())) {
        return -1;
      }
      return 0;
    }
    const uint32_t body_size = announced();
    CheckSeq(stream.substr(at + pluginbus::kFrameHeaderBytes, body_size), *env);
    CheckHead(stream.substr(at + pluginbus::kFrameHeaderBytes, body_size), *env);
    at += pluginbus::kFrameHeaderBytes + body_size;
    CheckRoundTrip(*env);
  }
}

}  // namespace ovrin::fuzz
