// The helper identity and the helper errors.
#include <gtest/gtest.h>

#include "helper/FRWXPC.h"

namespace {

// Wraps a C string as a string-typed property-list value, the type the identity reader accepts for
// both fields.
PlistValue text(const char* value) {
  return PlistValue{std::string(value)};
}

// The prefix keeps its trailing space even when the detail is empty, and the unknown error gives
// the same text through both localizedDescription() and what().
TEST(XPCError, DescriptionsCarryTheirPrefixes) {
  EXPECT_EQ(XPCError::helperInstallation("").localizedDescription(), "Helper installation error. ");
  EXPECT_EQ(XPCError::helperInstallation("x").localizedDescription(),
            "Helper installation error. x");
  EXPECT_EQ(XPCError::helperConnection("Unknown error").localizedDescription(),
            "Helper connection error. Unknown error");
  EXPECT_EQ(XPCError::unknown().localizedDescription(), "Unknown error");
  EXPECT_STREQ(XPCError::unknown().what(), "Unknown error");
}

TEST(FRWXPC, ReadsEachFieldOnItsOwnAndFallsBackToTheEmptyText) {
  // A null dictionary gives the empty text for both fields.
  EXPECT_EQ(FRWXPC(nullptr).ver(), "");
  EXPECT_EQ(FRWXPC(nullptr).bld(), "");

  PlistDictionary none;
  EXPECT_EQ(FRWXPC(&none).ver(), "");

  PlistDictionary both{{"HelperCFBundleShortVersionString", text(" 1.2 ")},
                       {"HelperCFBundleVersion", text("120")}};
  EXPECT_EQ(FRWXPC(&both).ver(), " 1.2 ");  // taken as it stands
  EXPECT_EQ(FRWXPC(&both).bld(), "120");

  // A number where a string is expected empties only that field, while the other field is still
  // read from the same dictionary.
  PlistDictionary numberVersion{{"HelperCFBundleShortVersionString", PlistValue{int64_t{12}}},
                                {"HelperCFBundleVersion", text("7")}};
  EXPECT_EQ(FRWXPC(&numberVersion).ver(), "");
  EXPECT_EQ(FRWXPC(&numberVersion).bld(), "7");
}

}  // namespace
