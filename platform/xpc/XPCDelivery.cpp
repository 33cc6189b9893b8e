// The delivery thread of one NSXPCConnection.
//
// One poll() loop per connection watches the wake eventfd and, while connected, the socket
// (non-blocking; POLLOUT only while bytes wait to be written). This thread connects, reads every
// reply and writes the messages queued while there was no connection; senders write their own
// messages while the connection is established (see XPCCore.h). Frames are written from one
// queue under the core's lock, so a frame always goes out whole before the next, and a peer that
// stops reading only makes the queue longer: invoke() never waits for it, and replies are still
// read. Every user callback runs here, with no lock held.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "platform/io/Frame.h"
#include "platform/io/Socket.h"
#include "platform/launchd/Launchd.h"
#include "platform/xpc/XPCCore.h"
#include "platform/xpc/XPCReply.h"

namespace platform::xpc {
namespace {

using Clock = std::chrono::steady_clock;
using platform::io::FrameReader;
using platform::io::UniqueFd;

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerWakeup = 16;  // then give writes and the wake queue a turn
constexpr int kConnectAttempts = 4;
// How long a new connection is watched, before anything is written to it, for a reset by a
// listener that is going away (see connect()).
constexpr int kConnectGraceMs = 10;

class DeliveryLoop {
 public:
  explicit DeliveryLoop(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  void run();

 private:
  enum class State { kIdle, kConnected, kWaitingForLaunch, kInvalid };

  // A message that could not be delivered, for its error handler.
  struct Failed {
    uint64_t sequence;
    std::shared_ptr<const XPCErrorHandler> errorHandler;
  };

  void accept(OutgoingMessage message);
  void connect();
  void send();
  void flush();
  void readAvailable();
  bool drainFrames();
  bool handleReply(const std::vector<uint8_t>& payload);
  void connectionLost(const std::string& reason);
  void invalidate(const std::string& reason, bool report);
  std::vector<Failed> detach(bool withBacklog);
  NSError error(int64_t code, const std::string& detail) const;
  static void fail(const std::shared_ptr<const XPCErrorHandler>& handler, const NSError& error);

  const std::shared_ptr<Core> core_;
  State state_ = State::kIdle;
  UniqueFd socket_;
  FrameReader reader_;
  std::deque<OutgoingMessage> backlog_;  // taken from the core, not yet framed
  Clock::time_point retryAt_{};
  std::vector<uint8_t> readBuffer_ = std::vector<uint8_t>(kReadChunk);
};

void DeliveryLoop::run() {
  for (;;) {
    pollfd fds[2] = {{core_->wakeFd(), POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (state_ == State::kConnected) {
      fds[1] = {socket_.get(), static_cast<short>(POLLIN | (core_->hasOutput() ? POLLOUT : 0)), 0};
      count = 2;
    }
    int timeout = -1;
    if (state_ == State::kWaitingForLaunch) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(retryAt_ - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
      reportLine(core_->service() + ": poll: " + std::strerror(errno));
    }

    // Replies that have arrived are delivered before anything queued after them is looked at.
    if (count == 2 && state_ == State::kConnected) {
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
        readAvailable();
      if (state_ == State::kConnected && (fds[1].revents & POLLOUT))
        flush();
    }
    if (fds[0].revents & POLLIN) {
      Core::Batch batch = core_->take();
      for (OutgoingMessage& message : batch.messages)
        accept(std::move(message));
      batch.messages.clear();
      if (batch.stop) {
        // Nobody holds the connection any more: it goes quietly. The owner let go of it, so its
        // invalidation handler (which reports a lost helper) has nothing to report.
        core_->takeHandlers();
        // Messages sent before the release still go out (a one-way exitHelper is typically the
        // last word), as far as the socket takes them without waiting.
        if (state_ == State::kConnected)
          send();
        invalidate("the connection was released", false);
        return;
      }
      if (batch.invalidate)
        invalidate("the connection was invalidated by its owner", false);
    }
    if (state_ == State::kWaitingForLaunch && Clock::now() >= retryAt_)
      state_ = State::kIdle;
    if (state_ == State::kIdle && !backlog_.empty())
      connect();
    // Also when nothing was taken: senders may write their own messages again.
    if (state_ == State::kConnected)
      send();
  }
}

NSError DeliveryLoop::error(int64_t code, const std::string& detail) const {
  const std::string what = code == NSXPCConnectionInterrupted ? "interrupted" : "invalidated";
  std::string description = "The connection to service named " + core_->service() + " was " + what;
  if (!detail.empty())
    description += ": " + detail;
  return NSError{NSCocoaErrorDomain, code, description + "."};
}

void DeliveryLoop::fail(const std::shared_ptr<const XPCErrorHandler>& handler,
                        const NSError& error) {
  if (handler && *handler)
    (*handler)(error);
}

void DeliveryLoop::accept(OutgoingMessage message) {
  if (message.failure) {
    fail(message.errorHandler, *message.failure);
  } else if (state_ == State::kInvalid) {
    fail(message.errorHandler, error(NSXPCConnectionInvalid, ""));
  } else {
    backlog_.push_back(std::move(message));
  }
}

bool resetBeforeAccepted(int fd) {
  pollfd entry{fd, 0, 0};  // only errors and hang-ups
  if (::poll(&entry, 1, kConnectGraceMs) != 1 || !(entry.revents & POLLERR))
    return false;
  int error = 0;
  socklen_t size = sizeof(error);
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == ECONNRESET;
}

void DeliveryLoop::connect() {
  const std::string& service = core_->service();
  if (!launchd::isValidServiceName(service)) {
    invalidate("not a valid service name", true);
    return;
  }
  const std::string path = launchd::serviceSocketPath(service);
  bool launched = false;
  std::string lastError;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    auto connected = platform::io::connectUnix(path);
    if (connected) {
      if (core_->options() & NSXPCConnectionPrivileged) {
        // Before a single byte goes out: a refused server must never see a message.
        const auto peer = platform::io::peerCredentials(connected->get());
        if (!peer || !privilegedPeerAccepted(peer->uid)) {
          invalidate(peer ? "the server runs as user " + std::to_string(peer->uid) +
                                ", not a privileged one"
                          : "the server's credentials cannot be read",
                     true);
          return;
        }
      }
      // A server that exits releases its accepted connections before its listening socket, so
      // a reconnect right after an interruption can land in the backlog of a listener that is
      // going away, and is then reset without ever being accepted. Nothing has been written
      // yet, so such a connection is simply made again (then refused, and the job launched).
      if (!launched && resetBeforeAccepted(connected->get())) {
        lastError = "reset before being accepted";
        continue;
      }
      platform::io::setNonBlocking(connected->get(), true);
      socket_ = std::move(*connected);
      reader_ = FrameReader();
      state_ = State::kConnected;
      core_->attach(socket_.get());
      return;
    }
    lastError = connected.error();
    if (launched)
      break;
    const launchd::Activation activation = launchd::activate(service);
    switch (activation.status) {
      case launchd::ActivationStatus::kLaunched:
        launched = true;
        break;
      case launchd::ActivationStatus::kAlreadyListening:
        break;
      case launchd::ActivationStatus::kThrottled:
        state_ = State::kWaitingForLaunch;
        retryAt_ = activation.retryAt;
        return;
      case launchd::ActivationStatus::kNoJob:
        invalidate("nothing listens at " + path + " and no launchd job provides the service", true);
        return;
      case launchd::ActivationStatus::kFailed:
        invalidate("cannot launch the job " + activation.label + ": " + activation.error, true);
        return;
    }
  }
  invalidate("cannot connect: " + lastError, true);
}

void DeliveryLoop::send() {
  if (const int error = core_->send(backlog_); error != 0)
    connectionLost(std::string("write: ") + std::strerror(error));
}

void DeliveryLoop::flush() {
  if (const int error = core_->flush(); error != 0)
    connectionLost(std::string("write: ") + std::strerror(error));
}

void DeliveryLoop::readAvailable() {
  for (int round = 0; round < kReadsPerWakeup && state_ == State::kConnected; ++round) {
    const ssize_t n = ::recv(socket_.get(), readBuffer_.data(), readBuffer_.size(), MSG_DONTWAIT);
    if (n > 0) {
      reader_.feed(std::span<const uint8_t>(readBuffer_.data(), static_cast<size_t>(n)));
      if (!drainFrames())
        return;
      if (static_cast<size_t>(n) < readBuffer_.size())
        return;
    } else if (n == 0) {
      connectionLost("closed by the server");
      return;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      connectionLost(std::string("read: ") + std::strerror(errno));
      return;
    }
  }
}

bool DeliveryLoop::drainFrames() {
  std::vector<uint8_t> payload;
  for (;;) {
    switch (reader_.next(payload)) {
      case FrameReader::Status::kNeedMore:
        return true;
      case FrameReader::Status::kOversized:
        reportLine(core_->service() + ": protocol error: a reply frame is over the size limit");
        connectionLost("protocol error");
        return false;
      case FrameReader::Status::kFrame:
        if (!handleReply(payload)) {
          connectionLost("protocol error");
          return false;
        }
        break;
    }
  }
}

bool DeliveryLoop::handleReply(const std::vector<uint8_t>& payload) {
  const std::string& service = core_->service();
  auto reply = decodeReplyFrame(payload);
  if (!reply) {
    reportLine(service + ": protocol error: " + reply.error());
    return false;
  }
  const int64_t id = reply->id;
  bool issued = false;
  const XPCSelector* answering = core_->pendingSelector(id, issued);
  if (answering == nullptr) {
    reportLine(service + ": dropped a reply with " + (issued ? "already answered" : "unknown") +
               " id " + std::to_string(id));
    return true;
  }
  const XPCSelector& selector = *answering;
  auto delivered = shapeReplyValues(selector, reply->values);
  if (!delivered) {
    // A reply of the wrong shape answers nothing: the message still waits for its answer.
    reportLine(service + ": dropped a reply to " + selector.name + " (id " + std::to_string(id) +
               ") whose values have the wrong shape");
    return true;
  }
  core_->takePending(id).reply(std::move(*delivered));
  return true;
}

// Ends the sending side: the socket closes after the core has let go of it, so that no sender
// writes to a descriptor number that is reused. Returns the messages that were not delivered, in
// the order they were sent, with the backlog after them when `withBacklog` (otherwise it waits for
// the next connection); their completions are released here, before any handler runs.
std::vector<DeliveryLoop::Failed> DeliveryLoop::detach(bool withBacklog) {
  Core::Detached left = core_->detach();
  socket_.reset();
  reader_ = FrameReader();
  std::vector<Failed> failed;
  failed.reserve(left.pending.size() + left.unwritten.size() + backlog_.size());
  for (auto& [id, pending] : left.pending)
    failed.push_back({static_cast<uint64_t>(id), std::move(pending.errorHandler)});
  for (OutFrame& frame : left.unwritten) {
    if (frame.oneWayErrorHandler)
      failed.push_back({frame.sequence, std::move(frame.oneWayErrorHandler)});
  }
  std::sort(failed.begin(), failed.end(),
            [](const Failed& a, const Failed& b) { return a.sequence < b.sequence; });
  if (withBacklog) {
    uint64_t sequence = left.nextSequence;
    for (OutgoingMessage& message : backlog_)
      failed.push_back({sequence++, std::move(message.errorHandler)});
    std::deque<OutgoingMessage> unsent;
    unsent.swap(backlog_);
  }
  return failed;
}

void DeliveryLoop::connectionLost(const std::string& reason) {
  reportLine(core_->service() + ": connection interrupted: " + reason);
  state_ = State::kIdle;
  const std::vector<Failed> failed = detach(false);
  const NSError interrupted = error(NSXPCConnectionInterrupted, "");
  for (const Failed& message : failed)
    fail(message.errorHandler, interrupted);
  if (const auto handler = core_->interruptionHandler(); handler && *handler)
    (*handler)();
}

void DeliveryLoop::invalidate(const std::string& reason, bool report) {
  if (state_ == State::kInvalid)
    return;
  if (report)
    reportLine(core_->service() + ": connection invalidated: " + reason);
  state_ = State::kInvalid;
  const std::vector<Failed> failed = detach(true);
  const NSError invalid = error(NSXPCConnectionInvalid, report ? reason : "");
  for (const Failed& message : failed)
    fail(message.errorHandler, invalid);
  // Released once run: an invalidated connection holds no handler (and so no cycle through one).
  Core::Handlers handlers = core_->takeHandlers();
  if (handlers.invalidation && *handlers.invalidation)
    (*handlers.invalidation)();
}

}  // namespace

void runDeliveryLoop(std::shared_ptr<Core> core) {
  ::pthread_setname_np(::pthread_self(), "frw-xpc");
  DeliveryLoop loop(std::move(core));
  loop.run();
}

}  // namespace platform::xpc
