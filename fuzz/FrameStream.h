// Shared by the stream fuzz targets: reads an input as a socket would deliver it, in chunks, with
// a FrameReader, and checks the reader against the same bytes fed in one piece.
//
// Input layout: the first byte chooses the chunk size (1 to 256 bytes), the rest is the stream.
// Checks (abort on failure): both feedings give the same frames and the same end state; no frame
// is over the size limit; without an oversized announcement, every byte is either in a returned
// frame (with its 4-byte header) or still buffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/io/Frame.h"

namespace fuzzing {

struct FrameStream {
  std::vector<std::vector<uint8_t>> frames;
  bool oversized = false;
  size_t buffered = 0;
};

inline FrameStream readFrames(std::span<const uint8_t> stream, size_t chunk) {
  using platform::io::FrameReader;
  FrameReader reader;
  FrameStream out;
  std::vector<uint8_t> payload;
  for (size_t at = 0; at < stream.size() && !out.oversized; at += chunk) {
    const size_t length = std::min(chunk, stream.size() - at);
    reader.feed(stream.subspan(at, length));
    for (;;) {
      const FrameReader::Status status = reader.next(payload);
      if (status == FrameReader::Status::kNeedMore)
        break;
      if (status == FrameReader::Status::kOversized) {
        out.oversized = true;
        break;
      }
      if (payload.size() > platform::io::kMaxFrameSize)
        std::abort();
      out.frames.push_back(payload);
    }
  }
  out.buffered = reader.buffered();
  return out;
}

// The frames of a fuzz input, checked as described above.
inline std::vector<std::vector<uint8_t>> checkedFrames(const uint8_t* data, size_t size) {
  if (size == 0)
    return {};
  const size_t chunk = static_cast<size_t>(data[0]) + 1;
  const std::span<const uint8_t> stream(data + 1, size - 1);
  FrameStream chunked = readFrames(stream, chunk);
  const FrameStream whole = readFrames(stream, stream.size() == 0 ? 1 : stream.size());
  if (chunked.frames != whole.frames || chunked.oversized != whole.oversized)
    std::abort();
  if (!chunked.oversized) {
    size_t accounted = chunked.buffered;
    for (const auto& frame : chunked.frames)
      accounted += 4 + frame.size();
    if (accounted != stream.size() || chunked.buffered != whole.buffered)
      std::abort();
  }
  return std::move(chunked.frames);
}

}  // namespace fuzzing
