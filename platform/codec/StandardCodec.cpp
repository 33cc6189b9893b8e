/*
 * Encodes Value trees, method calls and result envelopes into the standard codec's byte layout,
 * and decodes them back. Writing takes two passes: measure() walks a value to find its exact end
 * position, the caller sizes a zero-filled buffer once, and Writer fills that buffer through a raw
 * pointer. An assertion then checks that both passes agree. Reading goes through Reader, which
 * keeps a position and the error of the read that failed. Each read returns false on failure, so
 * callers chain reads with || and report reader.error(). The method codec functions wrap the same
 * Writer and Reader with the method name, the envelope byte and the error fields.
 */
#include "platform/codec/StandardCodec.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace flutter {
namespace {

// Both raw() helpers memcpy numbers and arrays straight from memory, so on a big-endian host every
// multi-byte value would reach the wire byte-swapped.
static_assert(std::endian::native == std::endian::little,
              "the codec copies numbers as they lie in memory; the wire is little-endian");

// Type bytes on the wire.
enum Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,
  kFloat64 = 6,
  kString = 7,
  kBytes = 8,
  kInt32Array = 9,
  kInt64Array = 10,
  kFloat64Array = 11,
  kList = 12,
  kMap = 13,
  kFloat32Array = 14,
};
// fieldTypeError compares against this to tell a type the codec knows but the field forbids
// (kWrongFieldType) from a byte the codec does not know at all (kUnsupportedType).
constexpr uint8_t kLastType = kFloat32Array;

// Indices of the alternatives of ValueStorage, in declaration order.
enum Kind : size_t {
  kKindNull,
  kKindBool,
  kKindInt,
  kKindDouble,
  kKindString,
  kKindBytes,
  kKindInt32Array,
  kKindInt64Array,
  kKindFloat64Array,
  kKindList,
  kKindMap,
  kKindFloat32Array,
};
// These asserts pin some indices to their alternatives, so a reordered ValueStorage fails to build
// for them instead of as<T> dereferencing a null get_if.
static_assert(std::is_same_v<std::variant_alternative_t<kKindFloat32Array, ValueStorage>,
                             std::vector<float>>);
static_assert(std::is_same_v<std::variant_alternative_t<kKindMap, ValueStorage>, ValueMap>);
static_assert(std::is_same_v<std::variant_alternative_t<kKindString, ValueStorage>, std::string>);

// The outer % turns a full step into zero. Example: position 5 with alignment 8 gives (8-5)%8 = 3,
// and position 16 gives (8-0)%8 = 0.
constexpr size_t paddingFor(size_t position, size_t alignment) {
  return (alignment - position % alignment) % alignment;
}

bool fitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// This must match Writer::size and Reader::readSize: one byte below 254, a 254 marker plus a
// uint16 up to 0xffff, otherwise a 255 marker plus a uint32. Example: 300 takes 3 bytes.
size_t sizeOfSize(size_t n) {
  // Sizes over 32 bits cannot be expressed; frames are far smaller than that.
  assert(n <= std::numeric_limits<uint32_t>::max());
  if (n < 254)
    return 1;
  if (n <= 0xffff)
    return 3;
  return 5;
}

// A string is a type byte, its size, then the bytes with no terminator, so "abc" measures 1+1+3 =
// 5.
size_t measureString(size_t n) {
  return 1 + sizeOfSize(n) + n;
}

// as() dereferences get_if unchecked, so callers must already know the alternative from
// value.index(), as every switch here does.
template <class T>
const T& as(const Value& value) {
  return *std::get_if<T>(&value.storage());
}

// ---- Writing --------------------------------------------------------------------------------
// Two passes: measure the exact encoded length (alignment depends on the position), size the
// output once, then write through a raw pointer. Padding bytes are left as the zeros of resize().

// Returns the position after `value` when it starts at `pos` (relative to the message start).
size_t measure(const Value& value, size_t pos) {
  // Each case must add exactly what Writer::write emits for the same kind, or the position
  // assertion after writing fails. Example: a double at pos 0 takes the type byte to 1, 7 bytes of
  // padding to 8, and its 8 bytes to 16.
  switch (value.index()) {
    case kKindNull:
    case kKindBool:
      return pos + 1;
    case kKindInt:
      // This is the same fitsInt32 choice Writer makes: the type byte plus 4 or 8 bytes.
      return pos + (fitsInt32(as<int64_t>(value)) ? 5 : 9);
    case kKindDouble:
      pos += 1;
      return pos + paddingFor(pos, 8) + 8;
    case kKindString:
      return pos + measureString(as<std::string>(value).size());
    case kKindBytes: {
      const size_t n = as<std::vector<uint8_t>>(value).size();
      return pos + 1 + sizeOfSize(n) + n;
    }
    case kKindInt32Array: {
      const size_t n = as<std::vector<int32_t>>(value).size();
      // Padding comes after the type byte and size, so the elements are aligned, not the header.
      // Example: two int32s at pos 0 give 1+1 = 2, 2 bytes of padding, then 8 bytes, ending at 12.
      pos += 1 + sizeOfSize(n);
      return pos + paddingFor(pos, 4) + 4 * n;
    }
    case kKindInt64Array: {
      const size_t n = as<std::vector<int64_t>>(value).size();
      pos += 1 + sizeOfSize(n);
      return pos + paddingFor(pos, 8) + 8 * n;
    }
    case kKindFloat64Array: {
      const size_t n = as<std::vector<double>>(value).size();
      pos += 1 + sizeOfSize(n);
      return pos + paddingFor(pos, 8) + 8 * n;
    }
    case kKindFloat32Array: {
      const size_t n = as<std::vector<float>>(value).size();
      pos += 1 + sizeOfSize(n);
      return pos + paddingFor(pos, 4) + 4 * n;
    }
    case kKindList: {
      const auto& list = as<ValueList>(value);
      pos += 1 + sizeOfSize(list.size());
      for (const Value& item : list)
        pos = measure(item, pos);
      return pos;
    }
    case kKindMap: {
      const auto& map = as<ValueMap>(value);
      pos += 1 + sizeOfSize(map.size());
      for (const auto& [key, item] : map)
        pos = measure(item, measure(key, pos));
      return pos;
    }
  }
  assert(false && "unhandled value kind");
  return pos;
}

// Writer does no bounds checks: it may only write values whose size measure() already counted into
// the buffer.
class Writer {
 public:
  // `base` is the first byte of the message, `pos` the offset of the first byte to write.
  Writer(uint8_t* base, size_t pos) : base_(base), pos_(pos) {}

  size_t position() const { return pos_; }

  void write(const Value& value) {
    switch (value.index()) {
      case kKindNull:
        byte(kNull);
        return;
      case kKindBool:
        byte(as<bool>(value) ? kTrue : kFalse);
        return;
      case kKindInt: {
        const int64_t v = as<int64_t>(value);
        if (fitsInt32(v)) {
          byte(kInt32);
          raw(static_cast<int32_t>(v));
        } else {
          byte(kInt64);
          raw(v);
        }
        return;
      }
      case kKindDouble:
        byte(kFloat64);
        // Alignment counts from base_, the message start, not from the start of the output buffer.
        align(8);
        raw(as<double>(value));
        return;
      case kKindString:
        string(as<std::string>(value));
        return;
      case kKindBytes: {
        const auto& b = as<std::vector<uint8_t>>(value);
        byte(kBytes);
        size(b.size());
        bytes(b.data(), b.size());
        return;
      }
      case kKindInt32Array:
        array(kInt32Array, as<std::vector<int32_t>>(value));
        return;
      case kKindInt64Array:
        array(kInt64Array, as<std::vector<int64_t>>(value));
        return;
      case kKindFloat64Array:
        array(kFloat64Array, as<std::vector<double>>(value));
        return;
      case kKindFloat32Array:
        array(kFloat32Array, as<std::vector<float>>(value));
        return;
      case kKindList: {
        const auto& list = as<ValueList>(value);
        byte(kList);
        size(list.size());
        for (const Value& item : list)
          write(item);
        return;
      }
      case kKindMap: {
        const auto& map = as<ValueMap>(value);
        byte(kMap);
        size(map.size());
        for (const auto& [key, item] : map) {
          write(key);
          write(item);
        }
        return;
      }
    }
    assert(false && "unhandled value kind");
  }

  void string(std::string_view s) {
    byte(kString);
    size(s.size());
    bytes(s.data(), s.size());
  }

  // byte() is public so the method codec can emit the envelope byte and the bare null marker
  // directly.
  void byte(uint8_t b) { base_[pos_++] = b; }

 private:
  template <class T>
  void raw(T v) {
    std::memcpy(base_ + pos_, &v, sizeof(T));
    pos_ += sizeof(T);
  }
  // memcpy is skipped for n == 0 because data() of an empty container may be null.
  void bytes(const void* data, size_t n) {
    if (n > 0)
      std::memcpy(base_ + pos_, data, n);
    pos_ += n;
  }
  void size(size_t n) {
    if (n < 254) {
      byte(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
      byte(254);
      raw(static_cast<uint16_t>(n));
    } else {
      byte(255);
      raw(static_cast<uint32_t>(n));
    }
  }
  // Padding is skipped, not written, because every buffer comes from resize() or a sized vector
  // constructor and is already zero.
  void align(size_t alignment) { pos_ += paddingFor(pos_, alignment); }  // already zero
  template <class T>
  void array(uint8_t type, const std::vector<T>& items) {
    byte(type);
    size(items.size());
    align(sizeof(T));
    bytes(items.data(), items.size() * sizeof(T));
  }

  uint8_t* base_;
  size_t pos_;
};

// Appends the values to `out` as parts of one message that starts at out[messageStart].
void appendValues(std::vector<uint8_t>& out, size_t messageStart,
                  std::initializer_list<const Value*> values) {
  // Positions passed to measure and Writer are relative to messageStart. Example: if out already
  // holds a 4-byte header and messageStart is 4, end starts at 0, a double measures to 16, and out
  // is resized to 20.
  const size_t start = out.size();
  size_t end = start - messageStart;
  for (const Value* v : values)
    end = measure(*v, end);
  // resize() zero-fills the new bytes, which supplies the padding Writer skips.
  out.resize(messageStart + end);
  Writer writer(out.data() + messageStart, start - messageStart);
  for (const Value* v : values)
    writer.write(*v);
  assert(writer.position() == end);
}

// ---- Reading --------------------------------------------------------------------------------

class Reader {
 public:
  // The Reader borrows the span, so the bytes must outlive it. The Values it builds copy their
  // data out of the span.
  explicit Reader(std::span<const uint8_t> bytes)
      : base_(bytes.data()), pos_(0), size_(bytes.size()) {}

  DecodeError error() const { return error_; }
  bool atEnd() const { return pos_ == size_; }
  size_t left() const { return size_ - pos_; }

  bool fail(DecodeError error) {
    error_ = error;
    return false;
  }

  bool readByte(uint8_t& b) {
    if (pos_ >= size_)
      return fail(DecodeError::kOutOfData);
    b = base_[pos_++];
    return true;
  }

  // Unlike readByte, peekByte records no error, so its callers report kOutOfData themselves.
  bool peekByte(uint8_t& b) const {
    if (pos_ >= size_)
      return false;
    b = base_[pos_];
    return true;
  }

  // Reads one value into `out`; `depth` counts the lists and maps around it.
  bool readValue(Value& out, int depth) {
    uint8_t type;
    if (!readByte(type))
      return false;
    // Each case replaces out with emplace on the Kind index, discarding whatever out held before.
    switch (type) {
      case kNull:
        out.emplace<kKindNull>();
        return true;
      case kTrue:
        out.emplace<kKindBool>(true);
        return true;
      case kFalse:
        out.emplace<kKindBool>(false);
        return true;
      case kInt32: {
        int32_t v;
        if (!raw(v))
          return false;
        out.emplace<kKindInt>(v);
        return true;
      }
      case kInt64: {
        int64_t v;
        if (!raw(v))
          return false;
        out.emplace<kKindInt>(v);
        return true;
      }
      case kFloat64: {
        double v;
        if (!align(8) || !raw(v))
          return false;
        out.emplace<kKindDouble>(v);
        return true;
      }
      // A large integer keeps its payload as a string value and is not converted, so encoding it
      // again yields type 7, not 5.
      case kLargeInt:
      case kString: {
        size_t n;
        if (!sizeWithin(n, 1))
          return false;
        // sizeWithin(n, 1) has already proven that n bytes remain, so this copy stays in bounds.
        out.emplace<kKindString>(reinterpret_cast<const char*>(base_ + pos_), n);
        pos_ += n;
        return true;
      }
      case kBytes: {
        size_t n;
        if (!sizeWithin(n, 1))
          return false;
        out.emplace<kKindBytes>(base_ + pos_, base_ + pos_ + n);
        pos_ += n;
        return true;
      }
      case kInt32Array:
        return array<int32_t, kKindInt32Array>(out);
      case kInt64Array:
        return array<int64_t, kKindInt64Array>(out);
      case kFloat64Array:
        return array<double, kKindFloat64Array>(out);
      case kFloat32Array:
        return array<float, kKindFloat32Array>(out);
      case kList: {
        // The top level is read with depth 0, so 64 nested containers decode and the 65th fails
        // with kTooDeep.
        if (depth >= kMaxDepth)
          return fail(DecodeError::kTooDeep);
        size_t n;
        if (!sizeWithin(n, 1))
          return false;  // every item takes at least its type byte
        auto& list = out.emplace<kKindList>();
        // The reserve is bounded by sizeWithin, so a huge declared count on short input fails
        // before anything is allocated.
        list.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          if (!readValue(list.emplace_back(), depth + 1))
            return false;
        }
        return true;
      }
      case kMap: {
        if (depth >= kMaxDepth)
          return fail(DecodeError::kTooDeep);
        size_t n;
        if (!sizeWithin(n, 2))
          return false;  // a key and a value, a byte each at least
        auto& map = out.emplace<kKindMap>();
        // Entries are appended in wire order and their keys are not compared here.
        map.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          auto& entry = map.emplace_back();
          if (!readValue(entry.first, depth + 1) || !readValue(entry.second, depth + 1)) {
            // On failure, out holds a partly filled container; every caller then returns the error
            // and drops out.
            return false;
          }
        }
        return true;
      }
      default:
        return fail(DecodeError::kUnsupportedType);
    }
  }

  // Reads a string field (type 7 only) into `out`, or skips it when `out` is null; a known type
  // of another kind is kWrongFieldType.
  bool readStringField(std::string* out) {
    uint8_t type;
    // Peeking lets a type check fail before the position moves.
    if (!peekByte(type))
      return fail(DecodeError::kOutOfData);
    if (type != kString)
      return fail(fieldTypeError(type));
    ++pos_;
    size_t n;
    if (!sizeWithin(n, 1))
      return false;
    if (out != nullptr)
      out->assign(reinterpret_cast<const char*>(base_ + pos_), n);
    pos_ += n;
    return true;
  }

  // Reads a field that is a string or null; skips it when `out` is null.
  bool readOptionalStringField(std::optional<std::string>* out) {
    uint8_t type;
    if (!peekByte(type))
      return fail(DecodeError::kOutOfData);
    if (type == kNull) {
      ++pos_;
      if (out != nullptr)
        out->reset();
      return true;
    }
    // emplace() engages the optional with an empty string before reading. If the read fails, the
    // whole decode returns an error anyway.
    return readStringField(out != nullptr ? &out->emplace() : nullptr);
  }

  bool expectEnd() { return atEnd() || fail(DecodeError::kExtraData); }

 private:
  static DecodeError fieldTypeError(uint8_t type) {
    // Example: type 3 gives kWrongFieldType, type 200 gives kUnsupportedType.
    return type > kLastType ? DecodeError::kUnsupportedType : DecodeError::kWrongFieldType;
  }

  template <class T>
  bool raw(T& v) {
    if (left() < sizeof(T))
      return fail(DecodeError::kOutOfData);
    std::memcpy(&v, base_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

  bool readSize(size_t& n) {
    uint8_t first;
    if (!readByte(first))
      return false;
    if (first < 254) {
      n = first;
    } else if (first == 254) {
      uint16_t v;
      if (!raw(v))
        return false;
      n = v;
    } else {
      uint32_t v;
      if (!raw(v))
        return false;
      n = v;
    }
    return true;
  }

  // Reads a count of items that take at least `minItemSize` bytes each, and refuses it unless
  // that many bytes are left: nothing is allocated for data that is not there.
  bool sizeWithin(size_t& n, size_t minItemSize) {
    if (!readSize(n))
      return false;
    // Dividing instead of multiplying avoids overflow. Example: with 10 bytes left and minItemSize
    // 2, n = 5 passes and n = 6 fails.
    if (n > left() / minItemSize)
      return fail(DecodeError::kOutOfData);
    return true;
  }

  bool align(size_t alignment) {
    const size_t padding = paddingFor(pos_, alignment);
    if (left() < padding)
      return fail(DecodeError::kOutOfData);
    pos_ += padding;
    return true;
  }

  template <class T, size_t kKind>
  bool array(Value& out) {
    size_t n;
    if (!readSize(n))
      return false;
    const size_t padding = paddingFor(pos_, sizeof(T));
    if (left() < padding) {
      // An empty array may end the buffer without its padding.
      if (n != 0)
        return fail(DecodeError::kOutOfData);
      pos_ = size_;
      out.emplace<kKind>();
      return true;
    }
    pos_ += padding;
    // Example: with 12 bytes left, a double array may declare at most 1 element, so a count of 2
    // fails before the vector is sized.
    if (n > left() / sizeof(T))
      return fail(DecodeError::kOutOfData);
    auto& items = out.emplace<kKind>(n);
    if (n > 0)
      std::memcpy(items.data(), base_ + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
    return true;
  }

  const uint8_t* base_;
  size_t pos_;
  size_t size_;
  // kOutOfData is also what error() reports if it is read before any read has failed.
  DecodeError error_ = DecodeError::kOutOfData;
};

}  // namespace

std::string_view describe(DecodeError error) {
  switch (error) {
    case DecodeError::kOutOfData:
      return "out of data";
    case DecodeError::kUnsupportedType:
      return "unsupported type";
    case DecodeError::kExtraData:
      return "extra data";
    case DecodeError::kWrongFieldType:
      return "wrong field type";
    case DecodeError::kTooDeep:
      return "nesting too deep";
  }
  // This is reached only for an enum value outside the listed cases.
  return "unknown decode error";
}

void StandardMessageCodec::encodeTo(std::vector<uint8_t>& out, const Value& value) {
  // Passing out.size() makes alignment count from where this value begins, so bytes already in out
  // do not shift its padding.
  appendValues(out, out.size(), {&value});
}

std::vector<uint8_t> StandardMessageCodec::encode(const Value& value) {
  std::vector<uint8_t> out;
  encodeTo(out, value);
  return out;
}

platform::Expected<Value, DecodeError> StandardMessageCodec::decode(
    std::span<const uint8_t> bytes) {
  Reader reader(bytes);
  Value value;
  // expectEnd turns trailing bytes into kExtraData, so the input must hold exactly one value.
  if (!reader.readValue(value, 0) || !reader.expectEnd()) {
    return platform::unexpected(reader.error());
  }
  return value;
}

std::vector<uint8_t> StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  // The name is written from the string itself, without copying it into a Value first.
  std::vector<uint8_t> out(measure(call.arguments, measureString(call.method.size())));
  Writer writer(out.data(), 0);
  writer.string(call.method);
  writer.write(call.arguments);
  assert(writer.position() == out.size());
  return out;
}

platform::Expected<MethodCall, DecodeError> StandardMethodCodec::decodeMethodCall(
    std::span<const uint8_t> bytes) {
  Reader reader(bytes);
  MethodCall call;
  // A method name that is null or another known type fails with kWrongFieldType.
  if (!reader.readStringField(&call.method) || !reader.readValue(call.arguments, 0) ||
      !reader.expectEnd()) {
    return platform::unexpected(reader.error());
  }
  return call;
}

std::vector<uint8_t> StandardMethodCodec::encodeSuccessEnvelope(const Value& result) {
  // Measuring starts at 1 to leave room for the leading 0 envelope byte.
  std::vector<uint8_t> out(measure(result, 1));
  Writer writer(out.data(), 0);
  writer.byte(0);
  writer.write(result);
  assert(writer.position() == out.size());
  return out;
}

std::vector<uint8_t> StandardMethodCodec::encodeErrorEnvelope(
    std::string_view code, const std::optional<std::string>& message, const Value& details) {
  // The layout is byte 1, the code string, then the message string or a lone null byte, then
  // details. Example: code "E" with no message ends at 1+3+1 = 5, and null details end it at 6.
  size_t end = 1 + measureString(code.size());
  end = message ? end + measureString(message->size()) : end + 1;
  std::vector<uint8_t> out(measure(details, end));
  Writer writer(out.data(), 0);
  writer.byte(1);
  writer.string(code);
  if (message) {
    writer.string(*message);
  } else {
    writer.byte(kNull);
  }
  writer.write(details);
  assert(writer.position() == out.size());
  return out;
}

platform::Expected<Envelope, DecodeError> StandardMethodCodec::decodeEnvelope(
    std::span<const uint8_t> bytes) {
  Reader reader(bytes);
  uint8_t kind;
  if (!reader.readByte(kind))
    return platform::unexpected(reader.error());
  // 0 marks success and 1 marks an error; any other first byte is refused as kWrongFieldType.
  if (kind == 0) {
    SuccessEnvelope success;
    if (!reader.readValue(success.result, 0) || !reader.expectEnd()) {
      return platform::unexpected(reader.error());
    }
    return Envelope(std::move(success));
  }
  if (kind != 1)
    return platform::unexpected(DecodeError::kWrongFieldType);
  ErrorEnvelope error;
  if (!reader.readStringField(&error.code) || !reader.readOptionalStringField(&error.message) ||
      !reader.readValue(error.details, 0)) {
    return platform::unexpected(reader.error());
  }
  // After details, exactly one more string-or-null value may follow, and nothing beyond it.
  if (!reader.atEnd()) {
    // The optional stack trace: string or null, checked but not kept.
    if (!reader.readOptionalStringField(nullptr) || !reader.expectEnd()) {
      return platform::unexpected(reader.error());
    }
  }
  return Envelope(std::move(error));
}

}  // namespace flutter
