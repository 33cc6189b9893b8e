/*
 * Checks the length-prefixed framing of codec messages. encodeFrame and appendFrame write a
 * four-byte little-endian length followed by the payload. FrameReader collects whatever feed
 * receives, and each next call hands out one whole payload. next reports kNeedMore while a frame
 * is incomplete and kOversized as soon as a header's length exceeds kMaxFrameSize. Frames may
 * arrive split at any byte or several to one feed, and the reader's buffered count shows what it
 * still holds.
 */
#include "platform/io/Frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/codec/StandardCodec.h"
#include "tests/codec/TestValues.h"

namespace platform::io {
namespace {

using codec_test::hex;
using codec_test::toHex;
using flutter::Value;
using flutter::ValueList;

// The four length bytes, lowest first; for example, 5 becomes 05 00 00 00.
std::vector<uint8_t> header(uint32_t length) {
  return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

// The value holds a double and an int32 array, both of which the codec aligns. Because the payload
// decodes alone after next strips the header, its padding cannot depend on the four header bytes.
TEST(Frame, AlignsThePayloadFromItsOwnFirstByteAfterTheHeader) {
  const Value value(ValueList{Value(2.5), Value(std::vector<int32_t>{7}), Value(true)});
  const auto payload = flutter::StandardMessageCodec::encode(value);
  const auto frame = encodeFrame(value);
  EXPECT_EQ(toHex(frame), toHex(codec_test::concat(header(payload.size()), payload)));

  FrameReader reader;
  reader.feed(frame);
  std::vector<uint8_t> received;
  ASSERT_EQ(reader.next(received), FrameReader::Status::kFrame);
  auto decoded = flutter::StandardMessageCodec::decode(received);
  ASSERT_TRUE(decoded.has_value()) << flutter::describe(decoded.error());
  EXPECT_EQ(*decoded, value);
}

TEST(FrameReader, ReturnsEachFrameOnceItsLastByteArrivesWhenFedByteByByte) {
  std::vector<uint8_t> stream;
  appendFrame(stream, hex("07 02 68 69"));
  appendFrame(stream, {});  // an empty frame is still a frame
  appendFrame(stream, hex("01"));
  // Byte offsets at which each frame completes.
  const std::vector<size_t> completesAt = {7, 11, 16};
  const std::vector<std::vector<uint8_t>> payloads = {hex("07 02 68 69"), {}, hex("01")};

  FrameReader reader;
  size_t frames = 0;
  std::vector<uint8_t> payload;
  for (size_t i = 0; i < stream.size(); ++i) {
    reader.feed(std::span(stream).subspan(i, 1));
    // Drains every frame the new byte completed; next returns kNeedMore once none is left.
    while (reader.next(payload) == FrameReader::Status::kFrame) {
      ASSERT_LT(frames, payloads.size());
      EXPECT_EQ(i, completesAt[frames]);
      EXPECT_EQ(payload, payloads[frames]);
      ++frames;
    }
  }
  EXPECT_EQ(frames, payloads.size());
  // Nothing remains buffered after the last frame is handed out.
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameReader, SplitsTwoFramesDeliveredInOneFeedAndKeepsAPartialThird) {
  std::vector<uint8_t> stream;
  appendFrame(stream, hex("00"));
  appendFrame(stream, hex("03 2a 00 00 00"));
  // The header announces 5 bytes but only one follows, so 4 header bytes plus 1 payload byte stay
  // buffered.
  stream.insert(stream.end(), {5, 0, 0, 0, 0x07});  // header and one byte of a third frame

  FrameReader reader;
  reader.feed(stream);
  std::vector<uint8_t> payload;
  ASSERT_EQ(reader.next(payload), FrameReader::Status::kFrame);
  EXPECT_EQ(payload, hex("00"));
  ASSERT_EQ(reader.next(payload), FrameReader::Status::kFrame);
  EXPECT_EQ(payload, hex("03 2a 00 00 00"));
  EXPECT_EQ(reader.next(payload), FrameReader::Status::kNeedMore);
  EXPECT_EQ(reader.buffered(), 5u);

  // The four missing bytes complete the five-byte payload.
  reader.feed(hex("03 61 62 63"));
  ASSERT_EQ(reader.next(payload), FrameReader::Status::kFrame);
  EXPECT_EQ(payload, hex("07 03 61 62 63"));
  EXPECT_EQ(reader.buffered(), 0u);
}

// kOversized is decided from the header alone, before any payload arrives, even for the largest
// 32-bit length. A length exactly at the limit is accepted and simply waits for its payload.
TEST(FrameReader, RefusesALengthOverTheLimitButWaitsForOneAtTheLimit) {
  std::vector<uint8_t> payload;
  {
    FrameReader reader;
    reader.feed(header(kMaxFrameSize + 1));
    EXPECT_EQ(reader.next(payload), FrameReader::Status::kOversized);
  }
  {
    FrameReader reader;
    reader.feed(header(0xffffffffu));
    EXPECT_EQ(reader.next(payload), FrameReader::Status::kOversized);
  }
  {
    FrameReader reader;
    reader.feed(header(kMaxFrameSize));
    EXPECT_EQ(reader.next(payload), FrameReader::Status::kNeedMore);
  }
}

}  // namespace
}  // namespace platform::io
