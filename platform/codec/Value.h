// The UI runtime's value model: what the standard message codec carries on both sockets.
//
// Kinds: null, bool, integer (one 64-bit kind; the codec writes 32-bit form when it fits),
// float64, UTF-8 string, byte/int32/int64/float32/float64 arrays, list, map. Map entries keep the
// sender's order (a vector of pairs, not a sorted map), and keys may be any value.
//
// Thread: a plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace flutter {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::vector<std::pair<Value, Value>>;

using ValueStorage = std::variant<std::monostate,        // null
                                  bool,                  // true, false
                                  int64_t,               // 32- or 64-bit integer
                                  double,                // float64
                                  std::string,           // UTF-8 string (and legacy large ints)
                                  std::vector<uint8_t>,  // byte array
                                  std::vector<int32_t>,  // int32 array
                                  std::vector<int64_t>,  // int64 array
                                  std::vector<double>,   // float64 array
                                  ValueList,             // list
                                  ValueMap,              // map
                                  std::vector<float>>;   // float32 array

class Value : public ValueStorage {
 public:
  using ValueStorage::ValueStorage;
  using ValueStorage::operator=;

  Value() = default;
  // String literals would otherwise pick the bool alternative.
  Value(const char* text) : ValueStorage(std::string(text)) {}     // NOLINT
  Value(int value) : ValueStorage(static_cast<int64_t>(value)) {}  // NOLINT

  bool isNull() const { return std::holds_alternative<std::monostate>(*this); }

  template <class T>
  const T* getIf() const {
    return std::get_if<T>(static_cast<const ValueStorage*>(this));
  }
  template <class T>
  T* getIf() {
    return std::get_if<T>(static_cast<ValueStorage*>(this));
  }

  const ValueStorage& storage() const { return *this; }

  friend bool operator==(const Value& a, const Value& b) {
    return static_cast<const ValueStorage&>(a) == static_cast<const ValueStorage&>(b);
  }
};

}  // namespace flutter
