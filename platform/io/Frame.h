// Frames: a 4-byte little-endian unsigned length, then that many payload bytes holding one value
// of the standard message codec. Both sockets (the UI bridge and the helper connection) carry them.
//
// FrameReader parses a byte stream incrementally: feed it what a read returned and take complete
// payloads out. A length over kMaxFrameSize is a protocol error; the reader never buffers more
// than one frame's worth beyond what it was fed.
//
// Thread: FrameReader is used by one thread at a time (the socket's reader thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/codec/Value.h"

namespace platform::io {

inline constexpr uint32_t kMaxFrameSize = 16u * 1024u * 1024u;

// The frame for one value: header and encoding (the codec's alignment counts from the payload).
std::vector<uint8_t> encodeFrame(const flutter::Value& value);
// Appends a frame carrying `payload` as it stands.
void appendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> payload);

class FrameReader {
 public:
  enum class Status { kNeedMore, kFrame, kOversized };

  void feed(std::span<const uint8_t> bytes);
  // kFrame: `payload` holds the next frame's bytes. kNeedMore: wait for more input.
  // kOversized: the stream announced a frame over kMaxFrameSize; the connection must be closed.
  Status next(std::vector<uint8_t>& payload);
  // Bytes received but not yet returned as a frame (a partial frame when the peer closes).
  size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t consumed_ = 0;
};

}  // namespace platform::io
