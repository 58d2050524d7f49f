#include "pluginbus/framing.h"

#include <cstring>

namespace ovrin::pluginbus {

FrameReader::FrameReader(std::shared_ptr<ByteStream> stream)
    : stream_(std::move(stream)), buf_(new char[kFrameBufferBytes]) {}

Result<void> FrameReader::ReadFull(char* dst, size_t n, bool started) {
  size_t done = 0;
  while (done < n) {
    if (begin_ < end_) {
      size_t take = std::min(n - done, end_ - begin_);
      std::memcpy(dst + done, buf_.get() + begin_, take);
      begin_ += take;
      done += take;
      continue;
    }
    // Large remainders go straight into the destination rather than through the buffer.
    const bool direct = n - done >= kFrameBufferBytes;
    auto got = direct ? stream_->Read(dst + done, n - done)
                      : stream_->Read(buf_.get(), kFrameBufferBytes);
    if (!got) {
      if (got.error().Is(ErrEOF()) && (started || done > 0)) return ErrUnexpectedEOF();
      return got.error();
    }
    if (direct) {
      done += *got;
    } else {
      begin_ = 0;
      end_ = *got;
    }
  }
  return Ok();
}

Result<Envelope> FrameReader::ReadEnvelope() {
  unsigned char header[4];
  if (auto r = ReadFull(reinterpret_cast<char*>(header), 4, false); !r) return r.error();
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                     (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (n == 0 || n > kMaxFrameBytes) return Error("invalid frame length " + std::to_string(n));

  // One allocation of exactly the announced length.
  std::string body;
  body.resize(n);
  if (auto r = ReadFull(body.data(), n, false); !r) return r.error();

  auto value = json::Parse(body);
  if (!value) return Error::Wrap("decode envelope", value.error());
  auto env = DecodeEnvelope(std::move(*value), body);
  if (!env) return Error::Wrap("decode envelope", env.error());
  return env;
}

FrameWriter::FrameWriter(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

Result<void> FrameWriter::WriteEnvelope(const Envelope& e) {
  // Encode straight after a reserved header, so that the frame goes out in one write.
  std::string frame(4, '\0');
  json::Writer w(&frame);
  pluginbus::WriteEnvelope(w, e);
  if (auto st = w.status(); !st) return Error::Wrap("encode envelope", st.error());

  const size_t len = frame.size() - 4;
  if (len > kMaxFrameBytes) {
    return Error("frame too large: " + std::to_string(len) + " (max " +
                 std::to_string(kMaxFrameBytes) + ")");
  }
  frame[0] = static_cast<char>((len >> 24) & 0xff);
  frame[1] = static_cast<char>((len >> 16) & 0xff);
  frame[2] = static_cast<char>((len >> 8) & 0xff);
  frame[3] = static_cast<char>(len & 0xff);

  std::lock_guard<std::mutex> g(mu_);
  if (failed_) return *failed_;
  auto r = stream_->Write(frame.data(), frame.size());
  if (!r) failed_ = r.error();
  return r;
}

}  // namespace ovrin::pluginbus
