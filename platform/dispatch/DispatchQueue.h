// DispatchQueue: the main dispatch queue. A serial queue of tasks run by the thread that calls
// run() (the main thread's run loop, started by NSApplicationMain).
//
// Ordering: tasks run in deadline order; equal deadlines run in submission order. async() is a
// task due now. Deadlines are on the monotonic clock (DispatchTime), never wall-clock time.
// Idle: run() sleeps on a condition variable until the next deadline or the next submission; it
// never polls. A condition variable's wait_until on the steady clock wakes within a fraction of a
// millisecond of the deadline (an epoll timeout would be rounded up by the kernel's slack).
// Thread: async(), asyncAfter(), stop() and now() may be called from any thread. run() and
// runDueTasks() are called by the queue's one owning thread; tasks run on it.
// Testing: construct a queue over a ManualClock, advance the clock, and call runDueTasks() — no
// sleeping. ScopedMainQueue makes such a queue the one main() returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/UniqueFunction.h"

using DispatchTime = std::chrono::steady_clock::time_point;

class DispatchClock {
 public:
  virtual ~DispatchClock() = default;
  virtual DispatchTime now() const = 0;
};

// The system's monotonic clock.
class SteadyDispatchClock final : public DispatchClock {
 public:
  DispatchTime now() const override { return std::chrono::steady_clock::now(); }
  static const SteadyDispatchClock& shared();
};

// A clock that moves only when told to. Thread-safe.
class ManualDispatchClock final : public DispatchClock {
 public:
  explicit ManualDispatchClock(DispatchTime start = DispatchTime{} + std::chrono::hours(1))
      : now_(start) {}
  DispatchTime now() const override;
  void advance(std::chrono::nanoseconds by);
  void set(DispatchTime to);

 private:
  mutable std::mutex mutex_;
  DispatchTime now_;
};

class DispatchQueue {
 public:
  using Task = platform::UniqueFunction<void()>;

  explicit DispatchQueue(const DispatchClock& clock = SteadyDispatchClock::shared());
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  // The process's main queue (or the queue of the innermost live ScopedMainQueue).
  static DispatchQueue& main();

  void async(Task task);
  void asyncAfter(DispatchTime deadline, Task task);
  DispatchTime now() const { return clock_.now(); }

  // Runs tasks as they fall due until stop() is called. Only with a real-time clock.
  void run();
  // Makes run() return after the task it is running, if any. Any thread; safe to call early.
  void stop();
  // Runs every task due at now(), including tasks those tasks submit that are already due.
  // Returns how many ran. For tests and for draining on the owning thread.
  size_t runDueTasks();

  size_t pendingCount() const;
  std::optional<DispatchTime> nextDeadline() const;

 private:
  struct Entry {
    DispatchTime deadline;
    uint64_t sequence;
    Task task;
  };
  static bool later(const Entry& a, const Entry& b);
  // The earliest entry of both queues, or null. Caller holds mutex_.
  const Entry* earliest() const;
  // Pops the earliest task when it is due at `at`. Caller holds mutex_.
  std::optional<Task> popDue(DispatchTime at);

  const DispatchClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Tasks due when they were submitted (async), in submission order: as the clock only moves
  // forward, that is also deadline order, so they need no heap.
  std::deque<Entry> ready_;
  // Tasks submitted for later (asyncAfter), a min-heap by (deadline, sequence).
  std::vector<Entry> heap_;
  uint64_t nextSequence_ = 0;
  bool stopRequested_ = false;
};

// While alive, DispatchQueue::main() returns `queue`. Tests only; not thread-safe to create while
// other threads call main().
class ScopedMainQueue {
 public:
  explicit ScopedMainQueue(DispatchQueue& queue);
  ~ScopedMainQueue();
  ScopedMainQueue(const ScopedMainQueue&) = delete;
  ScopedMainQueue& operator=(const ScopedMainQueue&) = delete;

 private:
  DispatchQueue* previous_;
};
