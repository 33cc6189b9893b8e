// Guarded helper calls: what each command sends, and the one answer it gives.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "tests/channel/PluginFixture.h"

namespace {

using flutter::Value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Only names the fixture for this suite, so each test gets its own plugin, fake helpers, clock and
// queue.
class HandlersTest : public PluginFixture {};

// The fixture's dylib path, which every helper operation below is expected to carry as its first
// argument.
const std::string D = PluginFixture::kDylib;

// The cases pin the fill-ins for absent optional fields: "0" for tlsMode, empty text for each init
// device field, and "off" for ipv6Enable. Text that is present but empty is sent unchanged, as
// with tlsMode "" and ipv6Enable "". Arguments follow the selector's order, not the map's order,
// as the set_hive case with shuffled keys shows.
TEST_F(HandlersTest, EachCommandSendsItsOperationWithDylibFirstAndTheFillIns) {
  struct Case {
    const char* method;
    Value arguments;
    const char* selector;
    std::vector<std::string> sent;
  } cases[] = {
      {"on", Value(), "iosOn::completion:", {D, "0"}},
      {"on", map({{"tlsMode", ""}}), "iosOn::completion:", {D, ""}},
      {"on", map({{"tlsMode", "2"}}), "iosOn::completion:", {D, "2"}},
      {"off", map({{"x", "y"}}), "iosOff:completion:", {D}},
      {"init",
       Value(),
       "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
       {D, "", "", "", "", ""}},
      {"init",
       map({{"device_model", "M1"}, {"device_name", Value()}}),
       "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
       {D, "", "", "", "M1", ""}},
      {"init",
       map({{"app", "a"},
            {"device_name", "n"},
            {"device_brand", "b"},
            {"device_model", "m"},
            {"device_os_version", "o"}}),
       "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
       {D, "a", "n", "b", "m", "o"}},
      {"get_tunnel_version", Value(), "getTunnelVersion:completion:", {D}},
      {"set_hive",
       map({{"ip", "1.2.3.4"}, {"port", "443"}, {"hive", "h"}}),
       "setHive:ip:port:hive:ipv6Enable:completion:",
       {D, "1.2.3.4", "443", "h", "off"}},
      {"set_hive",
       map({{"ip", "1.2.3.4"}, {"port", "443"}, {"hive", "h"}, {"ipv6Enable", Value()}}),
       "setHive:ip:port:hive:ipv6Enable:completion:",
       {D, "1.2.3.4", "443", "h", "off"}},
      {"set_hive",
       map({{"hive", "h"}, {"ipv6Enable", ""}, {"port", "1"}, {"ip", "i"}}),
       "setHive:ip:port:hive:ipv6Enable:completion:",
       {D, "i", "1", "h", ""}},
      {"set_token",
       map({{"app", "a"}, {"uid", ""}, {"token", "t"}, {"device", "d"}, {"version", "v"}}),
       "setToken:app:uid:token:device:version:completion:",
       {D, "a", "", "t", "d", "v"}},
      {"set_force_routing",
       map({{"state", "any text"}}),
       "setForce:state:completion:",
       {D, "any text"}},
      {"set_rules",
       map({{"rules", "{\"r\":[1]}"}}),
       "setRule:rules:completion:",
       {D, "{\"r\":[1]}"}},
  };
  for (auto& c : cases) {
    // Before the first call no helper exists yet, so the count starts at 0. Later cases add to the
    // same helper because the remote interface is fetched once.
    const size_t before = helpers.empty() ? 0 : helper().count();
    call(c.method, c.arguments);
    ASSERT_EQ(helper().count(), before + 1) << c.method;
    EXPECT_EQ(helper().selectors().back(), c.selector);
    // arguments(before) is the operation this call just added, so earlier cases' operations are
    // never compared again.
    EXPECT_THAT(helper().arguments(before), ElementsAreArray(c.sent)) << c.method;
  }
  EXPECT_EQ(getRemoteCalls, 1);  // the remote interface is cached
  EXPECT_TRUE(replies.empty());  // nothing answers before the helper or the timeout
}

// The required fields: set_hive needs ip, port and hive, and set_token needs all five of app, uid,
// token, device and version. set_force_routing needs state, and set_rules needs rules. A null
// value counts as missing, as in the hive and rules cases.
TEST_F(HandlersTest, MissingRequiredFieldsAnswerAtOnceWithoutContactingTheHelper) {
  struct Case {
    const char* method;
    Value arguments;
  } cases[] = {
      {"set_hive", map({{"ip", "1"}, {"hive", "h"}})},
      {"set_hive", map({{"ip", "1"}, {"port", "2"}, {"hive", Value()}})},
      {"set_token", map({{"app", "a"}, {"uid", "u"}, {"token", "t"}, {"device", "d"}})},
      {"set_force_routing", Value()},
      {"set_rules", map({{"rules", Value()}})},
  };
  for (auto& c : cases) {
    replies.clear();
    call(c.method, c.arguments);
    ASSERT_EQ(replies.size(), 1u) << c.method;
    EXPECT_EQ(replies[0].reply, kEmpty);
  }
  EXPECT_EQ(getRemoteCalls, 0);  // no connection, so no installation either
  // The reply was already given, so no timeout task was queued either.
  EXPECT_EQ(queue.pendingCount(), 0u);
}

// A completion at 1000ms answers at 1000ms. The five-second timer must then stay silent, even 10s
// later.
TEST_F(HandlersTest, ACompletionBeforeTheDeadlineAnswersThenAndTheTimeoutDoesNothing) {
  call("on");
  advance(1000ms);
  helper().completePlain(0);
  runPending();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].reply, kEmpty);
  EXPECT_EQ(replies[0].at, 1000ms);
  advance(10s);
  EXPECT_EQ(replies.size(), 1u);
}

// The deadline is exactly 5000ms: after 4999ms there is still no reply, and one more millisecond
// gives the empty reply. The version arriving 1000ms later must not add a second one.
TEST_F(HandlersTest, ASilentHelperGivesOneEmptyReplyAtFiveSecondsAndALateCompletionIsDropped) {
  call("get_tunnel_version");
  advance(4999ms);
  EXPECT_TRUE(replies.empty());
  advance(1ms);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].reply, kEmpty);
  EXPECT_EQ(replies[0].at, 5000ms);
  advance(1000ms);
  helper().completeTunnelVersion(0, "2.0");
  runPending();
  EXPECT_EQ(replies.size(), 1u);
}

// How completions become replies. An access success gives the empty reply. An access failure gives
// an error whose code is the helper's first text and whose message is "Failed to lookup '<name>'"
// built from the second; nulls become empty text. Version text, even empty, becomes a success
// carrying that text, while a null version gives the empty reply.
TEST_F(HandlersTest, CompletionKindsMapTheHelpersValuesToTheAnswer) {
  struct Case {
    const char* name;
    const char* method;
    std::function<void(FakeHelper&)> complete;
    flutter::MethodReply expected;
  } cases[] = {
      {"access success", "access", [](FakeHelper& h) { h.completeAccess(1, true); }, kEmpty},
      {"access failure", "access", [](FakeHelper& h) { h.completeAccess(1, false, "E42", "tun0"); },
       flutter::ErrorEnvelope{"E42", "Failed to lookup 'tun0'", Value()}},
      {"access failure with nulls", "access",
       [](FakeHelper& h) { h.completeAccess(1, false, std::nullopt, std::nullopt); },
       flutter::ErrorEnvelope{"", "Failed to lookup ''", Value()}},
      {"version text", "get_tunnel_version",
       [](FakeHelper& h) { h.completeTunnelVersion(0, "3.1.4"); },
       flutter::SuccessEnvelope{Value("3.1.4")}},
      {"empty version text", "get_tunnel_version",
       [](FakeHelper& h) { h.completeTunnelVersion(0, ""); }, flutter::SuccessEnvelope{Value("")}},
      {"null version", "get_tunnel_version",
       [](FakeHelper& h) { h.completeTunnelVersion(0, std::nullopt); }, kEmpty},
      {"plain", "init", [](FakeHelper& h) { h.completePlain(0); }, kEmpty},
  };
  for (auto& c : cases) {
    // A fresh plugin and an emptied helper list give each case its own helper, so helper() refers
    // to the one this case's call created.
    makePlugin();
    helpers.clear();
    replies.clear();
    call(c.method);
    c.complete(helper());
    runPending();
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].reply, c.expected) << c.name;
    // Running 6s past the call shows the timer adds nothing after a completion has answered.
    advance(6s);
    EXPECT_EQ(replies.size(), 1u) << c.name;
  }
}

// Even an error arriving after the deadline is dropped; the only reply is the timeout's empty one.
TEST_F(HandlersTest, AnAccessFailureAfterTheDeadlineIsDropped) {
  call("access");
  advance(5s);
  advance(1s);
  helper().completeAccess(1, false, "E1", "n");
  runPending();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].reply, kEmpty);
}

// A connection failure answers at once, with the code "xpc_connection_error" and the error's text
// after a "Helper installation error." prefix. remote stays null after each method, so no failed
// connection is cached.
TEST_F(HandlersTest, AConnectionFailureAnswersAtOnceWithTheErrorAndNoTimeoutFollows) {
  connectFailure = XPCError::helperInstallation(
      "Unable to get a valid loading authorization reference to load Helper daemon");
  for (const char* method : {"access", "init", "get_tunnel_version", "on", "off"}) {
    replies.clear();
    call(method);
    ASSERT_EQ(replies.size(), 1u) << method;
    EXPECT_EQ(replies[0].reply,
              flutter::MethodReply(flutter::ErrorEnvelope{
                  "xpc_connection_error",
                  "Helper installation error. Unable to get a valid loading authorization "
                  "reference to load Helper daemon",
                  Value()}));
    EXPECT_EQ(plugin->remote, nullptr);
  }
  // An access whose connection failed starts no version check, so hasUpdate stays absent rather
  // than false.
  EXPECT_FALSE(plugin->hasUpdate.has_value());  // access started no check
  advance(10s);
  EXPECT_EQ(replies.size(), 1u);
  // The next command tries again.
  connectFailure.reset();
  call("off");
  EXPECT_EQ(helper().count(), 1u);
}

// Each call has its own timer. Completing the second operation (index 1) answers at 0ms, and the
// first is answered by its timeout at 5000ms, so the replies come in time order.
TEST_F(HandlersTest, TwoCallsSendTwoOperationsAndGetTwoAnswers) {
  call("on");
  call("on");
  EXPECT_EQ(helper().count(), 2u);
  helper().completePlain(1);
  runPending();
  advance(5s);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].at, 0ms);
  EXPECT_EQ(replies[1].at, 5000ms);
}

// Over 300 rounds, the access completion is invoked on a second thread while the main queue runs
// the timeout. Whichever of the two wins, exactly one reply must appear.
TEST_F(HandlersTest, ACompletionRacingTheTimeoutOnAnotherThreadGivesExactlyOneAnswer) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    helpers.clear();
    makePlugin();
    replies.clear();
    call("access");
    // Operation 1 is the access itself, since the first access of a run sends the version query as
    // operation 0.
    AccessCompletion completion = helper().take<AccessCompletion>(1);
    // The clock moves without running tasks, so the timeout is due but not yet run when the thread
    // is released.
    clock.advance(replyTimeout);
    std::atomic<bool> go{false};
    std::thread delivery([&] {
      // A busy wait with no sleep, so the delivery starts as close as possible to the main queue's
      // run.
      while (!go.load()) {
      }
      completion(false, "E", "n");
    });
    go = true;
    queue.runDueTasks();  // the timeout, on the main queue
    delivery.join();
    queue.runDueTasks();  // an answer the completion posted, if it won
    ASSERT_EQ(replies.size(), 1u) << "round " << round;
    // Drains what is left, including the version check's timer, so nothing from this round leaks
    // into the next plugin.
    queue.runDueTasks();
    clock.advance(10s);
    queue.runDueTasks();  // the version check's timer
  }
}

}  // namespace
