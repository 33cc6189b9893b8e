// The main queue: ordering on a manual clock, and the real run loop woken by other threads.
#include "platform/dispatch/DispatchQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class ManualQueue : public ::testing::Test {
 protected:
  ManualQueue() : queue_(clock_) {}

  DispatchQueue::Task record(std::string name) {
    return [this, name = std::move(name)] { ran_.push_back(name); };
  }

  ManualDispatchClock clock_;
  DispatchQueue queue_;
  std::vector<std::string> ran_;
};

TEST_F(ManualQueue, TasksRunByDeadlineThenBySubmissionWhetherImmediateOrTimed) {
  const DispatchTime start = clock_.now();
  queue_.asyncAfter(start + 2s, record("timer at 2"));
  queue_.async(record("first now"));
  queue_.asyncAfter(start + 1s, record("timer at 1"));
  queue_.asyncAfter(start, record("timer now"));
  queue_.async(record("second now"));
  EXPECT_EQ(queue_.runDueTasks(), 3u);
  EXPECT_THAT(ran_, ElementsAre("first now", "timer now", "second now"));

  clock_.advance(1s);
  queue_.async(record("now at 1"));  // submitted after the timer due at the same instant
  clock_.advance(5s);
  queue_.async(record("now at 6"));
  EXPECT_EQ(queue_.runDueTasks(), 4u);
  EXPECT_THAT(ran_, ElementsAre("first now", "timer now", "second now", "timer at 1", "now at 1",
                                "timer at 2", "now at 6"));
  EXPECT_EQ(queue_.pendingCount(), 0u);
}

TEST_F(ManualQueue, TasksSubmittedByATaskRunInTheSameDrainOnlyWhenDue) {
  queue_.async([this] {
    ran_.push_back("outer");
    queue_.async(record("inner now"));
    queue_.asyncAfter(clock_.now() + 1ms, record("inner later"));
  });
  EXPECT_EQ(queue_.runDueTasks(), 2u);
  EXPECT_THAT(ran_, ElementsAre("outer", "inner now"));
  EXPECT_EQ(queue_.nextDeadline(), clock_.now() + 1ms);
  clock_.advance(1ms);
  EXPECT_EQ(queue_.runDueTasks(), 1u);
  EXPECT_FALSE(queue_.nextDeadline().has_value());
}

TEST_F(ManualQueue, ManyTimersDrainInOrderAndLeaveNothingBehind) {
  const DispatchTime start = clock_.now();
  std::vector<int> order;
  for (int i = 0; i < 5000; ++i) {
    const int slot = (i * 7919) % 5000;  // every slot once, out of order
    queue_.asyncAfter(start + std::chrono::milliseconds(slot),
                      [&order, slot] { order.push_back(slot); });
  }
  clock_.advance(5s);
  EXPECT_EQ(queue_.runDueTasks(), 5000u);
  ASSERT_EQ(order.size(), 5000u);
  for (int i = 0; i < 5000; ++i)
    ASSERT_EQ(order[i], i);
  EXPECT_EQ(queue_.pendingCount(), 0u);
}

// The real run loop sleeps until a submission from another thread or a deadline wakes it.
TEST(RunLoop, WakesForOtherThreadsAndForDeadlinesAndStops) {
  DispatchQueue queue;
  std::vector<std::string> ran;
  std::thread poster([&] {
    queue.async([&] {
      ran.push_back("posted");
      queue.asyncAfter(queue.now() + 20ms, [&] {
        ran.push_back("timer");
        queue.stop();
      });
    });
  });
  queue.run();
  poster.join();
  EXPECT_THAT(ran, ElementsAre("posted", "timer"));
}

}  // namespace
