// Helpers shared by the codec tests: hex byte strings and readable printing of values.
//
// Thread: test code, single-threaded.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "platform/codec/StandardCodec.h"
#include "platform/codec/Value.h"

namespace codec_test {

// "03 78 56 34 12" -> bytes; spaces are ignored.
std::vector<uint8_t> hex(std::string_view text);
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b);
std::string toHex(const std::vector<uint8_t>& bytes);

}  // namespace codec_test

namespace flutter {
// Found by GoogleTest through argument-dependent lookup.
void PrintTo(const Value& value, std::ostream* os);
void PrintTo(DecodeError error, std::ostream* os);
}  // namespace flutter
