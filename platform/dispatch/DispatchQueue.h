// DispatchQueue: the main dispatch queue. A serial queue of tasks run by the thread that calls
// run() (the main thread's run loop, started by NSApplicationMain), and the run loop's sources:
// descriptors whose readiness runs a handler on that thread, as a run loop source does.
//
// Ordering: tasks run in deadline order; equal deadlines run in submission order. async() is a
// task due now. Deadlines are on the monotonic clock (DispatchTime), never wall-clock time.
// Sources get their turn after the tasks that were due when the turn began, so a stream of tasks
// never starves them, nor a busy source the tasks. Work put off to the end of a turn
// (atEndOfTurn) runs after the turn's tasks, before the loop looks at its sources or sleeps: a
// writer can gather what one turn produced into one write.
// Idle: run() sleeps in epoll_wait on the sources, an eventfd that submissions from other threads
// write only while the loop sleeps, and a timerfd armed for the next deadline (absolute, on the
// monotonic clock: it wakes within a fraction of a millisecond, where an epoll timeout would be
// rounded up by the kernel's slack). It never polls.
// Thread: async(), asyncAfter(), stop() and now() may be called from any thread. run(),
// runDueTasks() and the source functions are called by the queue's one owning thread; tasks and
// source handlers run on it.
// Testing: construct a queue over a ManualClock, advance the clock, and call runDueTasks() — no
// sleeping. ScopedMainQueue makes such a queue the one main() returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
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
  ~DispatchQueue();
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

  // The queue whose run() or runDueTasks() is running on this thread, or null.
  static DispatchQueue* current();
  // Runs `task` on this thread at the end of the current turn. Only from a task or source handler
  // running on this queue (current() == this).
  void atEndOfTurn(Task task);

  // Run loop sources. Owning thread only. The handler runs on the owning thread, with the ready
  // epoll events, for as long as the descriptor is ready (level-triggered) and the source is
  // registered; it may add, change and remove sources, its own included. The descriptor stays
  // the caller's: remove the source before closing it. Sources are looked at by run() and by
  // runDueTasks().
  using SourceId = uint64_t;
  using SourceHandler = std::function<void(uint32_t events)>;
  // 0 when the descriptor cannot be watched (errno is set).
  SourceId addSource(int fd, uint32_t events, SourceHandler handler);
  bool setSourceEvents(SourceId source, uint32_t events);
  void removeSource(SourceId source);

 private:
  struct Entry {
    DispatchTime deadline;
    uint64_t sequence;
    Task task;
  };
  static bool later(const Entry& a, const Entry& b);
  // The earliest entry of both queues, or null. Caller holds mutex_.
  const Entry* earliest() const;
  // Pops the earliest task when it is due at `at` (else returns an empty one). Caller holds
  // mutex_.
  Task popDue(DispatchTime at);
  // Runs what is due at `at`, at most `limit` tasks; returns how many ran. Owning thread.
  size_t runDue(DispatchTime at, size_t limit);
  // Waits up to `timeoutMs` (-1: until something happens) and runs the handlers of the sources
  // that are ready. Returns how many ran. Owning thread.
  size_t pollSources(int timeoutMs);
  // Runs the work put off to the end of the turn, including what that work puts off. Owning thread.
  void endTurn();
  // Wakes a sleeping run loop. Caller holds mutex_.
  void wakeLocked();
  void armTimer(std::optional<DispatchTime> deadline);

  struct Source {
    int fd;
    std::shared_ptr<SourceHandler> handler;
  };

  const DispatchClock& clock_;
  int epoll_ = -1;
  int wakeFd_ = -1;
  int timerFd_ = -1;
  std::optional<DispatchTime> armedFor_;          // owning thread
  std::unordered_map<SourceId, Source> sources_;  // owning thread
  SourceId nextSource_ = 1;                       // owning thread
  std::vector<Task> endOfTurn_;                   // owning thread

  mutable std::mutex mutex_;
  bool sleeping_ = false;  // guarded by mutex_: run() is in (or about to enter) epoll_wait
  // Tasks due when they were submitted (async), in submission order: as the clock only moves
  // forward, that is also deadline order, so they need no heap.
  std::deque<Entry> ready_;
  // Tasks submitted for later (asyncAfter) with a deadline no earlier than the last one's, in
  // submission order, which is then deadline order: the usual case (every call's timeout is the
  // same delay from now) costs no heap work.
  std::deque<Entry> timeline_;
  // The other tasks submitted for later, a min-heap by (deadline, sequence).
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
