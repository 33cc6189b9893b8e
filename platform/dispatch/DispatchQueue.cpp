#include "platform/dispatch/DispatchQueue.h"

#include <algorithm>
#include <atomic>
#include <cassert>

namespace {
std::atomic<DispatchQueue*> gOverride{nullptr};
// Heap capacity (entries) kept however empty the heap gets.
constexpr size_t kHeapKeep = 1024;
}  // namespace

const SteadyDispatchClock& SteadyDispatchClock::shared() {
  static const SteadyDispatchClock clock;
  return clock;
}

DispatchTime ManualDispatchClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualDispatchClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}

void ManualDispatchClock::set(DispatchTime to) {
  std::lock_guard lock(mutex_);
  now_ = to;
}

DispatchQueue::DispatchQueue(const DispatchClock& clock) : clock_(clock) {}

DispatchQueue& DispatchQueue::main() {
  if (DispatchQueue* queue = gOverride.load(std::memory_order_acquire))
    return *queue;
  static DispatchQueue* queue = new DispatchQueue();  // lives for the whole process
  return *queue;
}

bool DispatchQueue::later(const Entry& a, const Entry& b) {
  if (a.deadline != b.deadline)
    return a.deadline > b.deadline;
  return a.sequence > b.sequence;
}

void DispatchQueue::async(Task task) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(Entry{clock_.now(), nextSequence_++, std::move(task)});
    wake = ready_.size() == 1 && (heap_.empty() || later(heap_.front(), ready_.back()));
  }
  if (wake)
    wake_.notify_one();
}

void DispatchQueue::asyncAfter(DispatchTime deadline, Task task) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    heap_.push_back(Entry{deadline, nextSequence_++, std::move(task)});
    std::push_heap(heap_.begin(), heap_.end(), later);
    wake = earliest() == &heap_.front() && heap_.front().sequence == nextSequence_ - 1;
  }
  // Only a new earliest task changes when the run loop must wake.
  if (wake)
    wake_.notify_one();
}

const DispatchQueue::Entry* DispatchQueue::earliest() const {
  if (ready_.empty())
    return heap_.empty() ? nullptr : &heap_.front();
  if (heap_.empty() || later(heap_.front(), ready_.front()))
    return &ready_.front();
  return &heap_.front();
}

std::optional<DispatchQueue::Task> DispatchQueue::popDue(DispatchTime at) {
  const Entry* next = earliest();
  if (next == nullptr || next->deadline > at)
    return std::nullopt;
  if (!ready_.empty() && next == &ready_.front()) {
    Task task = std::move(ready_.front().task);
    ready_.pop_front();
    return task;
  }
  std::pop_heap(heap_.begin(), heap_.end(), later);
  Task task = std::move(heap_.back().task);
  heap_.pop_back();
  // A burst of timers leaves a large heap behind; give the memory back once it is mostly empty.
  if (heap_.capacity() > kHeapKeep && heap_.size() < heap_.capacity() / 4)
    heap_.shrink_to_fit();
  return task;
}

void DispatchQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopRequested_) {
    const Entry* next = earliest();
    if (next == nullptr) {
      wake_.wait(lock);
      continue;
    }
    const DispatchTime deadline = next->deadline;
    if (deadline > clock_.now()) {
      wake_.wait_until(lock, deadline);
      continue;
    }
    std::optional<Task> task = popDue(deadline);
    lock.unlock();
    (*task)();
    task.reset();  // captured state is released on the queue's thread, outside the lock
    lock.lock();
  }
  stopRequested_ = false;
}

void DispatchQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
}

size_t DispatchQueue::runDueTasks() {
  size_t ran = 0;
  for (;;) {
    std::optional<Task> task;
    {
      std::lock_guard lock(mutex_);
      task = popDue(clock_.now());
    }
    if (!task)
      return ran;
    (*task)();
    ++ran;
  }
}

size_t DispatchQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return ready_.size() + heap_.size();
}

std::optional<DispatchTime> DispatchQueue::nextDeadline() const {
  std::lock_guard lock(mutex_);
  const Entry* next = earliest();
  if (next == nullptr)
    return std::nullopt;
  return next->deadline;
}

ScopedMainQueue::ScopedMainQueue(DispatchQueue& queue)
    : previous_(gOverride.exchange(&queue, std::memory_order_acq_rel)) {}

ScopedMainQueue::~ScopedMainQueue() {
  gOverride.store(previous_, std::memory_order_release);
}
