/*
 * Implements the connection and proxy objects on top of a shared Core, which holds the message
 * queue, interface, handlers and socket state. resume() starts a delivery thread running
 * runDeliveryLoop, and that thread holds its own shared pointer to the core. Each proxy checks an
 * invoke against the current interface and enqueues an OutgoingMessage on the core; a message that
 * fails the checks is still enqueued, carrying a failure error. Every proxy holds its connection,
 * so the connection's destructor runs only after the connection and all its proxies are dropped;
 * it then stops the core and joins or detaches the thread.
 */
#include "platform/xpc/NSXPCConnection.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/foundation/NSBundle.h"
#include "platform/xpc/XPCCore.h"
#include "platform/xpc/XPCTesting.h"

// --- NSXPCInterface ---------------------------------------------------------------------------

std::shared_ptr<NSXPCInterface> NSXPCInterface::interfaceWithProtocol(XPCProtocol protocol) {
  return std::make_shared<NSXPCInterface>(std::move(protocol));
}

// Looks up the exact name by linear search. The result points into protocol_, so it stays valid
// only while this interface lives.
const XPCSelector* NSXPCInterface::selector(std::string_view name) const {
  for (const XPCSelector& candidate : protocol_.selectors) {
    if (candidate.name == name)
      return &candidate;
  }
  return nullptr;
}

namespace platform::xpc {

// --- Shared helpers ---------------------------------------------------------------------------

void reportLine(const std::string& text) {
  // The line is built whole and handed to a single write call rather than written in pieces; the
  // result is ignored.
  const std::string line = "xpc: " + text + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

namespace {
std::mutex peerCheckMutex;
// Allocated and never deleted, so the override is never destroyed and stays callable from threads
// still running at exit.
std::function<bool(uid_t)>& peerCheckOverride() {
  static auto* check = new std::function<bool(uid_t)>();
  return *check;
}
}  // namespace

// A non-empty function replaces the default check for every later privilegedPeerAccepted call; an
// empty one restores the default.
void setPrivilegedPeerCheckForTesting(std::function<bool(uid_t)> accepts) {
  std::lock_guard lock(peerCheckMutex);
  peerCheckOverride() = std::move(accepts);
}

// The override runs while the mutex is held. Without an override, uid 0 is accepted; uid 501 is
// accepted only when the system root is a sandbox and getuid() is also 501.
bool privilegedPeerAccepted(uid_t uid) {
  {
    std::lock_guard lock(peerCheckMutex);
    if (peerCheckOverride())
      return peerCheckOverride()(uid);
  }
  return uid == 0 || (systemRootIsSandbox() && uid == ::getuid());
}

namespace {

// --- Connection and proxy ---------------------------------------------------------------------

class Connection final : public NSXPCConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::string service, NSXPCConnectionOptions options)
      : core_(std::make_shared<Core>(std::move(service), options)) {}

  // requestStop comes first so the delivery loop sees the stop. A thread cannot join itself, so
  // the thread is detached when the last reference drops on the delivery thread; its own core
  // pointer keeps the core alive.
  ~Connection() override {
    core_->requestStop();
    std::thread thread;
    {
      std::lock_guard lock(threadMutex_);
      thread = std::move(thread_);
    }
    if (thread.joinable()) {
      // Dropped by a callback on the delivery thread itself: it finishes on its own, holding
      // the core.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    } else {
      // Never resumed: nothing ran and nothing will; the queued messages just go.
      std::vector<OutgoingMessage> dropped = core_->takeQueued();
    }
  }

  void setRemoteObjectInterface(std::shared_ptr<NSXPCInterface> interface) override {
    core_->setInterface(std::move(interface));
  }
  void setInvalidationHandler(std::function<void()> handler) override {
    core_->setInvalidationHandler(std::move(handler));
  }
  void setInterruptionHandler(std::function<void()> handler) override {
    core_->setInterruptionHandler(std::move(handler));
  }

  // Only the first call starts a thread. std::thread copies core_, so the thread shares ownership
  // of the core.
  void resume() override {
    std::lock_guard lock(threadMutex_);
    if (resumed_)
      return;
    resumed_ = true;
    thread_ = std::thread(runDeliveryLoop, core_);
  }

  std::shared_ptr<NSXPCRemoteObjectProxy> remoteObjectProxyWithErrorHandler(
      XPCErrorHandler handler) override;

  void invalidate() override { core_->requestInvalidate(); }

  // The reference stays valid while the connection lives, which every proxy ensures by holding it.
  Core& core() { return *core_; }

 private:
  const std::shared_ptr<Core> core_;
  std::mutex threadMutex_;
  std::thread thread_;
  bool resumed_ = false;
};

class Proxy final : public NSXPCRemoteObjectProxy {
 public:
  // Every message of this proxy shares this one const handler instead of copying the std::function
  // per message.
  Proxy(std::shared_ptr<Connection> connection, XPCErrorHandler handler)
      : connection_(std::move(connection)),
        errorHandler_(std::make_shared<const XPCErrorHandler>(std::move(handler))) {}

  // Reads the interface at call time, so the answer follows any later setRemoteObjectInterface.
  bool conformsToProtocol(std::string_view protocolName) const override {
    const auto interface = connection_->core().interface();
    return interface != nullptr && interface->protocol().name == protocolName;
  }

  // Checks run in order and the first failure wins: interface set, selector declared, argument
  // count, reply presence. The assignment inside the second condition also sets message.selector
  // for framing. Example: a selector taking 2 arguments called with 3 reports "… takes 2
  // arguments, not 3".
  void invoke(std::string_view selectorName, std::vector<std::string> arguments,
              XPCReplyHandler reply) override {
    Core& core = connection_->core();
    OutgoingMessage message;
    message.interface = core.interface();
    message.arguments = std::move(arguments);
    message.errorHandler = errorHandler_;
    std::string problem;
    if (message.interface == nullptr) {
      problem = "no remote object interface is set";
    } else if ((message.selector = message.interface->selector(selectorName)) == nullptr) {
      problem = "the interface has no selector " + std::string(selectorName);
    } else if (message.arguments.size() != message.selector->argumentCount) {
      problem = std::string(selectorName) + " takes " +
                std::to_string(message.selector->argumentCount) + " arguments, not " +
                std::to_string(message.arguments.size());
    } else if (message.selector->hasReply != static_cast<bool>(reply)) {
      problem = std::string(selectorName) +
                (message.selector->hasReply ? " needs a reply handler" : " has no reply");
    }
    // Queued in every case, so that an unused reply handler is released on the delivery thread
    // like every other.
    message.reply = std::move(reply);
    // Core::enqueue never writes a message carrying a failure directly; it queues it for the
    // delivery thread.
    if (!problem.empty()) {
      reportLine(core.service() + ": invalid message: " + problem);
      message.failure =
          NSError{NSCocoaErrorDomain, kXPCConnectionReplyInvalid,
                  "Invalid message to service named " + core.service() + ": " + problem + "."};
    }
    core.enqueue(std::move(message));
  }

 private:
  const std::shared_ptr<Connection> connection_;
  const std::shared_ptr<const XPCErrorHandler> errorHandler_;
};

std::shared_ptr<NSXPCRemoteObjectProxy> Connection::remoteObjectProxyWithErrorHandler(
    XPCErrorHandler handler) {
  // shared_from_this needs the Connection to be owned by a shared_ptr, which
  // initWithMachServiceName provides.
  return std::make_shared<Proxy>(shared_from_this(), std::move(handler));
}

}  // namespace
}  // namespace platform::xpc

std::shared_ptr<NSXPCConnection> NSXPCConnection::initWithMachServiceName(
    const std::string& name, NSXPCConnectionOptions options) {
  // The connection comes back unresumed; no thread runs until resume().
  return std::make_shared<platform::xpc::Connection>(name, options);
}
