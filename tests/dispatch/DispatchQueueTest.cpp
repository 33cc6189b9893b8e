// The main queue: ordering on a manual clock, and the real run loop woken by other threads.
#include "platform/dispatch/DispatchQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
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

// A pipe whose read end is watched as a source.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void put() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  void take() {
    char byte;
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  }
  int fds[2];
};

TEST_F(ManualQueue, ASourceRunsWhileReadyAndNeverAfterItIsRemoved) {
  Pipe first, second;
  DispatchQueue::SourceId secondSource = 0;
  const auto firstSource = queue_.addSource(first.fds[0], EPOLLIN, [&](uint32_t events) {
    EXPECT_TRUE(events & EPOLLIN);
    ran_.push_back("first");
    first.take();
    queue_.removeSource(secondSource);  // ready in the same batch, but gone
    queue_.async(record("task from first"));
  });
  secondSource = queue_.addSource(second.fds[0], EPOLLIN, [&](uint32_t) {
    ran_.push_back("second");
    second.take();
  });
  ASSERT_NE(firstSource, 0u);
  ASSERT_NE(secondSource, 0u);
  EXPECT_EQ(queue_.runDueTasks(), 0u);  // nothing ready

  second.put();
  first.put();
  queue_.runDueTasks();
  // Whichever order epoll reports them in, "second" ran only if it came before "first".
  const auto firstRan = std::find(ran_.begin(), ran_.end(), "first");
  const auto secondRan = std::find(ran_.begin(), ran_.end(), "second");
  ASSERT_NE(firstRan, ran_.end());
  EXPECT_TRUE(secondRan == ran_.end() || secondRan < firstRan);
  EXPECT_EQ(ran_.back(), "task from first");

  ran_.clear();
  queue_.removeSource(firstSource);
  first.put();
  second.put();
  EXPECT_EQ(queue_.runDueTasks(), 0u);
  EXPECT_TRUE(ran_.empty());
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

  // And a source made ready by another thread wakes it too.
  Pipe pipe;
  queue.addSource(pipe.fds[0], EPOLLIN, [&](uint32_t) {
    pipe.take();
    ran.push_back("source");
    queue.stop();
  });
  std::thread writer([&] { pipe.put(); });
  queue.run();
  writer.join();
  EXPECT_THAT(ran, ElementsAre("posted", "timer", "source"));
}

}  // namespace
