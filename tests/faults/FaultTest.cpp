// Faults and load across real processes: the plugin, on the real main queue pumped by the test,
// against the stand-in helper daemon launched on demand in a sandbox root. A helper killed with
// calls pending, a helper that stops reading, a helper that crashes on every launch, ten thousand
// calls in flight, and a thousand UI connections that come and go with calls in flight: every call
// is answered exactly once, the main queue keeps answering, and the process's descriptors and
// threads come back to their count once the connections go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/VPNPlugin.h"
#include "platform/launchd/Launchd.h"
#include "tests/bridge/BridgeTestSupport.h"
#include "tests/integration/HelperSandbox.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FERROWAN_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FERROWAN_SANITIZED_BUILD 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const flutter::MethodReply kEmpty = flutter::SuccessEnvelope{};
// Generous bounds for the waits: sanitizer builds run several times slower than the plain one.
constexpr auto kLongWait = 60s;

size_t entriesOf(const char* folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
    ++count;
  return count;
}

struct Resources {
  size_t fds = 0;
  size_t threads = 0;
  bool operator==(const Resources&) const = default;
};

Resources resourcesNow() {
  return {entriesOf("/proc/self/fd"), entriesOf("/proc/self/task")};
}

// Resident memory of this process, in KiB.
size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      return static_cast<size_t>(std::stoul(line.substr(6)));
  }
  return 0;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin = VPNPlugin::create(FRWXPC("1.0.0", "100"), "/test/Frameworks/core.dylib",
                               VPNPlugin::systemHelpers());
    // A sanitizer may start a thread of its own at the first thread creation, and a delivery
    // thread of an earlier test may still be finishing: both settle before anything is counted.
    std::thread([] {}).join();
    settleResources(Resources{});
    before = resourcesNow();
  }
  void TearDown() override {
    if (plugin) {
      settle();
      plugin->remote.reset();
      plugin.reset();
    }
    platform::launchd::setThrottleInterval(0ms);
  }

  // Sends one call; its answers are counted on their own.
  void call(const std::string& method, flutter::Value arguments = {}) {
    plugin->handleMethodCall(flutter::MethodCall{method, std::move(arguments)},
                             counted(std::nullopt));
  }
  // A reply callback that counts its answers, then hands them to `inner` when there is one.
  flutter::MethodResult counted(std::optional<flutter::MethodResult> inner) {
    const size_t index = answers.size();
    answers.push_back(0);
    return flutter::MethodResult(
        [this, index, inner = std::move(inner)](flutter::MethodReply reply) mutable {
          ++answers[index];
          if (reply != kEmpty)
            ++notEmpty;
          if (inner)
            inner->reply(std::move(reply));
        });
  }
  static flutter::Value map(std::initializer_list<std::pair<const char*, std::string>> pairs) {
    flutter::ValueMap out;
    for (const auto& [k, v] : pairs)
      out.emplace_back(flutter::Value(k), flutter::Value(v));
    return flutter::Value(std::move(out));
  }
  size_t answered() const {
    size_t count = 0;
    for (int a : answers)
      count += a > 0 ? 1 : 0;
    return count;
  }
  bool allAnswered(std::chrono::milliseconds limit = kLongWait) {
    return pumpMainQueueUntil([&] { return answered() == answers.size(); }, limit);
  }
  // Runs the main queue until nothing is left on it: every call's 5-second timeout has fired, so
  // a second answer would have shown.
  void settle() {
    pumpMainQueueUntil([] { return DispatchQueue::main().pendingCount() == 0; }, kLongWait);
  }
  // Calls never answered, and calls answered more than once, once every timeout has fired.
  void expectEachAnsweredOnce() {
    settle();
    size_t lost = 0;
    size_t twice = 0;
    for (int a : answers) {
      lost += a == 0 ? 1 : 0;
      twice += a > 1 ? 1 : 0;
    }
    EXPECT_EQ(lost, 0u) << "of " << answers.size() << " calls";
    EXPECT_EQ(twice, 0u) << "of " << answers.size() << " calls";
    EXPECT_EQ(notEmpty, 0u);
    std::printf("[faults] %s: %zu calls, %zu lost, %zu answered twice\n", testName().c_str(),
                answers.size(), lost, twice);
  }
  // Drops the connection and waits until descriptors and threads are back to their count.
  void expectResourcesReturn() {
    settle();
    plugin->remote.reset();
    const bool back = settleResources(before);
    const Resources after = resourcesNow();
    EXPECT_TRUE(back) << "fds " << before.fds << " -> " << after.fds << ", threads "
                      << before.threads << " -> " << after.threads;
    std::printf("[faults] %s: fds %zu -> %zu, threads %zu -> %zu\n", testName().c_str(), before.fds,
                after.fds, before.threads, after.threads);
  }
  // Waits until the counts equal `target` or, for an empty target, stay the same for 100 ms.
  static bool settleResources(Resources target) {
    if (target == Resources{}) {
      Resources last = resourcesNow();
      auto since = Clock::now();
      return pumpMainQueueUntil(
          [&] {
            const Resources now = resourcesNow();
            if (!(now == last)) {
              last = now;
              since = Clock::now();
            }
            return Clock::now() - since >= 100ms;
          },
          5s);
    }
    return pumpMainQueueUntil([&] { return resourcesNow() == target; }, 10s);
  }
  static std::string testName() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  HelperSandbox sandbox;
  std::shared_ptr<VPNPlugin> plugin;
  std::vector<int> answers;
  size_t notEmpty = 0;
  Resources before;
};

class KilledHelperTest : public FaultTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(KilledHelperTest, EveryCallPendingAtAKilledHelperIsAnsweredOnceAtItsDeadline) {
  const size_t pending = GetParam();
  sandbox.install({"--set", "ignore.iosOff:completion:=1"});
  const auto firstCall = Clock::now();
  for (size_t i = 0; i < pending; ++i)
    call("off");
  ASSERT_TRUE(pumpMainQueueUntil(
      [&] { return sandbox.countInLog("not answering iosOff:completion:") == pending; }, kLongWait))
      << sandbox.countInLog("not answering iosOff:completion:") << " of " << pending
      << " reached the helper";
  ASSERT_EQ(sandbox.startedPids().size(), 1u);
  ::kill(sandbox.startedPids()[0], SIGKILL);
  pumpMainQueueUntil([] { return false; }, 100ms);
  // The kill fails the messages but answers nobody: the UI hears the empty reply at the deadline.
  if (Clock::now() - firstCall < 4500ms) {
    EXPECT_EQ(answered(), 0u) << "answered before the deadline";
  }
  ASSERT_TRUE(allAnswered()) << answered() << " of " << pending;
  expectEachAnsweredOnce();
  expectResourcesReturn();
}

INSTANTIATE_TEST_SUITE_P(Pending, KilledHelperTest, ::testing::Values(1, 100, 1000),
                         [](const ::testing::TestParamInfo<size_t>& pending) {
                           return std::to_string(pending.param) + "Calls";
                         });

TEST_F(FaultTest, AHelperThatStopsReadingNeitherBlocksTheMainQueueNorLosesACall) {
  sandbox.install({"--set", "stall_reads=1"});
  // 4 MB of rules: far more than the socket takes, so most of it waits in the connection.
  const std::string rules(4096, 'r');
  const size_t residentBefore = residentKiB();
  const auto firstCall = Clock::now();
  for (int i = 0; i < 1000; ++i)
    call("set_rules", map({{"rules", rules}}));
  ASSERT_TRUE(pumpMainQueueUntil([&] { return sandbox.countInLog("started") == 1; }, kLongWait));
  pumpMainQueueUntil([] { return false; }, 200ms);
  for (int round = 0; round < 3; ++round) {
    const size_t index = answers.size();
    call("print", map({{"message", "still here"}}));
    DispatchQueue::main().runDueTasks();
    EXPECT_EQ(answers[index], 1) << "print waited behind the stalled helper";
    pumpMainQueueUntil([] { return false; }, 100ms);
  }
  const size_t grownKiB = residentKiB() - residentBefore;
  std::printf("[faults] resident memory grew by %zu KiB with 1000 calls of 4 KiB pending\n",
              grownKiB);
#ifndef FERROWAN_SANITIZED_BUILD
  EXPECT_LT(grownKiB, 64u * 1024u);
#endif
  if (Clock::now() - firstCall < 4500ms) {
    EXPECT_EQ(answered(), 3u) << "only the prints are answered before the deadline";
  }
  ASSERT_TRUE(allAnswered()) << answered() << " of " << answers.size();
  expectEachAnsweredOnce();
  expectResourcesReturn();
}

TEST_F(FaultTest, AHelperThatCrashesOnEveryLaunchIsRelaunchedNoSoonerThanTheThrottleAllows) {
  constexpr auto kThrottle = 200ms;
  constexpr size_t kLaunches = 20;
  platform::launchd::setThrottleInterval(kThrottle);
  sandbox.install({"--set", "crash_on_start=1"});
  const auto start = Clock::now();
  auto lastCall = start - 1s;
  size_t printsLate = 0;
  const bool crashed = pumpMainQueueUntil(
      [&] {
        if (Clock::now() - lastCall >= 25ms) {
          lastCall = Clock::now();
          call("off");
          const size_t index = answers.size();
          call("print", map({{"message", "still here"}}));
          printsLate += answers[index] == 1 ? 0 : 1;
        }
        return sandbox.countInLog("crashing on start") >= kLaunches;
      },
      kLongWait);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(crashed) << sandbox.log();
  // Launch n + 1 starts no sooner than one throttle interval after launch n.
  EXPECT_GE(took, kThrottle * (kLaunches - 1));
  EXPECT_EQ(printsLate, 0u);
  ASSERT_TRUE(allAnswered()) << answered() << " of " << answers.size();
  std::printf(
      "[faults] %zu launches in %lld ms\n", sandbox.countInLog("crashing on start"),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  expectEachAnsweredOnce();
  expectResourcesReturn();
}

TEST_F(FaultTest, TenThousandCallsInFlightAreEachAnsweredOnce) {
  constexpr size_t kCalls = 10000;
  sandbox.install();
  for (size_t i = 0; i < kCalls; ++i)
    call("off");
  ASSERT_TRUE(allAnswered()) << answered() << " of " << kCalls;
  EXPECT_EQ(sandbox.countInLog("iosOff:completion:"), kCalls);
  EXPECT_EQ(sandbox.startedPids().size(), 1u);
  expectEachAnsweredOnce();
  expectResourcesReturn();
}

// The UI side of the same load: connections opened a hundred at a time, each with an "on" that the
// helper answers a little late, and every other one closed before its answer comes.
TEST_F(FaultTest, AThousandUIConnectionsComeAndGoWithCallsInFlight) {
  constexpr int kBatches = 10;
  constexpr int kPerBatch = 100;
  sandbox.install({"--set", "delay_ms.iosOn:completion:=20"});
  DispatchQueue& queue = DispatchQueue::main();
  flutter::ChannelTable table;
  flutter::MethodChannel channel(table, kVPNChannelName);
  channel.setMethodCallHandler(
      [this](const flutter::MethodCall& call, flutter::MethodResult result) {
        plugin->handleMethodCall(call, counted(std::move(result)));
      });
  bridge_test::TempDir folder;
  const std::string socketPath = folder.path() + "/ui.sock";
  auto server = bridge_test::startBridge(socketPath, table, queue);
  ASSERT_TRUE(server.has_value()) << server.error();
  {
    // The first call connects the helper, whose connection then stays: counted from here on.
    bridge_test::TestClient first(socketPath);
    first.sendCall(0, kVPNChannelName, "on");
    ASSERT_TRUE(first.nextReply(queue));
  }
  ASSERT_TRUE(pumpMainQueueUntil([&] { return (*server)->connectionCount() == 0; }, kLongWait));
  const Resources baseline = resourcesNow();

  size_t stayed = 0;
  size_t answeredStayers = 0;
  for (int batch = 0; batch < kBatches; ++batch) {
    std::vector<std::unique_ptr<bridge_test::TestClient>> clients;
    for (int i = 0; i < kPerBatch; ++i) {
      clients.push_back(std::make_unique<bridge_test::TestClient>(socketPath));
      clients.back()->sendCall(i, kVPNChannelName, "on");
    }
    for (int i = 1; i < kPerBatch; i += 2)
      clients[static_cast<size_t>(i)]->close();  // gone with its call in flight
    for (int i = 0; i < kPerBatch; i += 2, ++stayed) {
      const auto reply = clients[static_cast<size_t>(i)]->nextReply(queue);
      if (reply && reply->id == i &&
          reply->decoded() == flutter::Envelope(flutter::SuccessEnvelope{}))
        ++answeredStayers;
    }
  }
  EXPECT_EQ(answeredStayers, stayed);
  // Every timeout has fired once this returns: a second answer, or a crash on a reply for a
  // connection that is gone, would have happened by now.
  expectEachAnsweredOnce();
  EXPECT_EQ(answers.size(), 1u + kBatches * kPerBatch);
  EXPECT_TRUE(pumpMainQueueUntil([&] { return (*server)->connectionCount() == 0; }, kLongWait));
  const bool back = settleResources(baseline);
  const Resources after = resourcesNow();
  EXPECT_TRUE(back);
  std::printf(
      "[faults] %s: %d connections, %zu closed with a call in flight; fds %zu -> %zu, "
      "threads %zu -> %zu\n",
      testName().c_str(), kBatches * kPerBatch, kBatches * kPerBatch - stayed, baseline.fds,
      after.fds, baseline.threads, after.threads);
  server->reset();
  expectResourcesReturn();
}

}  // namespace
