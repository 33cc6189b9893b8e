// The first "access" of a run: the version check, its verdict, and the move to a replaced helper.
#include <gmock/gmock.h>

#include "helper/HelperVersionCheck.h"
#include "tests/channel/PluginFixture.h"

namespace {

using ::testing::ElementsAre;

// Selectors the fake helpers record; the tests compare sequences of them to check the order of
// operations.
const char kGetVersion[] = "getVersionWithCompletion:";
const char kAccess[] = "access:completion:";
const char kExit[] = "exitHelper";
const char kInit[] =
    "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:";
const char kToken[] = "setToken:app:uid:token:device:version:completion:";
const char kHive[] = "setHive:ip:port:hive:ipv6Enable:completion:";
const char kForce[] = "setForce:state:completion:";
const char kOn[] = "iosOn::completion:";

class UpdateTest : public PluginFixture {
 protected:
  // Sets every required token and hive setting through the channel, so a replay after replacement
  // has all it needs.
  void storeSettings() {
    call("set_token",
         map({{"app", "a"}, {"uid", "u"}, {"token", "t"}, {"device", "d"}, {"version", "v"}}));
    call("set_hive", map({{"ip", "1.2.3.4"}, {"port", "443"}, {"hive", "h"}}));
  }
  // "access" answered by a helper reporting `build`; the version reply comes first.
  void accessWithInstalledBuild(const std::string& build) {
    // The version query is the first operation this access sends, so its index is the helper's
    // count before the call.
    const size_t query = helpers.empty() ? 0 : helper().count();
    call("access");
    helper().completeVersion(query, "1.0", build);
    runPending();
  }
};

// hasUpdate is false while the check is in flight, and stays false once build "100" is reported.
// The second access sends no further query and triggers no installation.
TEST_F(UpdateTest, ACurrentHelperIsCheckedOnceAndTheQueryPrecedesAccess) {
  call("access");
  EXPECT_EQ(plugin->hasUpdate, false);  // a check is under way
  EXPECT_THAT(helper().selectors(), ElementsAre(kGetVersion, kAccess));
  helper().completeVersion(0, "1.0", "100");
  runPending();
  EXPECT_EQ(plugin->hasUpdate, false);
  call("access");
  EXPECT_THAT(helper().selectors(), ElementsAre(kGetVersion, kAccess, kAccess));
  EXPECT_EQ(installs, 0);
}

// When the timer expires without a reply, hasUpdate goes back to absent, and the next access
// queries again.
TEST_F(UpdateTest, NoVersionReplyWithinFiveSecondsLeavesTheNextAccessToCheckAgain) {
  call("access");
  advance(5s);
  EXPECT_FALSE(plugin->hasUpdate.has_value());
  call("access");
  EXPECT_THAT(helper().selectors(), ElementsAre(kGetVersion, kAccess, kGetVersion, kAccess));
}

// A late reply is still acted on: build "99" leads to one installation and hasUpdate true,
// although the timer had already cleared it.
TEST_F(UpdateTest, AReplyAfterTheTimerIsStillHandledInFull) {
  call("access");
  advance(5s);
  EXPECT_FALSE(plugin->hasUpdate.has_value());
  advance(1s);
  helper().completeVersion(0, "1.0", "99");  // older: replaced
  runPending();
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(plugin->hasUpdate, true);
}

// An older build with the tunnel off: the old helper is told to exit, remote is dropped, and 2s
// later there has still been only one connection. The next command makes the second connection, to
// helper(1), and receives no replayed settings.
TEST_F(UpdateTest, ReplacedWhileTheTunnelIsOffTellsTheOldHelperToExitAndReconnectsNothing) {
  accessWithInstalledBuild("99");
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(plugin->hasUpdate, true);
  EXPECT_EQ(helper().selectors().back(), kExit);
  EXPECT_EQ(plugin->remote, nullptr);
  advance(2s);
  EXPECT_EQ(getRemoteCalls, 1);
  // The next command connects to the new instance; nothing is replayed.
  call("off");
  EXPECT_EQ(getRemoteCalls, 2);
  EXPECT_THAT(helper(1).selectors(), ElementsAre("iosOff:completion:"));
}

// With the tunnel on, the reconnect fires at exactly 2000ms: a second helper receives access, and
// after its success the stored settings follow in replay order, ending with tlsMode "1". remote
// then points at the new helper.
TEST_F(UpdateTest, ReplacedWhileTheTunnelIsOnReplaysTheSettingsToTheNewHelperAfterTwoSeconds) {
  storeSettings();
  call("on", map({{"tlsMode", "1"}}));
  accessWithInstalledBuild("99");
  advance(1999ms);
  EXPECT_EQ(helpers.size(), 1u);
  advance(1ms);
  ASSERT_EQ(helpers.size(), 2u);
  EXPECT_THAT(helper(1).selectors(), ElementsAre(kAccess));
  helper(1).completeAccess(0, true);
  runPending();
  EXPECT_THAT(helper(1).selectors(), ElementsAre(kAccess, kInit, kToken, kHive, kForce, kOn));
  EXPECT_THAT(helper(1).arguments(5), ElementsAre(PluginFixture::kDylib, "1"));
  EXPECT_EQ(plugin->remote, helpers[1]);
}

TEST_F(UpdateTest, ReplayNeedsTheRequiredSettings) {
  storeSettings();
  // By the assign-all rule, this call leaves token absent, so the replay after the new access is
  // skipped.
  call("set_token", map({{"app", "a"}}));  // token now absent
  call("on");
  accessWithInstalledBuild("99");
  advance(2s);
  helper(1).completeAccess(0, true);
  runPending();
  EXPECT_THAT(helper(1).selectors(), ElementsAre(kAccess));
}

// A command during the delay makes the second connection. The reconnect at 2s reuses it, so access
// follows the force operation on the same helper, with no third connection.
TEST_F(UpdateTest, ACommandDuringTheDelayCreatesTheConnectionThatTheReconnectReuses) {
  storeSettings();
  call("on");
  accessWithInstalledBuild("99");
  advance(1s);
  call("set_force_routing", map({{"state", "off"}}));
  EXPECT_EQ(getRemoteCalls, 2);
  advance(1s);
  EXPECT_EQ(getRemoteCalls, 2);
  EXPECT_THAT(helper(1).selectors(), ElementsAre(kForce, kAccess));
}

// "off" during the delay clears vpnOn, so the reconnect at 2s sends nothing, and only iosOff
// reaches the new helper.
TEST_F(UpdateTest, OffDuringTheDelayStopsTheReconnect) {
  call("on");
  accessWithInstalledBuild("99");
  advance(1s);
  call("off");
  advance(1s);
  EXPECT_THAT(helper(1).selectors(), ElementsAre("iosOff:completion:"));
}

// Called directly with no remote: the verdict is still recorded, but no exit is sent and no
// connection is made within 3s.
TEST_F(UpdateTest, ReplacedWhileRemoteIsAbsentSendsNoExitAndSchedulesNoReconnect) {
  plugin->vpnOn = true;
  plugin->finishUpdate(UpdateOutcome::replaced);
  EXPECT_EQ(plugin->hasUpdate, true);
  advance(3s);
  EXPECT_EQ(getRemoteCalls, 0);
}

// The failure text is printed, hasUpdate goes back to absent so a later access can check again,
// and the old helper stays in use.
TEST_F(UpdateTest, ARefusedInstallationIsPrintedAndLeavesNoVerdict) {
  installFailure = XPCError::helperInstallation(
      "Unable to get a valid loading authorization reference to load Helper daemon");
  ::testing::internal::CaptureStdout();
  accessWithInstalledBuild("99");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Helper installation error. Unable to get a valid loading authorization reference to "
            "load Helper daemon\n");
  EXPECT_FALSE(plugin->hasUpdate.has_value());
  EXPECT_EQ(plugin->remote, helpers[0]);  // the old helper stays in use
}

// The reconnect failure is printed with a "New XPC connection after update error." prefix before
// the error's own text. remote stays null, so nothing is replayed.
TEST_F(UpdateTest, AFailedReconnectIsPrintedAndNothingIsReplayed) {
  call("on");
  accessWithInstalledBuild("99");
  connectFailure = XPCError::helperConnection("Unknown error");
  ::testing::internal::CaptureStdout();
  advance(2s);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "New XPC connection after update error. Helper connection error. Unknown error\n");
  EXPECT_EQ(plugin->remote, nullptr);
}

TEST_F(UpdateTest, TheVersionCheckWithoutARemoteReportsHelperNotInitialized) {
  plugin->hasUpdate = false;
  int outcomes = 0;
  ::testing::internal::CaptureStdout();
  // Without a remote the check prints a line and resets hasUpdate from false to absent. Its
  // outcome callback is never called, even 10s later.
  plugin->xpcService.checkHelperVersion(nullptr, *plugin, [&](UpdateOutcome) { ++outcomes; });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Helper not initialized\n");
  EXPECT_FALSE(plugin->hasUpdate.has_value());
  advance(10s);
  EXPECT_EQ(outcomes, 0);
}

TEST_F(UpdateTest, ANewerOrEqualInstalledHelperIsNeverReplaced) {
  // By compareVersions, "100.0" and "0100" equal "100", and "101" is newer; "100" itself is the
  // build the first test treats as current.
  for (const char* build : {"100", "101", "100.0", "0100"}) {
    makePlugin();
    helpers.clear();
    accessWithInstalledBuild(build);
    EXPECT_EQ(plugin->hasUpdate, false) << build;
  }
  EXPECT_EQ(installs, 0);
}

// Builds are split on dots, and numeric runs compare by value at any length, ignoring leading
// zeros. A missing trailing component counts as "0", while an empty one orders before "0". Other
// characters compare by character value.
TEST(CompareVersions, OrdersBuildsComponentByComponentWithNumericRuns) {
  struct Case {
    const char* installed;
    const char* carried;
    NSComparisonResult expected;
  } cases[] = {
      {"1.2.3", "1.2.10", NSOrderedAscending},
      {"1.2", "1.2.0", NSOrderedSame},
      {"1.2.3", "1.2", NSOrderedDescending},
      {"1.10", "1.9", NSOrderedDescending},
      {"9", "10", NSOrderedAscending},
      {"", "1", NSOrderedAscending},
      {"1", "", NSOrderedDescending},
      {"", "", NSOrderedSame},
      {"01", "1", NSOrderedSame},
      {"1..2", "1.0.2", NSOrderedAscending},  // the empty component orders before "0"
      {"1.2a", "1.2b", NSOrderedAscending},
      {"1.2B", "1.2a", NSOrderedAscending},  // case sensitive, by character value
      {"1.2", "1.2a", NSOrderedAscending},   // a proper prefix first
      {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567891",
       NSOrderedAscending},
      {"99999999999999999999999999999999999999999", "1234567890123456789012345678901234567891",
       NSOrderedDescending},
      {"2.0", "10", NSOrderedAscending},  // "10" is compared as "10.0"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.installed, c.carried), c.expected)
        << c.installed << " vs " << c.carried;
    // Swapping the arguments must negate the result, since NSOrderedAscending and
    // NSOrderedDescending are -1 and 1.
    EXPECT_EQ(compareVersions(c.carried, c.installed), -c.expected)
        << c.carried << " vs " << c.installed;
  }
}

}  // namespace
