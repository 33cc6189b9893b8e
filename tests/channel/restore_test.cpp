// Replaying the stored settings to a helper instance.
#include <gmock/gmock.h>

#include "tests/channel/PluginFixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Stores the eight settings the replay requires: the five token fields and the hive address.
// target is a helper separate from the fixture's, so only operations sent by restoreTunnel are
// counted.
class RestoreTest : public PluginFixture {
 protected:
  void SetUp() override {
    plugin->app = "a";
    plugin->uid = "u";
    plugin->token = "t";
    plugin->device = "d";
    plugin->version = "v";
    plugin->ip = "1.2.3.4";
    plugin->port = "443";
    plugin->hive = "h";
  }
  std::shared_ptr<FakeHelper> target = std::make_shared<FakeHelper>();
};

const std::string D = PluginFixture::kDylib;

// The order is init, token, hive, force, rules and on. An empty state is sent as it is, not
// replaced by a fill-in.
TEST_F(RestoreTest, ReplaysSixOperationsInOrderWithTheStoredValues) {
  plugin->deviceApp = "da";
  plugin->deviceName = "dn";
  plugin->deviceBrand = "db";
  plugin->deviceModel = "dm";
  plugin->deviceOsVersion = "do";
  plugin->ipv6Enable = "on";
  plugin->state = "";
  plugin->rules = "r";
  plugin->tlsMode = "1";
  plugin->restoreTunnel(true, target);
  ASSERT_EQ(target->count(), 6u);
  const std::vector<std::vector<std::string>> expected = {
      {D, "da", "dn", "db", "dm", "do"},
      {D, "a", "u", "t", "d", "v"},
      {D, "1.2.3.4", "443", "h", "on"},
      {D, ""},
      {D, "r"},
      {D, "1"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_THAT(target->arguments(i), ElementsAreArray(expected[i])) << i;
  }
  // Index 4 is the only operation whose presence depends on a setting, namely rules.
  EXPECT_EQ(target->selectors()[4], "setRule:rules:completion:");
}

// With the optional settings absent, the device fields become empty text, ipv6Enable "off", state
// "on" and tlsMode "0". Absent rules drop setRule entirely, leaving five operations.
TEST_F(RestoreTest, AbsentOptionalSettingsTakeTheirFillInsAndAbsentRulesAreLeftOut) {
  plugin->restoreTunnel(true, target);
  EXPECT_THAT(target->selectors(),
              ElementsAre("tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:"
                          "deviceOsVersion:completion:",
                          "setToken:app:uid:token:device:version:completion:",
                          "setHive:ip:port:hive:ipv6Enable:completion:",
                          "setForce:state:completion:", "iosOn::completion:"));
  EXPECT_THAT(target->arguments(0), ElementsAre(D, "", "", "", "", ""));
  EXPECT_THAT(target->arguments(2), ElementsAre(D, "1.2.3.4", "443", "h", "off"));
  EXPECT_THAT(target->arguments(3), ElementsAre(D, "on"));
  EXPECT_THAT(target->arguments(4), ElementsAre(D, "0"));
}

// A false first argument sends nothing. Then each required setting is removed in turn, and
// restoreTunnel must still send nothing.
TEST_F(RestoreTest, NothingIsSentOnFailureOrWithARequiredSettingAbsent) {
  plugin->restoreTunnel(false, target);
  EXPECT_EQ(target->count(), 0u);
  for (OptionalText* field : {&plugin->app, &plugin->uid, &plugin->token, &plugin->device,
                              &plugin->version, &plugin->ip, &plugin->port, &plugin->hive}) {
    // The saved value is put back after each try, so exactly one setting is missing at a time.
    const OptionalText saved = *field;
    field->reset();
    plugin->restoreTunnel(true, target);
    *field = saved;
  }
  EXPECT_EQ(target->count(), 0u);
}

// A failed access adds only itself, giving a count of 1. A successful one adds the access and five
// operations (rules are absent), bringing the total to 7.
TEST_F(RestoreTest, AccessAndRestoreReplaysOnlyAfterASuccessfulAccess) {
  plugin->accessAndRestore(target);
  target->completeAccess(0, false, "E", "n");
  runPending();
  EXPECT_EQ(target->count(), 1u);
  plugin->accessAndRestore(target);
  target->completeAccess(1, true);
  runPending();
  EXPECT_EQ(target->count(), 7u);  // the failed access, then access and five operations
}

}  // namespace
