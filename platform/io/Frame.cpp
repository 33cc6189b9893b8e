/*
 * Builds length-prefixed frames and splits a byte stream back into them. encodeFrame and
 * appendFrame write the 4-byte header with putLength. FrameReader keeps received bytes in one
 * buffer with a consumed offset: next advances the offset past each frame it returns, and feed
 * compacts the buffer before appending.
 */
#include "platform/io/Frame.h"

#include <cstring>

#include "platform/codec/StandardCodec.h"

namespace platform::io {
namespace {

void putLength(uint8_t* at, uint32_t length) {
  // Little-endian: 300 is written as 2C 01 00 00.
  at[0] = static_cast<uint8_t>(length);
  at[1] = static_cast<uint8_t>(length >> 8);
  at[2] = static_cast<uint8_t>(length >> 16);
  at[3] = static_cast<uint8_t>(length >> 24);
}

}  // namespace

std::vector<uint8_t> encodeFrame(const flutter::Value& value) {
  std::vector<uint8_t> out(4);
  // The codec aligns relative to where the value starts, i.e. the payload.
  flutter::StandardMessageCodec::encodeTo(out, value);
  putLength(out.data(), static_cast<uint32_t>(out.size() - 4));
  return out;
}

void appendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> payload) {
  const size_t at = out.size();
  out.resize(at + 4 + payload.size());
  putLength(out.data() + at, static_cast<uint32_t>(payload.size()));
  if (!payload.empty())
    std::memcpy(out.data() + at + 4, payload.data(), payload.size());
}

void FrameReader::feed(std::span<const uint8_t> bytes) {
  if (consumed_ > 0 && consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  } else if (consumed_ > 64 * 1024 && consumed_ * 2 > buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FrameReader::Status FrameReader::next(std::vector<uint8_t>& payload) {
  const size_t available = buffer_.size() - consumed_;
  if (available < 4)
    return Status::kNeedMore;
  const uint8_t* p = buffer_.data() + consumed_;
  const uint32_t length = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                          (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  // The length is checked before waiting for the payload, and nothing is consumed, so repeated
  // calls keep returning kOversized.
  if (length > kMaxFrameSize)
    return Status::kOversized;
  if (available - 4 < length)
    return Status::kNeedMore;
  payload.assign(p + 4, p + 4 + length);
  consumed_ += 4 + static_cast<size_t>(length);
  return Status::kFrame;
}

}  // namespace platform::io
