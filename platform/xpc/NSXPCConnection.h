// NSXPCConnection stand-in: a connection to a Mach service, here a Unix stream socket
// <system root>/var/run/<service>.socket, carrying frames of the standard message codec.
//
//   request  [id, selector, args]   id > 0 with a reply, 0 for a one-way message; args: strings
//   reply    [id, values]           the completion's values in order, shaped as the interface says
//
// Lifecycle: resume() starts the connection's delivery thread; nothing connects until the first
// message. When nothing listens at the socket and a launchd job lists the service under
// MachServices, the job is launched with the listening socket as descriptor 3 (see
// platform/launchd). A privileged connection accepts only a server running as root (or, under a
// sandbox system root, as our own user), checked with SO_PEERCRED before anything is sent.
//   Interrupted: an established connection the peer closed. Pending completions never run; each
//     pending message's proxy error handler runs (NSXPCConnectionInterrupted); the interruption
//     handler runs; the next message connects again.
//   Invalidated: lookup failed, the peer was refused, or invalidate() was called. Every pending
//     and later message fails through its proxy error handler (NSXPCConnectionInvalid); the
//     invalidation handler runs once; the connection never connects again.
// A reply with an unknown or already answered id, or values of the wrong shape, is dropped with a
// line on standard error. A completion runs at most once.
//
// Thread: every method may be called from any thread and never blocks on the socket: while the
// connection is established a message is written by the thread that sends it, as far as the socket
// takes it at once; the rest, and every message sent while there is no connection, is written by
// the connection's delivery thread. Messages go out in the order they were sent. Completions, proxy
// error handlers and both connection handlers run on the delivery thread, in order.
// Lifetime: a proxy keeps its connection alive. When the last reference to the connection and its
// proxies is dropped, the connection is invalidated quietly (pending messages fail through their
// error handlers; the invalidation handler does not run, as nobody holds the connection any more)
// and its thread ends; it is joined, or left to finish by itself when the last reference goes on
// the delivery thread. After invalidation the connection releases its handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/foundation/NSError.h"

enum NSXPCConnectionOptions : uint64_t {
  NSXPCConnectionOptionsNone = 0,
  NSXPCConnectionPrivileged = 1u << 12,  // 4096
};

// The shape of one completion value on the wire.
enum class XPCValueKind { kBool, kOptionalString };

struct XPCSelector {
  std::string name;                 // full selector, e.g. "access:completion:"
  size_t argumentCount = 0;         // string arguments sent
  bool hasReply = false;            // false: one-way (id 0)
  std::vector<XPCValueKind> reply;  // the completion's values, in order
};

struct XPCProtocol {
  std::string name;
  std::vector<XPCSelector> selectors;
};

// A completion value as delivered: a Bool, or a string that may be null.
using XPCReplyValue = std::variant<bool, std::optional<std::string>>;
// Runs on the delivery thread with values already checked against the selector's shape.
using XPCReplyHandler = platform::UniqueFunction<void(std::vector<XPCReplyValue>)>;
// Runs on the delivery thread, once per message of this proxy that could not be answered.
using XPCErrorHandler = std::function<void(const NSError&)>;

class NSXPCInterface {
 public:
  static std::shared_ptr<NSXPCInterface> interfaceWithProtocol(XPCProtocol protocol);
  explicit NSXPCInterface(XPCProtocol protocol) : protocol_(std::move(protocol)) {}
  const XPCProtocol& protocol() const { return protocol_; }
  const XPCSelector* selector(std::string_view name) const;

 private:
  XPCProtocol protocol_;
};

class NSXPCConnection;

class NSXPCRemoteObjectProxy {
 public:
  virtual ~NSXPCRemoteObjectProxy() = default;
  // True when the connection's remote object interface is the protocol named `protocolName`.
  virtual bool conformsToProtocol(std::string_view protocolName) const = 0;
  // Queues one message. `reply` must be set exactly when the selector has a reply. A selector the
  // interface does not declare, or a wrong argument count, is a programming error: it is reported
  // on standard error and fails through the error handler.
  virtual void invoke(std::string_view selector, std::vector<std::string> arguments,
                      XPCReplyHandler reply) = 0;
};

class NSXPCConnection {
 public:
  virtual ~NSXPCConnection() = default;

  static std::shared_ptr<NSXPCConnection> initWithMachServiceName(const std::string& name,
                                                                  NSXPCConnectionOptions options);

  virtual void setRemoteObjectInterface(std::shared_ptr<NSXPCInterface> interface) = 0;
  // Handlers are set before resume().
  virtual void setInvalidationHandler(std::function<void()> handler) = 0;
  virtual void setInterruptionHandler(std::function<void()> handler) = 0;
  virtual void resume() = 0;
  virtual std::shared_ptr<NSXPCRemoteObjectProxy> remoteObjectProxyWithErrorHandler(
      XPCErrorHandler handler) = 0;
  virtual void invalidate() = 0;
};
