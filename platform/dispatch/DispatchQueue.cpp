/*
 * Implements a serial task queue with an epoll run loop. Pending tasks sit in three containers
 * under one mutex (ready_ and timeline_ in FIFO order, heap_ as a heap), and earliest() compares
 * only their heads, so popDue always takes the task with the smallest (deadline, sequence). Each
 * turn of run() runs the tasks counted when the turn began, then the end-of-turn work, then arms a
 * timerfd for the next deadline and waits in epoll_wait. An eventfd, written by wakeLocked only
 * while sleeping_ is set, cuts that wait short. runDueTasks takes the same steps without sleeping,
 * and a thread-local records which queue is running on each thread.
 */
#include "platform/dispatch/DispatchQueue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {
// Set only while a ScopedMainQueue is alive; main() checks it before the process-wide queue.
std::atomic<DispatchQueue*> gOverride{nullptr};
// Set by CurrentScope for as long as run() or runDueTasks() is on the stack; current() reads it.
thread_local DispatchQueue* tCurrent = nullptr;

// Makes `queue` the current one on this thread for a scope.
class CurrentScope {
 public:
  // Keeps the queue it replaces, so a runDueTasks() nested in a task restores the outer queue when
  // it returns.
  explicit CurrentScope(DispatchQueue* queue) : previous_(std::exchange(tCurrent, queue)) {}
  ~CurrentScope() { tCurrent = previous_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  DispatchQueue* previous_;
};
// Heap capacity (entries) kept however empty the heap gets.
constexpr size_t kHeapKeep = 1024;
// epoll keys of the queue's own descriptors; sources count from 1.
constexpr uint64_t kWakeKey = 0;
// Source ids start at 1 and only count up, so neither reserved key can equal a source's id.
constexpr uint64_t kTimerKey = ~uint64_t{0};
constexpr int kEventsPerPoll = 64;

// Prints errno's text, so it is meaningful only right after the failing system call.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "dispatch: %s: %s\n", what, std::strerror(errno));
  std::abort();
}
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

DispatchQueue::DispatchQueue(const DispatchClock& clock)
    : clock_(clock),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timerFd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  // A run loop without its descriptors cannot keep a single promise: there is nothing to fall
  // back to.
  if (epoll_ < 0 || wakeFd_ < 0 || timerFd_ < 0)
    fatal("cannot create the run loop's descriptors");
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeKey;
  epoll_event timer{};
  timer.events = EPOLLIN;
  timer.data.u64 = kTimerKey;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0 ||
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, timerFd_, &timer) != 0) {
    fatal("epoll_ctl");
  }
}

DispatchQueue::~DispatchQueue() {
  ::close(timerFd_);
  ::close(wakeFd_);
  ::close(epoll_);
}

DispatchQueue& DispatchQueue::main() {
  if (DispatchQueue* queue = gOverride.load(std::memory_order_acquire))
    return *queue;
  static DispatchQueue* queue = new DispatchQueue();  // lives for the whole process
  return *queue;
}

// True when a runs after b: the earlier deadline first, then the lower sequence. As the comparator
// of std::push_heap and std::pop_heap it puts the earliest entry at the front. Example: equal
// deadlines with sequences 3 and 5 give later(5, 3) true, so 3 runs first.
bool DispatchQueue::later(const Entry& a, const Entry& b) {
  if (a.deadline != b.deadline)
    return a.deadline > b.deadline;
  return a.sequence > b.sequence;
}

void DispatchQueue::wakeLocked() {
  if (!sleeping_)
    return;
  sleeping_ = false;  // one write is enough until it sleeps again
  const uint64_t one = 1;
  // A full counter already means "wake up"; nothing is lost when this write fails.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
}

void DispatchQueue::async(Task task) {
  std::lock_guard lock(mutex_);
  // The entry is stamped with the clock's now, so ready_ stays in deadline order for as long as
  // the clock never goes back.
  ready_.push_back(Entry{clock_.now(), nextSequence_++, std::move(task)});
  wakeLocked();
}

void DispatchQueue::asyncAfter(DispatchTime deadline, Task task) {
  std::lock_guard lock(mutex_);
  const Entry* added;
  // Example: timeline_ ends at 15 ms. A 15 ms deadline is appended, and its higher sequence runs
  // it after the earlier one; a 12 ms deadline goes to the heap.
  if (timeline_.empty() || deadline >= timeline_.back().deadline) {
    timeline_.push_back(Entry{deadline, nextSequence_++, std::move(task)});
    added = &timeline_.back();
  } else {
    heap_.push_back(Entry{deadline, nextSequence_++, std::move(task)});
    std::push_heap(heap_.begin(), heap_.end(), later);
    added = &heap_.front();
  }
  // Only a new earliest task changes when the run loop must wake.
  if (earliest() == added)
    wakeLocked();
}

// Each container keeps its earliest entry at the front, so three comparisons find the overall
// earliest.
const DispatchQueue::Entry* DispatchQueue::earliest() const {
  const Entry* first = nullptr;
  for (const Entry* candidate : {ready_.empty() ? nullptr : &ready_.front(),
                                 timeline_.empty() ? nullptr : &timeline_.front(),
                                 heap_.empty() ? nullptr : &heap_.front()}) {
    if (candidate != nullptr && (first == nullptr || later(*first, *candidate)))
      first = candidate;
  }
  return first;
}

DispatchQueue::Task DispatchQueue::popDue(DispatchTime at) {
  const Entry* next = earliest();
  if (next == nullptr || next->deadline > at)
    return nullptr;
  // The pointer from earliest() tells which container holds the task; when neither FIFO's front
  // matches, it is the heap's.
  for (std::deque<Entry>* fifo : {&ready_, &timeline_}) {
    if (!fifo->empty() && next == &fifo->front()) {
      Task task = std::move(fifo->front().task);
      fifo->pop_front();
      return task;
    }
  }
  std::pop_heap(heap_.begin(), heap_.end(), later);
  Task task = std::move(heap_.back().task);
  heap_.pop_back();
  // A burst of timers leaves a large heap behind; give the memory back once it is mostly empty.
  if (heap_.capacity() > kHeapKeep && heap_.size() < heap_.capacity() / 4)
    heap_.shrink_to_fit();
  return task;
}

// The lock is held only while a task is popped, so a running task can call async(), asyncAfter()
// or stop() without deadlocking. stopRequested_ is checked before each task, so a stop() made
// inside a task ends the loop after that task.
size_t DispatchQueue::runDue(DispatchTime at, size_t limit) {
  size_t ran = 0;
  while (ran < limit) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (stopRequested_)
        break;
      task = popDue(at);
    }
    if (!task)
      break;
    task();
    task = nullptr;  // captured state is released on the queue's thread, outside the lock
    ++ran;
  }
  return ran;
}

size_t DispatchQueue::pollSources(int timeoutMs) {
  std::array<epoll_event, kEventsPerPoll> events;
  const int count = ::epoll_wait(epoll_, events.data(), kEventsPerPoll, timeoutMs);
  if (count < 0) {
    if (errno != EINTR)
      fatal("epoll_wait");
    return 0;
  }
  size_t ran = 0;
  for (int i = 0; i < count; ++i) {
    const uint64_t key = events[i].data.u64;
    if (key == kWakeKey || key == kTimerKey) {
      // The counter is read so that the level-triggered epoll stops reporting the eventfd or
      // timerfd as ready.
      uint64_t value;
      [[maybe_unused]] const ssize_t n =
          ::read(key == kWakeKey ? wakeFd_ : timerFd_, &value, sizeof(value));
      // The timer has fired and is no longer armed, so armTimer must set it again even for the
      // same deadline.
      if (key == kTimerKey)
        armedFor_.reset();
      continue;
    }
    // A handler earlier in this batch may have removed this source.
    const auto found = sources_.find(key);
    if (found == sources_.end())
      continue;
    // The shared_ptr copy keeps the handler alive even if it removes its own source while it runs.
    const std::shared_ptr<SourceHandler> handler = found->second.handler;
    (*handler)(events[i].events);
    ++ran;
  }
  return ran;
}

void DispatchQueue::armTimer(std::optional<DispatchTime> deadline) {
  // An unchanged deadline skips the system call. A nullopt deadline leaves spec all zero, which
  // disarms the timer.
  if (deadline == armedFor_)
    return;
  itimerspec spec{};
  if (deadline) {
    // Example: 3.25 s after the clock's epoch gives tv_sec 3 and tv_nsec 250000000.
    const auto since = deadline->time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
    spec.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
      spec.it_value.tv_nsec = 1;  // all zero would disarm it
  }
  // steady_clock is CLOCK_MONOTONIC, the timer's clock.
  if (::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0)
    fatal("timerfd_settime");
  armedFor_ = deadline;
}

DispatchQueue* DispatchQueue::current() {
  return tCurrent;
}

void DispatchQueue::atEndOfTurn(Task task) {
  // Takes no lock; endOfTurn_ belongs to the owning thread.
  endOfTurn_.push_back(std::move(task));
}

void DispatchQueue::endTurn() {
  while (!endOfTurn_.empty()) {
    // The batch is moved out, so work added while it runs goes into a fresh vector and gets
    // another pass of the loop.
    std::vector<Task> batch = std::exchange(endOfTurn_, {});
    for (Task& task : batch)
      task();
  }
}

void DispatchQueue::run() {
  const CurrentScope scope(this);
  for (;;) {
    // One turn: the tasks due now (not those they submit), then the sources.
    size_t due;
    {
      std::lock_guard lock(mutex_);
      if (stopRequested_)
        break;
      // This counts every pending task, due or not. runDue stops at the first task that is not
      // due, and tasks submitted during the turn wait for the next one, so sources are not
      // starved.
      due = ready_.size() + timeline_.size() + heap_.size();
    }
    runDue(clock_.now(), due);
    endTurn();
    std::optional<DispatchTime> next;
    bool dueNow;
    {
      std::lock_guard lock(mutex_);
      if (stopRequested_)
        break;
      const Entry* entry = earliest();
      if (entry != nullptr)
        next = entry->deadline;
      dueNow = next && *next <= clock_.now();
      // sleeping_ is set under the same lock that found no due work. A submission after this point
      // writes the eventfd and ends the wait; one made earlier was already seen by earliest().
      sleeping_ = !dueNow;
    }
    if (!dueNow)
      armTimer(next);
    // With nothing due, -1 blocks until a source, the eventfd or the timer is ready.
    pollSources(dueNow ? 0 : -1);
    std::lock_guard lock(mutex_);
    // Cleared so that submissions skip the eventfd write until the loop sleeps again.
    sleeping_ = false;
  }
  // Work put off by the last tasks still runs after a stop.
  endTurn();
  std::lock_guard lock(mutex_);
  // Reset so that a later run() does not return at once.
  stopRequested_ = false;
}

void DispatchQueue::stop() {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  wakeLocked();
}

size_t DispatchQueue::runDueTasks() {
  const CurrentScope scope(this);
  // With no limit, tasks that due tasks submit also run when they are due at the clock's now.
  // Sources are then polled once without waiting; if any handler ran, what it queued is run too.
  size_t ran = runDue(clock_.now(), SIZE_MAX);
  endTurn();
  if (!sources_.empty() && pollSources(0) > 0) {
    ran += runDue(clock_.now(), SIZE_MAX);
    endTurn();
  }
  return ran;
}

size_t DispatchQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return ready_.size() + timeline_.size() + heap_.size();
}

std::optional<DispatchTime> DispatchQueue::nextDeadline() const {
  std::lock_guard lock(mutex_);
  const Entry* next = earliest();
  if (next == nullptr)
    return std::nullopt;
  return next->deadline;
}

DispatchQueue::SourceId DispatchQueue::addSource(int fd, uint32_t events, SourceHandler handler) {
  // The id is taken before epoll_ctl, so a failed add still uses up an id and returns 0.
  const SourceId id = nextSource_++;
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
    return 0;
  sources_.emplace(id, Source{fd, std::make_shared<SourceHandler>(std::move(handler))});
  return id;
}

bool DispatchQueue::setSourceEvents(SourceId source, uint32_t events) {
  const auto found = sources_.find(source);
  if (found == sources_.end())
    return false;
  epoll_event event{};
  event.events = events;
  event.data.u64 = source;
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, found->second.fd, &event) == 0;
}

void DispatchQueue::removeSource(SourceId source) {
  const auto found = sources_.find(source);
  if (found == sources_.end())
    return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second.fd, nullptr);
  // The entry is erased whatever epoll_ctl returned.
  sources_.erase(found);
}

ScopedMainQueue::ScopedMainQueue(DispatchQueue& queue)
    : previous_(gOverride.exchange(&queue, std::memory_order_acq_rel)) {}

ScopedMainQueue::~ScopedMainQueue() {
  gOverride.store(previous_, std::memory_order_release);
}
