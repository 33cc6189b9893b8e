/*
 * Compares two texts, taking decimal digit runs by numeric value. Leading zeros are stripped from
 * each run; runs are then ordered by remaining length and, at equal length, by their digits as
 * text, so no run is converted to an integer.
 */
#include "platform/foundation/NSString.h"

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

NSComparisonResult order(auto a, auto b) {
  if (a < b)
    return NSOrderedAscending;
  if (a > b)
    return NSOrderedDescending;
  return NSOrderedSame;
}

}  // namespace

NSComparisonResult compareNumeric(std::string_view left, std::string_view right) {
  size_t i = 0;
  size_t j = 0;
  while (i < left.size() && j < right.size()) {
    if (isDigit(left[i]) && isDigit(right[j])) {
      size_t leftEnd = i;
      while (leftEnd < left.size() && isDigit(left[leftEnd]))
        ++leftEnd;
      size_t rightEnd = j;
      while (rightEnd < right.size() && isDigit(right[rightEnd]))
        ++rightEnd;
      // Leading zeros carry no value.
      size_t a = i;
      // The loop keeps at least one digit, so "000" reduces to "0".
      while (a + 1 < leftEnd && left[a] == '0')
        ++a;
      size_t b = j;
      while (b + 1 < rightEnd && right[b] == '0')
        ++b;
      // file9 against file10: the runs 9 and 10 have lengths 1 and 2, so the result is ascending.
      if (const auto byLength = order(leftEnd - a, rightEnd - b); byLength != NSOrderedSame) {
        return byLength;
      }
      if (const auto byDigits = order(left.substr(a, leftEnd - a), right.substr(b, rightEnd - b));
          byDigits != NSOrderedSame) {
        return byDigits;
      }
      i = leftEnd;
      j = rightEnd;
      continue;
    }
    const auto byChar =
        order(static_cast<unsigned char>(left[i]), static_cast<unsigned char>(right[j]));
    if (byChar != NSOrderedSame)
      return byChar;
    ++i;
    ++j;
  }
  return order(left.size() - i == 0 ? 0 : 1, right.size() - j == 0 ? 0 : 1);
}
