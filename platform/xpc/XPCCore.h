// Internal to platform/xpc: the state an NSXPCConnection shares with its delivery thread, and the
// delivery loop itself.
//
// Core is owned jointly by the connection object and its delivery thread, so that the thread can
// finish its work (and the connection can be dropped from a handler running on that thread)
// without either outliving what it uses. It holds the messages queued for the delivery thread and
// the sending side of the socket: the messages waiting for their replies, and the frames not yet
// written (see the locks below). The delivery thread connects, reads, and runs every user
// callback, never under a lock. While the connection is established and no queued message waits,
// a sender frames its message and writes it itself, non-blocking, so frames never interleave and
// go out in the order they were sent; a sender on a run loop's thread writes at the end of the
// loop's turn, all the turn's messages at once. What the socket does not take at once is left for
// the delivery thread, which writes it when the socket is writable.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/io/Fd.h"
#include "platform/xpc/NSXPCConnection.h"

namespace platform::xpc {

// Foundation's public code for a message the connection could not send as asked.
inline constexpr int64_t kXPCConnectionReplyInvalid = 4101;

// One message on its way from invoke() to the delivery thread.
struct OutgoingMessage {
  std::shared_ptr<const NSXPCInterface> interface;  // keeps `selector` alive
  const XPCSelector* selector = nullptr;
  std::vector<std::string> arguments;
  XPCReplyHandler reply;  // set exactly when selector->hasReply
  std::shared_ptr<const XPCErrorHandler> errorHandler;
  std::optional<NSError> failure;  // set: fail through the error handler without sending
};

// A message with a reply, written or about to be, until it is answered or fails.
struct PendingReply {
  const XPCSelector* selector = nullptr;  // kept alive by the core, which keeps every interface
  XPCReplyHandler reply;
  std::shared_ptr<const XPCErrorHandler> errorHandler;
};

// One encoded frame waiting to be written. A one-way message keeps its error handler here until
// its frame is out; a message with a reply keeps it in its PendingReply.
struct OutFrame {
  std::vector<uint8_t> bytes;
  uint64_t sequence = 0;
  std::shared_ptr<const XPCErrorHandler> oneWayErrorHandler;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::string service, NSXPCConnectionOptions options);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::string& service() const { return service_; }
  NSXPCConnectionOptions options() const { return options_; }

  // Any thread.
  void setInterface(std::shared_ptr<const NSXPCInterface> interface);
  std::shared_ptr<const NSXPCInterface> interface() const;
  void setInvalidationHandler(std::function<void()> handler);
  void setInterruptionHandler(std::function<void()> handler);
  // Writes the message itself while the connection is established and nothing waits before it
  // (on a run loop's thread, at the end of the loop's turn, together with the turn's other
  // messages); queues it for the delivery thread otherwise (and always when it carries a failure).
  void enqueue(OutgoingMessage message);
  void requestInvalidate();
  void requestStop();
  // Messages queued while no delivery thread ever ran; the caller destroys them off the lock.
  std::vector<OutgoingMessage> takeQueued();

  // Delivery thread.
  int wakeFd() const { return wake_.get(); }
  struct Batch {
    std::vector<OutgoingMessage> messages;
    bool invalidate = false;
    bool stop = false;
  };
  Batch take();
  std::shared_ptr<const std::function<void()>> interruptionHandler() const;
  // Moves both handlers out (the connection keeps none after invalidation).
  struct Handlers {
    std::shared_ptr<const std::function<void()>> invalidation;
    std::shared_ptr<const std::function<void()>> interruption;
  };
  Handlers takeHandlers();

  // Delivery thread: the sending side of an established connection on `socket`, which the
  // delivery thread owns and keeps open until detach() returns.
  void attach(int socket);
  // Frames `backlog` (emptied) after everything framed before, writes what the socket takes, and
  // lets senders write their own messages when nothing else is queued. 0, or the errno of a write
  // that failed.
  int send(std::deque<OutgoingMessage>& backlog);
  // Writes what the socket takes of the frames waiting. 0, or the errno of a write that failed.
  int flush();
  // Whether frames wait for the socket to become writable.
  bool hasOutput() const;
  // The selector of the message that `id` answers, or null when none waits for it (`issued` then
  // tells whether the id was ever sent). Only the delivery thread removes waiting messages, so the
  // selector stays valid for it until it calls takePending(id) or detach().
  const XPCSelector* pendingSelector(int64_t id, bool& issued) const;
  // Removes and returns the message that `id` answers; it must be waiting.
  PendingReply takePending(int64_t id);
  // The socket is gone: takes what was left unwritten or unanswered. From now on senders queue.
  struct Detached {
    std::map<int64_t, PendingReply> pending;
    std::deque<OutFrame> unwritten;
    uint64_t nextSequence = 0;
  };
  Detached detach();

 private:
  void wakeLocked();
  void flushAtEndOfTurn();
  // A sender's write: what the socket takes now, the rest left for the delivery thread (woken to
  // wait for the socket). Takes the held writeMutex_ and releases it.
  void writeAsSender(std::unique_lock<std::mutex> write);
  OutFrame frameLocked(OutgoingMessage message);  // holds mutex_
  int flushLocked();                              // holds writeMutex_

  const std::string service_;
  const NSXPCConnectionOptions options_;
  platform::io::UniqueFd wake_;

  mutable std::mutex mutex_;
  std::shared_ptr<const NSXPCInterface> interface_;
  // Interfaces replaced while messages may still wait for replies through their selectors.
  std::vector<std::shared_ptr<const NSXPCInterface>> replacedInterfaces_;
  std::shared_ptr<const std::function<void()>> invalidationHandler_;
  std::shared_ptr<const std::function<void()>> interruptionHandler_;
  std::vector<OutgoingMessage> queued_;
  bool invalidateRequested_ = false;
  bool stopRequested_ = false;
  bool wakePending_ = false;

  // The sending side. Lock order: mutex_, then writeMutex_. A frame is numbered under mutex_
  // and joins out_ under writeMutex_, taken before mutex_ is let go, so frames are written in
  // the order they were numbered while the socket write itself holds only writeMutex_.
  bool attached_ = false;  // guarded by mutex_: a socket is attached
  bool direct_ = false;    // guarded by mutex_: attached, and nothing queued for the thread
  std::map<int64_t, PendingReply> pending_;  // guarded by mutex_
  // Guarded by mutex_. Every message gets the next sequence number when it is framed; one with a
  // reply uses it as its wire id, so ids are unique on the connection and only ever grow.
  uint64_t nextSequence_ = 1;

  std::mutex writeMutex_;
  int socket_ = -1;           // guarded by writeMutex_; -1 when there is none
  std::deque<OutFrame> out_;  // guarded by writeMutex_
  size_t outOffset_ = 0;      // guarded by writeMutex_: bytes of out_.front() already written
  std::atomic<bool> hasOutput_{false};
  bool endOfTurnFlush_ = false;  // guarded by writeMutex_: a flush waits for a turn's end  //
                                 // !out_.empty(), readable without the lock
};

// The body of a connection's delivery thread; returns when the connection was released.
void runDeliveryLoop(std::shared_ptr<Core> core);

// Whether a privileged connection accepts a server running as `uid`.
bool privilegedPeerAccepted(uid_t uid);

// One line on standard error, written at once.
void reportLine(const std::string& text);

}  // namespace platform::xpc
