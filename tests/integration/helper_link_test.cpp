// The plugin against the real stand-in helper daemon: launched by socket activation from a
// sandbox root, reached through the privileged connection, and brought back after it is killed.
#include <gmock/gmock.h>

#include "channel/VPNPlugin.h"
#include "tests/integration/HelperSandbox.h"

namespace {

using namespace std::chrono_literals;

// As a member, the sandbox is built before SetUp, so FERROWAN_SYSTEM_ROOT already points at its
// fresh root when the plugin is created.
class HelperLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin = VPNPlugin::create(FRWXPC("1.0.0", "100"), "/test/Frameworks/core.dylib",
                               VPNPlugin::systemHelpers());
  }
  // The pump below never ends early: its predicate never holds, so the queue runs the full 50 ms.
  void TearDown() override {
    // Let every pending timeout answer, then drop the connection (and its handlers' references).
    pumpMainQueueUntil([] { return false; }, 50ms);
    plugin->remote.reset();
    plugin.reset();
  }

  // Replies are kept in arrival order. Some commands answer inside handleMethodCall itself; others
  // answer only once the main queue is pumped.
  void call(const std::string& method, flutter::Value arguments = {}) {
    plugin->handleMethodCall(flutter::MethodCall{method, std::move(arguments)},
                             flutter::MethodResult([this](flutter::MethodReply reply) {
                               replies.push_back(std::move(reply));
                             }));
  }
  static flutter::Value map(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    flutter::ValueMap out;
    for (const auto& [k, v] : pairs)
      out.emplace_back(flutter::Value(k), flutter::Value(v));
    return flutter::Value(std::move(out));
  }
  // Counts are cumulative: waiting for a second reply means awaitReplies(2).
  bool awaitReplies(size_t count) {
    return pumpMainQueueUntil([&] { return replies.size() >= count; });
  }
  // Counts span every helper instance that wrote to the log, so a relaunch shows as the count
  // rising.
  bool awaitLog(const std::string& needle, size_t count = 1) {
    return pumpMainQueueUntil([&] { return sandbox.countInLog(needle) >= count; });
  }
  // The token value is a canary that must never reach the helper's log. All three replies are
  // awaited.
  void storeSettingsAndSwitchOn() {
    call("set_token", map({{"app", "a"},
                           {"uid", "u"},
                           {"token", "canary-7f3a"},
                           {"device", "d"},
                           {"version", "v"}}));
    call("set_hive", map({{"ip", "10.1.2.3"}, {"port", "443"}, {"hive", "h"}}));
    call("on", map({{"tlsMode", "1"}}));
    ASSERT_TRUE(awaitReplies(3));
  }

  HelperSandbox sandbox;
  std::shared_ptr<VPNPlugin> plugin;
  std::vector<flutter::MethodReply> replies;
};

const flutter::MethodReply kEmpty = flutter::SuccessEnvelope{};

// The extra arguments make the helper report 4.5.6; both commands reach the one launched instance.
TEST_F(HelperLinkTest, AnInstalledHelperIsLaunchedOnDemandAndAnswersThroughTheProxy) {
  sandbox.install({"--set", "tunnel_version=4.5.6"});
  call("get_tunnel_version");
  ASSERT_TRUE(awaitReplies(1));
  EXPECT_EQ(replies[0], flutter::MethodReply(flutter::SuccessEnvelope{flutter::Value("4.5.6")}));
  call("access");
  ASSERT_TRUE(awaitReplies(2));
  EXPECT_EQ(replies[1], kEmpty);
  EXPECT_EQ(sandbox.startedPids().size(), 1u);
  EXPECT_EQ(plugin->hasUpdate, std::optional<bool>(false));  // reported build == carried build
}

TEST_F(HelperLinkTest, AHelperKilledWhileTheTunnelIsOnGetsAccessAndTheReplayWhenRelaunched) {
  sandbox.install();
  storeSettingsAndSwitchOn();
  ASSERT_EQ(sandbox.startedPids().size(), 1u);
  ::kill(sandbox.startedPids()[0], SIGKILL);
  // A second switch-on completion can only come from a relaunched helper replaying the stored
  // state.
  ASSERT_TRUE(awaitLog("iosOn::completion:", 2)) << sandbox.log();
  const std::string log = sandbox.log();
  // From the last start line on, the log holds only what the relaunched instance wrote.
  const std::string second = log.substr(log.rfind("started"));
  for (const char* op : {"access:completion:", "tunnelInit:", "setToken:", "setHive:", "setForce:",
                         "iosOn::completion:"}) {
    EXPECT_NE(second.find(op), std::string::npos) << op << "\n" << log;
  }
  // The replay carries no rule here.
  EXPECT_EQ(second.find("setRule:"), std::string::npos);
  EXPECT_EQ(log.find("canary-7f3a"), std::string::npos);
}

// With the tunnel off, a killed helper is not relaunched: after half a second of pumping, the log
// still shows one start.
TEST_F(HelperLinkTest, AHelperKilledWhileTheTunnelIsOffIsLeftAlone) {
  sandbox.install();
  call("off");
  ASSERT_TRUE(awaitReplies(1));
  ::kill(sandbox.startedPids()[0], SIGKILL);
  pumpMainQueueUntil([] { return false; }, 500ms);
  EXPECT_EQ(sandbox.startedPids().size(), 1u);
}

TEST_F(HelperLinkTest, AnUnreachableHelperIsReportedAndTheNextCommandConnectsAnew) {
  // The executable is installed but no launchd job exists, so no connection can be made.
  sandbox.install({}, /*withJob=*/false);
  ::testing::internal::CaptureStdout();
  call("off");
  // The proxy fails through its error handler; the UI hears the empty reply at the deadline.
  ASSERT_TRUE(pumpMainQueueUntil([&] { return replies.size() == 1 && !plugin->remote; }, 7s));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Unable to connect to Helper although it is installed\n");
  EXPECT_EQ(replies[0], kEmpty);
  // With the job back, the next command reaches a helper.
  sandbox.install();
  call("access");
  ASSERT_TRUE(awaitReplies(2));
  EXPECT_EQ(replies[1], kEmpty);
  // Exactly one helper instance handled the access.
  EXPECT_EQ(sandbox.countInLog("access:completion:"), 1u);
}

// Nothing is installed and authorization is refused. The reply comes synchronously, so no pumping
// precedes the size check, and the variable is cleared at once so later tests are unaffected.
TEST_F(HelperLinkTest, AMissingHelperThatCannotBeInstalledGivesTheInstallationError) {
  ::setenv("FERROWAN_AUTHORIZATION", "deny", 1);
  call("on");
  ::unsetenv("FERROWAN_AUTHORIZATION");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], flutter::MethodReply(flutter::ErrorEnvelope{
                            "xpc_connection_error",
                            "Helper installation error. Unable to get a valid loading "
                            "authorization reference to load Helper daemon",
                            flutter::Value()}));
  // No connection is left behind.
  EXPECT_EQ(plugin->remote, nullptr);
}

}  // namespace
