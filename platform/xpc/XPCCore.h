// Internal to platform/xpc: the state an NSXPCConnection shares with its delivery thread, and the
// delivery loop itself.
//
// Core is owned jointly by the connection object and its delivery thread, so that the thread can
// finish its work (and the connection can be dropped from a handler running on that thread)
// without either outliving what it uses. Callers on any thread hand messages and requests to
// Core under its mutex and wake the thread through an eventfd; everything that talks to the
// socket or runs a user callback happens on the delivery thread, never under the mutex.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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

class Core {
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

 private:
  void wakeLocked();

  const std::string service_;
  const NSXPCConnectionOptions options_;
  platform::io::UniqueFd wake_;

  mutable std::mutex mutex_;
  std::shared_ptr<const NSXPCInterface> interface_;
  std::shared_ptr<const std::function<void()>> invalidationHandler_;
  std::shared_ptr<const std::function<void()>> interruptionHandler_;
  std::vector<OutgoingMessage> queued_;
  bool invalidateRequested_ = false;
  bool stopRequested_ = false;
  bool wakePending_ = false;
};

// The body of a connection's delivery thread; returns when the connection was released.
void runDeliveryLoop(std::shared_ptr<Core> core);

// Whether a privileged connection accepts a server running as `uid`.
bool privilegedPeerAccepted(uid_t uid);

// One line on standard error, written at once.
void reportLine(const std::string& text);

}  // namespace platform::xpc
