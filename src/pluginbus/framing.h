// Frames: a 4-byte big-endian length N (1 <= N <= 16 MiB) followed by N bytes of JSON that encode
// one Envelope. No delimiter, checksum or padding.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/budget.h"
#include "common/error.h"
#include "common/stream.h"
#include "pluginbus/envelope.h"

namespace ovrin::pluginbus {

inline constexpr uint32_t kMaxFrameBytes = 16 * 1024 * 1024;
inline constexpr size_t kFrameHeaderBytes = 4;
inline constexpr size_t kFrameBufferBytes = 65536;
// A reply is built in pieces of this size (the last one smaller).
inline constexpr size_t kFramePieceBytes = 1024 * 1024;
// A frame's text up to this size is built without drawing from a memory budget: replies this
// small are nearly all of them, and their cost is counted with their request's.
inline constexpr size_t kFreeFrameBytes = 64 * 1024;

// ---- The frame codec ---------------------------------------------------------------------------
// The length prefix, its bounds and their errors, described once. FrameReader and FrameWriter use
// these, and so does every other peer that handles frames itself (plugin-host's view of a
// plugin's output, the test hosts, the benchmarks, the fuzzer). Pure functions; any thread.

// Whether a frame may announce `n` bytes: 1 <= n <= kMaxFrameBytes, the same in both directions.
constexpr bool FrameLengthAllowed(uint64_t n) { return n >= 1 && n <= kMaxFrameBytes; }

// The length announced by the kFrameHeaderBytes at `header` (big-endian), not checked.
uint32_t DecodeFrameHeader(const char* header);
// Writes the header announcing `n` bytes to the kFrameHeaderBytes at `header`.
void EncodeFrameHeader(uint32_t n, char* header);

// "invalid frame length %d": a header announced `n`, which no frame may have.
Error InvalidFrameLength(uint32_t n);
// "frame too large: %d (max %d)": an envelope whose text is `n` bytes long, refused unwritten.
Error FrameTooLarge(size_t n);

// The header announcing body.size() followed by the body, for peers that write frames from
// prepared text. The length is not checked (tests send refused lengths on purpose); a body must be
// shorter than 4 GiB.
std::string Frame(std::string_view body);

// The first whole frame at the front of `bytes`, or nullopt while `bytes` holds less than one.
// The announced length is not checked.
struct FrameSlice {
  std::string_view body;
  size_t size = 0;  // of the whole frame, header included
};
std::optional<FrameSlice> FirstFrame(std::string_view bytes);

// Reads frames from one stream through a 64 KiB buffer. One thread only (the read loop).
//
// ReadEnvelope errors: ErrEOF when the input ends before a frame or right after a complete
// header; ErrUnexpectedEOF when it ends inside a header or body; "invalid frame length %d";
// "decode envelope: %w". After any error the stream position is undefined: stop reading.
//
// ReadEnvelope is ReadHeader followed by ReadBody. A caller that must decide whether it can afford
// a frame before taking it in (the connection's read loop) reads the header, decides, and then
// reads the body; the body stays in the stream meanwhile. ReadBody is ReadBodyText followed by
// DecodeBody, for a caller that looks at the text before it decides how to decode it.
//
// Memory: a body is held once, as its text, until it is decoded; the text is released before the
// envelope is returned. A body above kCompactDecodeFrom bytes is decoded straight into the
// envelope's values instead of through the fast reader's intermediate document, which costs up to
// twelve bytes per byte of dense input on top of the values themselves.
class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<ByteStream> stream);
  Result<Envelope> ReadEnvelope();

  // The announced length N of the next frame, checked (1 <= N <= kMaxFrameBytes). Errors as for
  // ReadEnvelope.
  Result<uint32_t> ReadHeader();
  // The envelope of the frame whose header announced `n` bytes; call once after each ReadHeader.
  Result<Envelope> ReadBody(uint32_t n);
  // The text of that frame, read and not decoded (errors of the read only).
  Result<std::string> ReadBodyText(uint32_t n);
  // The envelope of a frame's text ("decode envelope: %w"); the text is released on the way.
  static Result<Envelope> DecodeBody(std::string body);

  static constexpr uint32_t kCompactDecodeFrom = 1024 * 1024;

 private:
  // Fills `n` bytes of `dst` (a header or a body) from the buffer and then the stream. The input
  // ending before the first of them is ErrEOF, after it ErrUnexpectedEOF.
  Result<void> ReadFull(char* dst, size_t n);

  std::shared_ptr<ByteStream> stream_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Writes whole frames; any number of threads may call WriteEnvelope and PostEnvelope at once.
// The envelope is encoded before any lock is taken, once, in pieces of kFramePieceBytes (a frame
// beyond the limit keeps no text past the limit and is refused; only then is it measured, for its
// size in the error). The first write failure sticks: every later frame fails with the same
// error. A frame of kLargeBufferBytes or more (written here or read by FrameReader) is reported to
// the program's memory hooks (OnLargeBuffer, common/memory_hooks.h).
//
// One thread writes at a time, whole frames, so frames never interleave. A frame that comes while
// another thread is writing is handed to that thread, which writes every frame handed to it (small
// ones joined into one write) before it returns: with many replies ready at once, one system call
// carries several and no thread sleeps on a lock while another writes. WriteEnvelope returns once
// its own frame is written (or the stream has failed); PostEnvelope returns once it is written or
// handed over. At most kMaxHandedBytes wait to be written (a larger frame only when nothing else
// waits); a thread with more waits for room.
//
// Memory: a frame built on a thread that has a budget account bound (MemoryBudget::Scope, as a
// request's task has) is paid for from that account as it is built: its first kFreeFrameBytes
// are free, and every further piece is drawn before it is written, waiting for memory when the
// budget is spent (a host that stops reading holds the replies written before, and so stops the
// building of new ones). What was drawn is given back once the frame has been written.
//
// WriteEnvelope errors: "encode envelope: %w"; "frame too large: %d (max %d)" (nothing written,
// the writer stays usable); the stream's write error. PostEnvelope's are the same, except that a
// write failure met after the frame was handed over reaches only later calls.
class FrameWriter {
 public:
  explicit FrameWriter(std::shared_ptr<ByteStream> stream);
  Result<void> WriteEnvelope(const Envelope& e);
  Result<void> PostEnvelope(const Envelope& e);

  static constexpr size_t kMaxHandedBytes = 1024 * 1024;

 private:
  // An encoded frame: its header and text, and what it drew from a budget.
  struct Pending {
    std::vector<std::string> done;  // whole pieces, the first beginning with the header
    std::string last;               // the rest (the whole frame, mostly)
    MemoryBudget::Charge charge;
    size_t bytes = 0;  // header included
    uint64_t seq = 0;  // the order frames are written in
  };
  Result<Pending> encode(const Envelope& e);
  Result<void> submit(Pending frame, bool wait);
  // Writes `batch` in order; `through` is left at the seq of the last frame written whole.
  Result<void> writeBatch(std::vector<Pending>& batch, uint64_t& through);

  std::shared_ptr<ByteStream> stream_;
  std::mutex mu_;  // guards the members below but batch_
  std::condition_variable cv_;  // a batch written, room among the handed frames, the writer gone
  bool writing_ = false;        // a thread is writing; frames that come are handed to it
  std::vector<Pending> handed_;
  size_t handed_bytes_ = 0;
  uint64_t last_seq_ = 0;         // the seq given to the latest frame
  uint64_t written_through_ = 0;  // every frame up to this seq has been written
  std::optional<Error> failed_;
  std::vector<Pending> batch_;  // the writing thread's own (kept for its capacity)
};

}  // namespace ovrin::pluginbus
