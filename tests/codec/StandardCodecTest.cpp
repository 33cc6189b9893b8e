/*
 * Tests the standard message codec and method codec against fixed byte vectors in both directions.
 * encode and decode turn a single value into bytes and back. The method codec writes a call as a
 * name followed by its arguments, and an envelope as a leading success or error byte followed by
 * its values. Decoders return either a value or a DecodeError, and describe names each error.
 * Further tests cover forms only the reader accepts, alignment at any output offset, exact round
 * trips, every malformed input, each truncation, and the nesting bound. The helpers everyKind,
 * nestedLists, nestedMaps and decodeWith build the inputs.
 */
#include "platform/codec/StandardCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tests/codec/TestValues.h"

namespace flutter {
namespace {

using codec_test::concat;
using codec_test::hex;
using codec_test::toHex;

// The zero-filled body of the large byte-array vectors.
std::vector<uint8_t> zeros(size_t n) {
  return std::vector<uint8_t>(n, 0);
}

// Wraps a brace list as a list Value, so nested literals stay short.
Value list(ValueList items) {
  return Value(std::move(items));
}
Value map(ValueMap entries) {
  return Value(std::move(entries));
}

// ---- Reference vectors, both ways ------------------------------------------------------------

struct ValueVector {
  const char* name;
  Value value;
  std::vector<uint8_t> bytes;
};

// Each vector is both the writer's exact output and the reader's input. Integers that fit 32 bits
// use the four-byte form, as -2^31 does, and 2^31 is the first that needs eight. Sizes of 254 and
// up leave the one-byte form, and 65536 needs the 32-bit form.
std::vector<ValueVector> valueVectors() {
  return {
      {"null", Value(), hex("00")},
      {"true", Value(true), hex("01")},
      {"false", Value(false), hex("02")},
      {"0x12345678", Value(int64_t{0x12345678}), hex("03 78 56 34 12")},
      {"-2^31", Value(int64_t{std::numeric_limits<int32_t>::min()}), hex("03 00 00 00 80")},
      {"2^31", Value(int64_t{1} << 31), hex("04 00 00 00 80 00 00 00 00")},
      {"pi", Value(std::numbers::pi), hex("06 00 00 00 00 00 00 00 18 2d 44 54 fb 21 09 40")},
      {"hello world", Value("hello world"), hex("07 0b 68 65 6c 6c 6f 20 77 6f 72 6c 64")},
      {"h smiley w", Value("h\xe2\x98\xbaw"), hex("07 05 68 e2 98 ba 77")},
      {"empty string", Value(""), hex("07 00")},
      {"254 zero bytes", Value(std::vector<uint8_t>(254)), concat(hex("08 fe fe 00"), zeros(254))},
      {"65536 zero bytes", Value(std::vector<uint8_t>(65536)),
       concat(hex("08 ff 00 00 01 00"), zeros(65536))},
      {"int32 array", Value(std::vector<int32_t>{0x12345678, -1, 0}),
       hex("09 03 00 00 78 56 34 12 ff ff ff ff 00 00 00 00")},
      {"empty int32 array", Value(std::vector<int32_t>{}), hex("09 00 00 00")},
  };
}

// Compared as hex text, so a mismatch shows readable bytes.
TEST(StandardMessageCodec, WritesEveryReferenceVectorExactly) {
  for (const auto& v : valueVectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(toHex(StandardMessageCodec::encode(v.value)), toHex(v.bytes));
  }
}

TEST(StandardMessageCodec, ReadsEveryReferenceVectorBackToItsValue) {
  for (const auto& v : valueVectors()) {
    SCOPED_TRACE(v.name);
    auto decoded = StandardMessageCodec::decode(v.bytes);
    // On failure the error is printed through describe, so the trace names the kind of error.
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    EXPECT_EQ(*decoded, v.value);
  }
}

// A call is the method name as a string value followed directly by the arguments value, with no
// wrapper around them.
TEST(StandardMethodCodec, MethodCallsMatchTheReferenceVectorsBothWays) {
  const struct {
    MethodCall call;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {{"hello", Value()}, hex("07 05 68 65 6c 6c 6f 00")},
      {{"hello", list({"count", 42})},
       hex("07 05 68 65 6c 6c 6f 0c 02 07 05 63 6f 75 6e 74 03 2a 00 00 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toHex(c.bytes));
    EXPECT_EQ(toHex(StandardMethodCodec::encodeMethodCall(c.call)), toHex(c.bytes));
    auto decoded = StandardMethodCodec::decodeMethodCall(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    EXPECT_EQ(*decoded, c.call);
  }
}

// The error envelope is written with its code, a null message from nullopt and null details, and
// no stack trace.
TEST(StandardMethodCodec, EnvelopesMatchTheReferenceVectorsBothWays) {
  EXPECT_EQ(toHex(StandardMethodCodec::encodeSuccessEnvelope(Value())), "00 00");
  auto success = StandardMethodCodec::decodeEnvelope(hex("00 00"));
  ASSERT_TRUE(success.has_value());
  EXPECT_EQ(*success, Envelope(SuccessEnvelope{Value()}));

  const auto errorBytes = hex("01 07 09 65 72 72 6f 72 43 6f 64 65 00 00");
  EXPECT_EQ(toHex(StandardMethodCodec::encodeErrorEnvelope("errorCode", std::nullopt, Value())),
            toHex(errorBytes));
  auto error = StandardMethodCodec::decodeEnvelope(errorBytes);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, Envelope(ErrorEnvelope{"errorCode", std::nullopt, Value()}));
}

// ---- Reading what the writer never produces --------------------------------------------------

TEST(StandardMessageCodec, ReadsEitherIntegerWidthAndLegacyLargeIntegersAsText) {
  const struct {
    std::vector<uint8_t> bytes;
    Value value;
  } cases[] = {
      {hex("04 2a 00 00 00 00 00 00 00"), Value(42)},
      {hex("04 ff ff ff ff ff ff ff ff"), Value(-1)},
      {hex("05 04 31 61 32 62"), Value("1a2b")},
      // A size written in a wider form than needed is still a size.
      {hex("07 fe 02 00 68 69"), Value("hi")},
      {hex("07 ff 02 00 00 00 68 69"), Value("hi")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toHex(c.bytes));
    auto decoded = StandardMessageCodec::decode(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    EXPECT_EQ(*decoded, c.value);
  }
}

// An empty typed array has no elements to align, so at the very end of the input its padding may
// be missing.
TEST(StandardMessageCodec, AcceptsAnEmptyTypedArrayWithoutPaddingOnlyAtTheVeryEnd) {
  // Alone, in a list and as the last map value: the padding would run past the end.
  for (const char* text : {"09 00", "0b 00 00", "0e 00", "0c 01 0b 00", "0d 01 00 0a 00"}) {
    SCOPED_TRACE(text);
    auto decoded = StandardMessageCodec::decode(hex(text));
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
  }
  // Anything after it still has to be there.
  auto truncated = StandardMessageCodec::decode(hex("0c 02 0b 00 00"));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error(), DecodeError::kOutOfData);
}

// ---- Round trips ------------------------------------------------------------------------------

enum class Sizes { kUpTo16Bits, kUpTo32Bits };

// Builds one map holding every value kind, with integer boundaries, non-text keys in sender order,
// and size boundaries. kUpTo16Bits leaves out the two 32-bit-size entries; the truncation test
// uses that smaller form because it decodes every prefix of the encoding.
Value everyKind(Sizes sizes = Sizes::kUpTo32Bits) {
  Value value = map({
      {"null", Value()},
      {"bools", list({true, false})},
      {"ints", Value(std::vector<int64_t>{})},
      {"int boundaries", list({Value(int64_t{std::numeric_limits<int32_t>::max()}),
                               Value(int64_t{std::numeric_limits<int32_t>::max()} + 1),
                               Value(int64_t{std::numeric_limits<int32_t>::min()}),
                               Value(int64_t{std::numeric_limits<int32_t>::min()} - 1),
                               Value(std::numeric_limits<int64_t>::max()),
                               Value(std::numeric_limits<int64_t>::min()), Value(0)})},
      {"doubles", list({Value(0.5), Value(-1e300), Value(std::numeric_limits<double>::infinity()),
                        Value(std::numeric_limits<double>::denorm_min())})},
      {"bytes", Value(std::vector<uint8_t>{0, 1, 0xff})},
      {"int32s", Value(std::vector<int32_t>{std::numeric_limits<int32_t>::min(), 7})},
      {"int64s", Value(std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 7})},
      {"float64s", Value(std::vector<double>{1.5, -2.25})},
      {"float32s", Value(std::vector<float>{1.5f, -0.125f})},
      // Keys of any kind, in the sender's order (not sorted).
      {Value(3), "int key"},
      {list({}), "list key"},
      {"z", Value()},
      {"a", map({{"nested", list({map({}), list({Value(std::vector<double>{})})})}})},
      // Size boundaries: one byte, 16 bits, 32 bits.
      {"253", Value(std::string(253, 'x'))},
      {"254", Value(std::string(254, 'y'))},
  });
  if (sizes == Sizes::kUpTo32Bits) {
    // value was just built as a map, so getIf cannot return null here, and emplace_back keeps the
    // entries in order.
    auto& entries = *value.getIf<ValueMap>();
    // 65535 is the largest size the 16-bit form holds; 65536 forces the 32-bit form.
    entries.emplace_back("65535", std::vector<uint8_t>(65535, 1));
    entries.emplace_back("65536", std::vector<int32_t>(65536, -2));
  }
  return value;
}

TEST(StandardMessageCodec, RoundTripsEveryKindUnchanged) {
  const Value original = everyKind();
  const auto bytes = StandardMessageCodec::encode(original);
  auto decoded = StandardMessageCodec::decode(bytes);
  ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
  EXPECT_EQ(*decoded, original);
  // Re-encoding the decoded value must give the same bytes, so decoding loses nothing the writer
  // uses, key order included.
  EXPECT_EQ(StandardMessageCodec::encode(*decoded), bytes);
}

TEST(StandardMessageCodec, AlignsRelativeToTheStartOfTheMessageNotTheOutputBuffer) {
  // Every typed array and float at every offset inside the message, written after 0 to 7 bytes
  // of unrelated output: the message bytes must not depend on what came before.
  ValueList items;
  // Each row starts with shift one-byte bools, which push the double and the typed arrays to a
  // different offset in every row.
  for (int shift = 0; shift < 8; ++shift) {
    ValueList row;
    for (int k = 0; k < shift; ++k)
      row.emplace_back(true);
    row.emplace_back(2.5);
    row.emplace_back(std::vector<float>{1.0f});
    row.emplace_back(std::vector<double>{3.0});
    row.emplace_back(std::vector<int64_t>{-4});
    row.emplace_back(std::vector<int32_t>{5});
    items.emplace_back(std::move(row));
  }
  const Value value(std::move(items));
  const auto alone = StandardMessageCodec::encode(value);
  // With 0 to 7 foreign bytes in front, the message starts at every offset modulo 8, which covers
  // each possible alignment.
  for (size_t prefix = 0; prefix < 8; ++prefix) {
    SCOPED_TRACE(prefix);
    std::vector<uint8_t> out(prefix, 0xee);
    // encodeTo appends after the existing bytes, so the message starts at offset prefix within
    // out.
    StandardMessageCodec::encodeTo(out, value);
    ASSERT_EQ(out.size(), prefix + alone.size());
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), out.begin() + prefix));
    // Decoding from the message's own first byte must succeed, because its padding is counted from
    // there.
    auto decoded = StandardMessageCodec::decode(std::span(out).subspan(prefix));
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    EXPECT_EQ(*decoded, value);
  }
}

TEST(StandardMethodCodec, RoundTripsCallsAndEnvelopesAlignedFromTheirFirstByte) {
  // The envelope's leading byte counts for alignment: 00 06, then 6 bytes of padding.
  const auto success = StandardMethodCodec::encodeSuccessEnvelope(Value(1.0));
  EXPECT_EQ(toHex(success), "00 06 00 00 00 00 00 00 00 00 00 00 00 00 f0 3f");

  // Alignment in a call counts from the call's first byte, the method name included.
  const MethodCall call{"setToken", map({{"values", Value(std::vector<double>{1.0, 2.0})},
                                         {"token", "abc"},
                                         {"when", Value(0.25)}})};
  auto decodedCall =
      StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
  ASSERT_TRUE(decodedCall.has_value()) << describe(decodedCall.error());
  EXPECT_EQ(*decodedCall, call);

  const Value result = list({Value(std::vector<int64_t>{1, 2}), Value(9.5)});
  auto decodedSuccess =
      StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeSuccessEnvelope(result));
  ASSERT_TRUE(decodedSuccess.has_value()) << describe(decodedSuccess.error());
  EXPECT_EQ(*decodedSuccess, Envelope(SuccessEnvelope{result}));

  const ErrorEnvelope error{"E_CODE", "went wrong", map({{"at", Value(0.5)}})};
  auto decodedError = StandardMethodCodec::decodeEnvelope(
      StandardMethodCodec::encodeErrorEnvelope(error.code, error.message, error.details));
  ASSERT_TRUE(decodedError.has_value()) << describe(decodedError.error());
  EXPECT_EQ(*decodedError, Envelope(error));
}

// An error envelope may carry a fourth value, the stack trace, which is accepted as text or null.
// The decoded envelope has no place for it and equals the three-value one.
TEST(StandardMethodCodec, AcceptsAnErrorEnvelopeWithAStackTraceOfTextOrNull) {
  const auto base = hex("01 07 01 45 07 02 6d 6d 03 07 00 00 00");
  for (const char* trace : {"07 03 61 74 31", "00"}) {
    SCOPED_TRACE(trace);
    auto decoded = StandardMethodCodec::decodeEnvelope(concat(base, hex(trace)));
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    EXPECT_EQ(*decoded, Envelope(ErrorEnvelope{"E", "mm", Value(7)}));
  }
}

// ---- Malformed input --------------------------------------------------------------------------

enum class Decoder { kValue, kMethodCall, kEnvelope };

// Gives all three decoders one signature: nullopt on success, the DecodeError otherwise, so a
// single table can list cases for any of them. The final return is reached only for a value
// outside the enum.
std::optional<DecodeError> decodeWith(Decoder decoder, std::span<const uint8_t> bytes) {
  switch (decoder) {
    case Decoder::kValue: {
      auto r = StandardMessageCodec::decode(bytes);
      return r ? std::nullopt : std::optional(r.error());
    }
    case Decoder::kMethodCall: {
      auto r = StandardMethodCodec::decodeMethodCall(bytes);
      return r ? std::nullopt : std::optional(r.error());
    }
    case Decoder::kEnvelope: {
      auto r = StandardMethodCodec::decodeEnvelope(bytes);
      return r ? std::nullopt : std::optional(r.error());
    }
  }
  return std::nullopt;
}

// depth single-item lists around a null; for example, depth 2 gives 0c 01 0c 01 00.
std::vector<uint8_t> nestedLists(int depth) {
  std::vector<uint8_t> out;
  for (int i = 0; i < depth; ++i) {
    out.push_back(0x0c);
    out.push_back(0x01);
  }
  out.push_back(0x00);
  return out;
}

// Each level is a one-pair map with a null key whose value is the next level.
std::vector<uint8_t> nestedMaps(int depth) {
  // {null: {null: ... null}}
  std::vector<uint8_t> out;
  for (int i = 0; i < depth; ++i) {
    out.push_back(0x0d);
    out.push_back(0x01);
    out.push_back(0x00);
  }
  out.push_back(0x00);
  return out;
}

// Each case holds one defect. Sizes far beyond the input count as kOutOfData, the same as a short
// read. An unreadable type byte gives kUnsupportedType even where a field has a required type. A
// readable value of the wrong kind, as in a method name or an error code, message or stack trace,
// gives kWrongFieldType. Bytes left over give kExtraData, and 65 levels give kTooDeep.
TEST(StandardCodecReader, ReportsEachKindOfMalformedInputWithItsOwnError) {
  using enum DecodeError;
  const struct {
    const char* name;
    Decoder decoder;
    std::vector<uint8_t> bytes;
    DecodeError expected;
  } cases[] = {
      {"empty value", Decoder::kValue, {}, kOutOfData},
      {"type byte 15", Decoder::kValue, hex("0f"), kUnsupportedType},
      {"type byte 0xff", Decoder::kValue, hex("ff"), kUnsupportedType},
      {"unknown type inside a list", Decoder::kValue, hex("0c 02 00 20"), kUnsupportedType},
      {"trailing byte", Decoder::kValue, hex("00 00"), kExtraData},
      {"trailing byte after a list", Decoder::kValue, hex("0c 01 01 01"), kExtraData},
      {"string claims 4 GiB", Decoder::kValue, hex("07 ff ff ff ff ff 61"), kOutOfData},
      {"bytes claim 64 KiB", Decoder::kValue, hex("08 fe ff ff 00"), kOutOfData},
      {"list claims 4 G items", Decoder::kValue, hex("0c ff ff ff ff ff 00"), kOutOfData},
      {"map claims 2 G pairs", Decoder::kValue, hex("0d ff 00 00 00 80 00 00"), kOutOfData},
      {"map pairs need two bytes each", Decoder::kValue, hex("0d 02 00 00 00"), kOutOfData},
      {"int64 array claims 4 G items", Decoder::kValue, hex("0a ff ff ff ff ff 00 00 00 00"),
       kOutOfData},
      {"float32 array one element short", Decoder::kValue, hex("0e 02 00 00 00 00 80 3f 00 00"),
       kOutOfData},
      {"non-empty array without its padding", Decoder::kValue, hex("09 01 00"), kOutOfData},
      {"float64 without its padding", Decoder::kValue, hex("06 00 00"), kOutOfData},
      {"16-bit size cut short", Decoder::kValue, hex("07 fe 01"), kOutOfData},
      {"32-bit size cut short", Decoder::kValue, hex("08 ff 01 00 00"), kOutOfData},
      {"65 nested lists", Decoder::kValue, nestedLists(65), kTooDeep},
      {"65 nested maps", Decoder::kValue, nestedMaps(65), kTooDeep},
      {"method name null", Decoder::kMethodCall, hex("00 00"), kWrongFieldType},
      {"method name integer", Decoder::kMethodCall, hex("03 01 00 00 00 00"), kWrongFieldType},
      {"method name legacy large integer", Decoder::kMethodCall, hex("05 01 31 00"),
       kWrongFieldType},
      {"method name of unknown type", Decoder::kMethodCall, hex("20 00"), kUnsupportedType},
      {"method call without arguments", Decoder::kMethodCall, hex("07 01 61"), kOutOfData},
      {"method call with trailing byte", Decoder::kMethodCall, hex("07 01 61 00 00"), kExtraData},
      {"empty method call", Decoder::kMethodCall, {}, kOutOfData},
      {"arguments too deep", Decoder::kMethodCall, concat(hex("07 01 61"), nestedLists(65)),
       kTooDeep},
      {"empty envelope", Decoder::kEnvelope, {}, kOutOfData},
      {"envelope byte 2", Decoder::kEnvelope, hex("02 00"), kWrongFieldType},
      {"envelope byte 0xff", Decoder::kEnvelope, hex("ff"), kWrongFieldType},
      {"success without its value", Decoder::kEnvelope, hex("00"), kOutOfData},
      {"success with trailing byte", Decoder::kEnvelope, hex("00 00 00"), kExtraData},
      {"error code null", Decoder::kEnvelope, hex("01 00 00 00"), kWrongFieldType},
      {"error code integer", Decoder::kEnvelope, hex("01 03 01 00 00 00 00 00"), kWrongFieldType},
      {"error code of unknown type", Decoder::kEnvelope, hex("01 f0 00 00"), kUnsupportedType},
      {"error message integer", Decoder::kEnvelope, hex("01 07 01 45 03 01 00 00 00 00"),
       kWrongFieldType},
      {"error message a list", Decoder::kEnvelope, hex("01 07 01 45 0c 00 00"), kWrongFieldType},
      {"error without details", Decoder::kEnvelope, hex("01 07 01 45 00"), kOutOfData},
      {"stack trace integer", Decoder::kEnvelope, hex("01 07 01 45 00 00 03 01 00 00 00"),
       kWrongFieldType},
      {"stack trace true", Decoder::kEnvelope, hex("01 07 01 45 00 00 01"), kWrongFieldType},
      {"a fifth value", Decoder::kEnvelope, hex("01 07 01 45 00 00 00 00"), kExtraData},
      {"error details too deep", Decoder::kEnvelope, concat(hex("01 07 01 45 00"), nestedMaps(65)),
       kTooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Because decodeWith returns nullopt on success, an input that decodes cleanly shows up as a
    // mismatch here.
    EXPECT_EQ(decodeWith(c.decoder, c.bytes), c.expected) << toHex(c.bytes);
  }
}

TEST(StandardCodecReader, AcceptsNestingUpToTheBoundExactly) {
  // kMaxDepth levels of lists or maps still decode. Together with the 65-level cases, this pins
  // the bound from both sides.
  for (const auto& bytes : {nestedLists(kMaxDepth), nestedMaps(kMaxDepth)}) {
    auto decoded = StandardMessageCodec::decode(bytes);
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
  }
  // Depth counts within the arguments alone: 64 nested lists after the name decode, while 65 fail.
  auto call = StandardMethodCodec::decodeMethodCall(concat(hex("07 01 61"), nestedLists(64)));
  EXPECT_TRUE(call.has_value());
}

TEST(StandardCodecReader, ReportsOutOfDataForEveryTruncationOfValidMessages) {
  // Each prefix is copied into a buffer of its own size, so ASan sees any read past its end.
  const struct {
    Decoder decoder;
    std::vector<uint8_t> bytes;
  } messages[] = {
      {Decoder::kValue, StandardMessageCodec::encode(everyKind(Sizes::kUpTo16Bits))},
      {Decoder::kValue, StandardMessageCodec::encode(list({Value(std::vector<int32_t>{}), 1.0}))},
      {Decoder::kMethodCall,
       StandardMethodCodec::encodeMethodCall(
           {"hello", map({{"count", 42}, {"ratio", 0.5}, {"ids", std::vector<int64_t>{1, 2}}})})},
      {Decoder::kEnvelope, StandardMethodCodec::encodeSuccessEnvelope(list({Value(2.0)}))},
      {Decoder::kEnvelope,
       StandardMethodCodec::encodeErrorEnvelope("code", "message", list({1, "two"}))},
  };
  for (const auto& m : messages) {
    // The full message must decode first, so each later failure comes from the truncation alone.
    ASSERT_EQ(decodeWith(m.decoder, m.bytes), std::nullopt) << toHex(m.bytes);
    // Every proper prefix, from empty up to one byte short, must give kOutOfData, never another
    // error or a success.
    for (size_t length = 0; length < m.bytes.size(); ++length) {
      std::vector<uint8_t> prefix(m.bytes.begin(), m.bytes.begin() + length);
      ASSERT_EQ(decodeWith(m.decoder, prefix), DecodeError::kOutOfData)
          << "prefix of " << length << " of " << toHex(m.bytes);
    }
  }
}

// The wording of each of the five errors is fixed; the failure messages above print these texts.
TEST(StandardCodecReader, DescribesEveryErrorInWords) {
  using enum DecodeError;
  EXPECT_EQ(describe(kOutOfData), "out of data");
  EXPECT_EQ(describe(kUnsupportedType), "unsupported type");
  EXPECT_EQ(describe(kExtraData), "extra data");
  EXPECT_EQ(describe(kWrongFieldType), "wrong field type");
  EXPECT_EQ(describe(kTooDeep), "nesting too deep");
}

}  // namespace
}  // namespace flutter
