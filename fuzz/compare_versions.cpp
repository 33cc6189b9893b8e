// Fuzzes the helper version comparison. The input is up to three builds separated by newlines.
// For any texts, every build equals itself and swapping the builds reverses the result. For builds
// of digits and dots (what helpers report), "not after" is also transitive across the three.
// Texts with characters that sort below '.' or '0' are not: the shorter build is padded with
// ".0" before the texts are compared, so "" < "-" while "" > "." and "." > "-".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/HelperVersionCheck.h"

namespace {

int compare(std::string_view a, std::string_view b) {
  const int result = static_cast<int>(compareVersions(a, b));
  if (result < -1 || result > 1)
    std::abort();
  return result;
}

std::string_view take(std::string_view& rest) {
  const size_t end = rest.find('\n');
  const std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

bool numeric(std::string_view build) {
  return build.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view a = take(rest);
  const std::string_view b = take(rest);
  const std::string_view c = take(rest);
  if (compare(a, a) != 0 || compare(b, b) != 0)
    std::abort();
  const int ab = compare(a, b);
  const int bc = compare(b, c);
  if (ab != -compare(b, a) || bc != -compare(c, b))
    std::abort();
  if (!numeric(a) || !numeric(b) || !numeric(c))
    return 0;
  const int ac = compare(a, c);
  if (ab <= 0 && bc <= 0 && ac > 0)
    std::abort();
  if (ab >= 0 && bc >= 0 && ac < 0)
    std::abort();
  return 0;
}
