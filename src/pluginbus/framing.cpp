#include "pluginbus/framing.h"

#include <algorithm>
#include <cstring>

#include "common/budget.h"
#include "common/memory_hooks.h"

namespace ovrin::pluginbus {

uint32_t DecodeFrameHeader(const char* header) {
  const auto byte = [header](int i) { return uint32_t{static_cast<unsigned char>(header[i])}; };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

void EncodeFrameHeader(uint32_t n, char* header) {
  header[0] = static_cast<char>((n >> 24) & 0xff);
  header[1] = static_cast<char>((n >> 16) & 0xff);
  header[2] = static_cast<char>((n >> 8) & 0xff);
  header[3] = static_cast<char>(n & 0xff);
}

Error InvalidFrameLength(uint32_t n) { return Error("invalid frame length " + std::to_string(n)); }

Error FrameTooLarge(size_t n) {
  return Error("frame too large: " + std::to_string(n) + " (max " +
               std::to_string(kMaxFrameBytes) + ")");
}

std::string Frame(std::string_view body) {
  std::string frame(kFrameHeaderBytes, '\0');
  EncodeFrameHeader(static_cast<uint32_t>(body.size()), frame.data());
  frame.append(body);
  return frame;
}

std::optional<FrameSlice> FirstFrame(std::string_view bytes) {
  if (bytes.size() < kFrameHeaderBytes) return std::nullopt;
  const size_t n = DecodeFrameHeader(bytes.data());
  if (bytes.size() - kFrameHeaderBytes < n) return std::nullopt;
  return FrameSlice{bytes.substr(kFrameHeaderBytes, n), kFrameHeaderBytes + n};
}

FrameReader::FrameReader(std::shared_ptr<ByteStream> stream)
    : stream_(std::move(stream)), buf_(new char[kFrameBufferBytes]) {}

Result<void> FrameReader::ReadFull(char* dst, size_t n) {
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
      if (got.error().Is(ErrEOF()) && done > 0) return ErrUnexpectedEOF();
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
  ASSIGN_OR_RETURN(auto n, ReadHeader());
  return ReadBody(n);
}

Result<uint32_t> FrameReader::ReadHeader() {
  char header[kFrameHeaderBytes];
  RETURN_IF_ERROR(ReadFull(header, kFrameHeaderBytes));
  const uint32_t n = DecodeFrameHeader(header);
  if (!FrameLengthAllowed(n)) return InvalidFrameLength(n);
  return n;
}

Result<Envelope> FrameReader::ReadBody(uint32_t n) {
  ASSIGN_OR_RETURN(std::string body, ReadBodyText(n));
  return DecodeBody(std::move(body));
}

Result<std::string> FrameReader::ReadBodyText(uint32_t n) {
  // One allocation of exactly the announced length, released as soon as the envelope is decoded
  // (decoding reads a seq beyond 2^53 from the text itself, not from its double).
  std::string body;
  body.resize(n);
  RETURN_IF_ERROR(ReadFull(body.data(), n));
  if (n >= kLargeBufferBytes) OnLargeBuffer();
  return body;
}

Result<Envelope> FrameReader::DecodeBody(std::string body) {
  // The fast reader builds a document (structural index, tape, string copies) before the values;
  // for a frame of millions of small values that is several times the frame and more than the
  // values themselves. Large frames are rare (tool arguments), so they take the direct reader,
  // which accepts and refuses exactly what the fast one does.
  auto value =
      body.size() >= kCompactDecodeFrom ? json::internal::ParseSlow(body) : json::Parse(body);
  if (!value) return Error::Wrap("decode envelope", value.error());
  auto env = DecodeEnvelope(std::move(*value), body);
  if (!env) return Error::Wrap("decode envelope", env.error());
  return env;
}

FrameWriter::FrameWriter(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

Result<FrameWriter::Pending> FrameWriter::encode(const Envelope& e) {
  // Written once, in pieces: a reply of megabytes is never held twice while a buffer grows, nor
  // walked a second time to measure it, and writing stops keeping text at the limit (the
  // indented text of a deeply nested answer grows with the square of its depth). Only a frame
  // found too large is measured, for the size its error reports; measuring builds no text.
  // Drawn piece by piece as the text grows past what is free, from the account of the work this
  // thread does; given back on every way out, once the text is gone.
  Pending frame;
  MemoryBudget::Charge& charge = frame.charge;
  json::Writer::Pieces pieces{kFramePieceBytes, kFrameHeaderBytes + size_t{kMaxFrameBytes}};
  if (auto account = MemoryBudget::Current()) {
    pieces.charged = kFreeFrameBytes;
    pieces.charge = [&charge, account](size_t kept) {
      // Whole pieces at a time: a draw per piece, not per value.
      const size_t want = (kept - kFreeFrameBytes + kFramePieceBytes - 1) / kFramePieceBytes *
                          kFramePieceBytes;
      if (!charge.account()) {
        // No context: a reply waits as long as the work ahead of it holds the memory (see
        // MemoryBudget on why that ends).
        if (auto drawn = MemoryBudget::Account::Draw(account, nullptr, want)) {
          charge = std::move(*drawn);
        }
      } else if (want > charge.bytes()) {
        (void)charge.Grow(nullptr, want - charge.bytes());
      }
      return kFreeFrameBytes + charge.bytes();
    };
  }
  std::string& last = frame.last;
  // Most replies are a few hundred bytes: this size fits them and stays within the allocator's
  // per-thread cache, which busy threads reach without taking an arena's lock. Larger replies
  // grow it to the piece size first.
  last.reserve(1000);
  last.append(kFrameHeaderBytes, '\0');
  json::Writer w(&last, &pieces);
  pluginbus::WriteEnvelope(w, e);
  if (auto st = w.status(); !st) return Error::Wrap("encode envelope", st.error());
  const size_t len = pieces.over ? 0 : pieces.done_bytes + last.size() - kFrameHeaderBytes;
  if (pieces.over || len > kMaxFrameBytes) {
    pieces.done = {};
    last = std::string();
    json::Writer measure(nullptr);
    pluginbus::WriteEnvelope(measure, e);
    return FrameTooLarge(measure.size());
  }
  frame.done = std::move(pieces.done);
  std::string& first = frame.done.empty() ? last : frame.done.front();
  EncodeFrameHeader(static_cast<uint32_t>(len), first.data());
  frame.bytes = len + kFrameHeaderBytes;
  return frame;
}

Result<void> FrameWriter::WriteEnvelope(const Envelope& e) {
  ASSIGN_OR_RETURN(Pending frame, encode(e));
  return submit(std::move(frame), /*wait=*/true);
}

Result<void> FrameWriter::PostEnvelope(const Envelope& e) {
  ASSIGN_OR_RETURN(Pending frame, encode(e));
  return submit(std::move(frame), /*wait=*/false);
}

Result<void> FrameWriter::submit(Pending frame, bool wait) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] {
    return !writing_ || failed_ || handed_.empty() ||
           handed_bytes_ + frame.bytes <= kMaxHandedBytes;
  });
  if (failed_) return *failed_;
  const uint64_t seq = ++last_seq_;
  frame.seq = seq;
  if (writing_) {
    handed_bytes_ += frame.bytes;
    handed_.push_back(std::move(frame));
    if (!wait) return Ok();
    cv_.wait(lock, [&] { return written_through_ >= seq || failed_; });
    if (written_through_ >= seq) return Ok();
    return *failed_;
  }

  // This thread writes, its own frame first and then whatever is handed to it meanwhile, until
  // nothing is left. The handed frames' threads have moved on (or wait for their frame); frames
  // come more slowly than joined writes take them, so the turn ends.
  writing_ = true;
  batch_.push_back(std::move(frame));
  for (;;) {
    lock.unlock();
    uint64_t through = 0;
    Result<void> wrote = writeBatch(batch_, through);
    bool large = false;
    for (const Pending& p : batch_) large = large || p.bytes >= kLargeBufferBytes;
    batch_.clear();  // the text and what it drew go now, before the next frames are taken
    // The program may keep what building a large reply took for the next large frame.
    if (large) OnLargeBuffer();
    lock.lock();
    written_through_ = std::max(written_through_, through);
    if (!wrote) failed_ = wrote.error();
    if (failed_ || handed_.empty()) break;
    batch_.swap(handed_);
    handed_bytes_ = 0;
    cv_.notify_all();
  }
  writing_ = false;
  std::vector<Pending> dropped;  // unwritten behind a failure; their threads learn it from failed_
  dropped.swap(handed_);
  handed_bytes_ = 0;
  cv_.notify_all();
  const bool mine_written = written_through_ >= seq;
  std::optional<Error> failed = failed_;
  lock.unlock();
  dropped.clear();
  if (mine_written) return Ok();
  return *failed;
}

Result<void> FrameWriter::writeBatch(std::vector<Pending>& batch, uint64_t& through) {
  // Small frames are copied into one buffer and written together; a frame of its own is written
  // where it lies.
  constexpr size_t kJoinedBytes = 64 * 1024;
  std::string joined;
  uint64_t joined_through = 0;
  const auto flush = [&]() -> Result<void> {
    if (joined.empty()) return Ok();
    RETURN_IF_ERROR(stream_->Write(joined.data(), joined.size()));
    joined.clear();
    through = joined_through;
    return Ok();
  };
  for (size_t i = 0; i < batch.size(); ++i) {
    Pending& f = batch[i];
    const bool join = batch.size() > 1 && f.done.empty() && f.bytes <= kJoinedBytes;
    if (join) {
      if (joined.size() + f.bytes > kJoinedBytes) RETURN_IF_ERROR(flush());
      if (joined.empty()) joined.reserve(kJoinedBytes);
      joined += f.last;
      joined_through = f.seq;
      continue;
    }
    RETURN_IF_ERROR(flush());
    for (const std::string& piece : f.done) {
      RETURN_IF_ERROR(stream_->Write(piece.data(), piece.size()));
    }
    RETURN_IF_ERROR(stream_->Write(f.last.data(), f.last.size()));
    through = f.seq;
  }
  return flush();
}

}  // namespace ovrin::pluginbus
