// The UI runtime's standard message codec and standard method codec, byte for byte.
//
// Writing: integers that fit in 32 bits are written as type 3, others as type 4; float64 and typed
// arrays are aligned relative to the first byte of the message being written (the writer records
// where the message starts in its output buffer, so a frame header in front does not shift it).
//
// Reading is strict: every read is bounds-checked, an unknown type byte, truncated input or
// trailing bytes are errors, a declared size is checked against the bytes left before anything
// is allocated, and nesting deeper than kMaxDepth is refused. Decoding allocates no more than the
// values it returns.
//
// Thread: stateless; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/Expected.h"
#include "platform/codec/Value.h"

namespace flutter {

enum class DecodeError {
  kOutOfData,        // a value, size or padding runs past the end of the input
  kUnsupportedType,  // a type byte the codec does not know
  kExtraData,        // bytes left over after the message
  kWrongFieldType,   // a method name or error code that is not a string, a bad envelope byte
  kTooDeep,          // lists or maps nested deeper than kMaxDepth
};

// A short English text for logs ("out of data", ...).
std::string_view describe(DecodeError error);

inline constexpr int kMaxDepth = 64;

class StandardMessageCodec {
 public:
  // Appends the encoding of `value` to `out`; alignment counts from out.size() at the call.
  static void encodeTo(std::vector<uint8_t>& out, const Value& value);
  static std::vector<uint8_t> encode(const Value& value);
  // Decodes exactly one value that spans the whole input.
  static platform::Expected<Value, DecodeError> decode(std::span<const uint8_t> bytes);
};

struct MethodCall {
  std::string method;
  Value arguments;  // null when there are none
  friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

struct SuccessEnvelope {
  Value result;  // null for a success without a value
  friend bool operator==(const SuccessEnvelope&, const SuccessEnvelope&) = default;
};

struct ErrorEnvelope {
  std::string code;
  std::optional<std::string> message;
  Value details;  // null when absent
  friend bool operator==(const ErrorEnvelope&, const ErrorEnvelope&) = default;
};

using Envelope = std::variant<SuccessEnvelope, ErrorEnvelope>;

class StandardMethodCodec {
 public:
  static std::vector<uint8_t> encodeMethodCall(const MethodCall& call);
  static platform::Expected<MethodCall, DecodeError> decodeMethodCall(
      std::span<const uint8_t> bytes);

  static std::vector<uint8_t> encodeSuccessEnvelope(const Value& result);
  static std::vector<uint8_t> encodeErrorEnvelope(std::string_view code,
                                                  const std::optional<std::string>& message,
                                                  const Value& details);
  // Accepts the optional fourth value of an error envelope (a stack trace: string or null).
  static platform::Expected<Envelope, DecodeError> decodeEnvelope(std::span<const uint8_t> bytes);
};

}  // namespace flutter
