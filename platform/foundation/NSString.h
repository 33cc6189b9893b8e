// Foundation's string comparison with NSNumericSearch as the only option, over the whole text and
// with no locale: runs of decimal digits compare by numeric value (of any length: never converted
// to a machine integer; "01" equals "1"), every other character compares by its value, case
// sensitive, and a text that is a proper prefix of the other orders first.
//
// Thread: pure function.
#pragma once

#include <string_view>

enum NSComparisonResult : int {
  NSOrderedAscending = -1,
  NSOrderedSame = 0,
  NSOrderedDescending = 1,
};

NSComparisonResult compareNumeric(std::string_view left, std::string_view right);
