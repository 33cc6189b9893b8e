/*
 * Core is the state shared by senders, the connection object and the delivery thread: unframed
 * queued messages, framed output waiting in out_, pending replies keyed by id, the handlers and
 * the socket. mutex_ guards the queue, flags, pending map and sequence counter; writeMutex_ guards
 * out_, outOffset_, socket_ and endOfTurnFlush_. Where both are held, mutex_ is taken first. While
 * direct_ is set, a sender frames and writes its own message. Otherwise it queues the message and
 * wakes the delivery thread through an eventfd. That thread takes batches, attaches a socket,
 * sends the backlog through send(), and calls detach() to recover pending and unsent work.
 */
#include "platform/xpc/XPCCore.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/codec/StandardCodec.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/Frame.h"

namespace platform::xpc {
namespace {
// At most 64 frames go into one sendmsg; later frames wait for the next pass of the loop.
constexpr size_t kMaxIovecs = 64;
}  // namespace

// The eventfd is non-blocking, so take() reads it without waiting. If creating it fails, the
// failure is only reported.
Core::Core(std::string service, NSXPCConnectionOptions options)
    : service_(std::move(service)),
      options_(options),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_)
    reportLine(service_ + ": eventfd: " + std::strerror(errno));
}

void Core::setInterface(std::shared_ptr<const NSXPCInterface> interface) {
  std::lock_guard lock(mutex_);
  // PendingReply keeps a bare selector pointer, so a replaced interface is retained to keep those
  // pointers valid. Setting the same interface again retains nothing.
  if (interface_ && interface_ != interface)
    replacedInterfaces_.push_back(std::move(interface_));
  interface_ = std::move(interface);
}

std::shared_ptr<const NSXPCInterface> Core::interface() const {
  std::lock_guard lock(mutex_);
  return interface_;
}

void Core::setInvalidationHandler(std::function<void()> handler) {
  // Held through a shared pointer so the delivery thread can copy it under the lock and call it
  // after releasing the lock.
  auto shared =
      handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
  std::lock_guard lock(mutex_);
  invalidationHandler_.swap(shared);
  // The previous handler (now in `shared`) is destroyed after the lock is released.
}

void Core::setInterruptionHandler(std::function<void()> handler) {
  auto shared =
      handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
  std::lock_guard lock(mutex_);
  interruptionHandler_.swap(shared);
}

// wakePending_ turns many wakes into one eventfd write until take() clears the flag.
void Core::wakeLocked() {
  if (wakePending_)
    return;
  wakePending_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof(one));
}

void Core::enqueue(OutgoingMessage message) {
  std::unique_lock lock(mutex_);
  // Framing happens under mutex_, so sequence numbers and pending entries follow send order.
  // writeMutex_ is taken before mutex_ is released, so frames reach out_ in that same order.
  if (direct_ && !message.failure) {
    OutFrame frame = frameLocked(std::move(message));
    std::unique_lock write(writeMutex_);
    lock.unlock();
    out_.push_back(std::move(frame));
    // A run loop's thread gathers the messages of one turn into one write at its end.
    if (DispatchQueue* queue = DispatchQueue::current()) {
      // Output for the delivery thread too, should it get there first (a release writes it).
      hasOutput_.store(true, std::memory_order_release);
      // endOfTurnFlush_ lets only one flush be scheduled per turn, however many messages the turn
      // sends.
      if (!endOfTurnFlush_) {
        endOfTurnFlush_ = true;
        queue->atEndOfTurn([self = shared_from_this()] { self->flushAtEndOfTurn(); });
      }
      return;
    }
    writeAsSender(std::move(write));
    return;
  }
  direct_ = false;  // until the delivery thread has taken this one, nothing may overtake it
  queued_.push_back(std::move(message));
  wakeLocked();
}

void Core::requestInvalidate() {
  std::lock_guard lock(mutex_);
  invalidateRequested_ = true;
  direct_ = false;  // a message sent from now on fails as invalid
  wakeLocked();
}

void Core::requestStop() {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  wakeLocked();
}

std::vector<OutgoingMessage> Core::takeQueued() {
  std::lock_guard lock(mutex_);
  return std::exchange(queued_, {});
}

Core::Batch Core::take() {
  // Drain the eventfd before taking the queue: a message queued after this read wakes us again.
  uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof(count));
  Batch batch;
  std::lock_guard lock(mutex_);
  batch.messages.swap(queued_);
  // An invalidate request is handed over once; stop stays set, so every later batch reports it.
  batch.invalidate = std::exchange(invalidateRequested_, false);
  batch.stop = stopRequested_;
  // Cleared under the lock, so the next enqueue writes the eventfd again.
  wakePending_ = false;
  return batch;
}

std::shared_ptr<const std::function<void()>> Core::interruptionHandler() const {
  std::lock_guard lock(mutex_);
  return interruptionHandler_;
}

Core::Handlers Core::takeHandlers() {
  std::lock_guard lock(mutex_);
  // Leaves the core without either handler, so they are destroyed wherever the caller drops them.
  return Handlers{std::move(invalidationHandler_), std::move(interruptionHandler_)};
}

// Sets attached_ but not direct_; direct_ turns on only in send(), after the backlog is framed.
void Core::attach(int socket) {
  std::lock_guard lock(mutex_);
  std::lock_guard write(writeMutex_);
  attached_ = true;
  socket_ = socket;
}

// Frames the backlog in order, so three messages take consecutive sequences n, n+1 and n+2. It
// returns 0 when there is nothing to write, and otherwise the errno from the flush.
int Core::send(std::deque<OutgoingMessage>& backlog) {
  std::unique_lock lock(mutex_);
  std::vector<OutFrame> frames;
  frames.reserve(backlog.size());
  while (!backlog.empty()) {
    frames.push_back(frameLocked(std::move(backlog.front())));
    backlog.pop_front();
  }
  // Messages queued meanwhile are taken and framed first, on the next turn.
  direct_ = attached_ && queued_.empty() && !invalidateRequested_ && !stopRequested_;
  // hasOutput_ also catches frames a direct sender left unwritten.
  if (frames.empty() && !hasOutput_.load(std::memory_order_acquire))
    return 0;
  std::unique_lock write(writeMutex_);
  lock.unlock();
  for (OutFrame& frame : frames)
    out_.push_back(std::move(frame));
  const int error = flushLocked();
  hasOutput_.store(!out_.empty(), std::memory_order_release);
  return error;
}

void Core::flushAtEndOfTurn() {
  std::unique_lock write(writeMutex_);
  endOfTurnFlush_ = false;
  writeAsSender(std::move(write));
}

void Core::writeAsSender(std::unique_lock<std::mutex> write) {
  flushLocked();  // a failed write is the delivery thread's to find and report
  const bool left = !out_.empty();
  hasOutput_.store(left, std::memory_order_release);
  write.unlock();
  // The wake comes after writeMutex_ is released, so mutex_ is never taken while writeMutex_ is
  // held.
  if (left) {
    std::lock_guard lock(mutex_);
    wakeLocked();  // so that it waits for the socket to become writable
  }
}

int Core::flush() {
  std::lock_guard write(writeMutex_);
  const int error = flushLocked();
  hasOutput_.store(!out_.empty(), std::memory_order_release);
  return error;
}

bool Core::hasOutput() const {
  return hasOutput_.load(std::memory_order_acquire);
}

// issued separates an id once handed out from a foreign one. With nextSequence_ at 5, a missing id
// 3 is issued (already answered), while id 7 is not.
const XPCSelector* Core::pendingSelector(int64_t id, bool& issued) const {
  std::lock_guard lock(mutex_);
  const auto found = pending_.find(id);
  if (found == pending_.end()) {
    issued = id > 0 && static_cast<uint64_t>(id) < nextSequence_;
    return nullptr;
  }
  issued = true;
  return found->second.selector;
}

// The caller must have found the id pending, since an empty node has no mapped value.
PendingReply Core::takePending(int64_t id) {
  std::lock_guard lock(mutex_);
  auto node = pending_.extract(id);
  return std::move(node.mapped());
}

// Returns pending replies and unsent frames, including a partly written one, so the caller can
// fail them. nextSequence_ is not reset, so ids keep growing across reconnects.
Core::Detached Core::detach() {
  std::lock_guard lock(mutex_);
  std::lock_guard write(writeMutex_);
  attached_ = false;
  direct_ = false;
  socket_ = -1;
  outOffset_ = 0;
  hasOutput_.store(false, std::memory_order_release);
  return Detached{std::exchange(pending_, {}), std::exchange(out_, {}), nextSequence_};
}

OutFrame Core::frameLocked(OutgoingMessage message) {
  // Every message uses up a sequence number, but only a message with a reply sends it as its id. A
  // one-way message and a reply message get sequences 7 and 8 and ids 0 and 8. message.selector
  // must be set.
  const uint64_t sequence = nextSequence_++;
  const XPCSelector& selector = *message.selector;
  const int64_t id = selector.hasReply ? static_cast<int64_t>(sequence) : 0;
  flutter::ValueList arguments;
  arguments.reserve(message.arguments.size());
  for (std::string& argument : message.arguments)
    arguments.emplace_back(std::move(argument));
  const flutter::Value request(flutter::ValueList{flutter::Value(id), flutter::Value(selector.name),
                                                  flutter::Value(std::move(arguments))});
  OutFrame frame{platform::io::encodeFrame(request), sequence, nullptr};
  if (selector.hasReply) {
    // Ids only grow, so inserting at the end keeps the map sorted cheaply.
    pending_.emplace_hint(
        pending_.end(), id,
        PendingReply{message.selector, std::move(message.reply), std::move(message.errorHandler)});
  } else {
    frame.oneWayErrorHandler = std::move(message.errorHandler);
  }
  return frame;
}

// Writes as much as the socket takes without blocking; MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE. With frames of 10 and 20 bytes and 15 bytes sent, the first frame is popped and
// outOffset_ becomes 5. EAGAIN returns 0 with the rest kept; other errors return errno. With no
// socket, nothing is written.
int Core::flushLocked() {
  while (socket_ >= 0 && !out_.empty()) {
    iovec vectors[kMaxIovecs];
    size_t used = 0;
    for (auto it = out_.begin(); it != out_.end() && used < kMaxIovecs; ++it, ++used) {
      // Only the front frame can be partly written, so only it skips outOffset_ bytes.
      const size_t skip = used == 0 ? outOffset_ : 0;
      vectors[used].iov_base = it->bytes.data() + skip;
      vectors[used].iov_len = it->bytes.size() - skip;
    }
    msghdr header{};
    header.msg_iov = vectors;
    header.msg_iovlen = used;
    const ssize_t sent = ::sendmsg(socket_, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
      return errno;
    }
    size_t left = static_cast<size_t>(sent);
    while (left > 0) {
      const size_t remaining = out_.front().bytes.size() - outOffset_;
      if (left < remaining) {
        outOffset_ += left;
        break;
      }
      left -= remaining;
      out_.pop_front();  // a one-way message is delivered once its frame is out
      outOffset_ = 0;
    }
  }
  return 0;
}

}  // namespace platform::xpc
