/*
 * Converts between spaced hex text and byte vectors for codec test inputs and failure messages,
 * and supplies the GoogleTest printers for Value and DecodeError. hex and toHex are near inverses,
 * except that toHex shows at most 64 bytes. PrintTo tries each alternative a Value can hold in
 * turn and recurses into lists and maps; a value of none of these kinds prints nothing.
 */
#include "tests/codec/TestValues.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace codec_test {

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  // high holds the first digit of a byte until its partner arrives, and -1 while no digit is
  // pending. Because spaces are skipped even between the two digits, "0 A" still gives 0x0A.
  int high = -1;
  for (char c : text) {
    if (c == ' ')
      continue;
    // ctype functions need a non-negative argument, so a char above 127 is cast to unsigned char
    // first.
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw std::invalid_argument("not a hex digit");
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      // For the pair 'a' and 'f' this gives 10 * 16 + 15 = 175.
      out.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  // A lone trailing digit, as in "123", is rejected rather than dropped.
  if (high >= 0)
    throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buffer[4];
  // Only the first 64 bytes are printed. buffer fits a space, two digits and the terminator.
  for (size_t i = 0; i < bytes.size() && i < 64; ++i) {
    std::snprintf(buffer, sizeof(buffer), i == 0 ? "%02x" : " %02x", bytes[i]);
    out += buffer;
  }
  // The total size is added only when the output was cut short.
  if (bytes.size() > 64)
    out += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace codec_test

namespace flutter {
namespace {

template <class T>
void printArray(const char* name, const std::vector<T>& items, std::ostream* os) {
  *os << name << "[";
  // Only the first 16 elements are printed. Unary + promotes uint8_t, so bytes print as numbers
  // rather than characters.
  for (size_t i = 0; i < items.size() && i < 16; ++i)
    *os << (i ? ", " : "") << +items[i];
  if (items.size() > 16)
    *os << ", ... (" << items.size() << ")";
  *os << "]";
}

}  // namespace

void PrintTo(const Value& value, std::ostream* os) {
  if (value.isNull()) {
    *os << "null";
  } else if (auto* b = value.getIf<bool>()) {
    *os << (*b ? "true" : "false");
  } else if (auto* i = value.getIf<int64_t>()) {
    *os << *i;
  } else if (auto* d = value.getIf<double>()) {
    *os << *d << "d";
  } else if (auto* s = value.getIf<std::string>()) {
    // A string over 64 characters is shown by its length alone.
    if (s->size() > 64)
      *os << "string(" << s->size() << ")";
    else
      *os << '"' << *s << '"';
  } else if (auto* u8 = value.getIf<std::vector<uint8_t>>()) {
    printArray("bytes", *u8, os);
  } else if (auto* i32 = value.getIf<std::vector<int32_t>>()) {
    printArray("int32", *i32, os);
  } else if (auto* i64 = value.getIf<std::vector<int64_t>>()) {
    printArray("int64", *i64, os);
  } else if (auto* f64 = value.getIf<std::vector<double>>()) {
    printArray("float64", *f64, os);
  } else if (auto* f32 = value.getIf<std::vector<float>>()) {
    printArray("float32", *f32, os);
  } else if (auto* list = value.getIf<ValueList>()) {
    *os << "[";
    for (size_t k = 0; k < list->size(); ++k) {
      *os << (k ? ", " : "");
      PrintTo((*list)[k], os);
    }
    *os << "]";
  } else if (auto* map = value.getIf<ValueMap>()) {
    *os << "{";
    for (size_t k = 0; k < map->size(); ++k) {
      *os << (k ? ", " : "");
      // A map is printed in its stored pair order, with each key and value printed recursively.
      PrintTo((*map)[k].first, os);
      *os << ": ";
      PrintTo((*map)[k].second, os);
    }
    *os << "}";
  }
}

void PrintTo(DecodeError error, std::ostream* os) {
  *os << describe(error);
}

}  // namespace flutter
