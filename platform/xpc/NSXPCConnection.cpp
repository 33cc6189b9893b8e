#include "platform/xpc/NSXPCConnection.h"

#include <sys/eventfd.h>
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
  const std::string line = "xpc: " + text + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

namespace {
std::mutex peerCheckMutex;
std::function<bool(uid_t)>& peerCheckOverride() {
  static auto* check = new std::function<bool(uid_t)>();
  return *check;
}
}  // namespace

void setPrivilegedPeerCheckForTesting(std::function<bool(uid_t)> accepts) {
  std::lock_guard lock(peerCheckMutex);
  peerCheckOverride() = std::move(accepts);
}

bool privilegedPeerAccepted(uid_t uid) {
  {
    std::lock_guard lock(peerCheckMutex);
    if (peerCheckOverride())
      return peerCheckOverride()(uid);
  }
  return uid == 0 || (systemRootIsSandbox() && uid == ::getuid());
}

// --- Core -------------------------------------------------------------------------------------

Core::Core(std::string service, NSXPCConnectionOptions options)
    : service_(std::move(service)),
      options_(options),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_)
    reportLine(service_ + ": eventfd: " + std::strerror(errno));
}

void Core::setInterface(std::shared_ptr<const NSXPCInterface> interface) {
  std::lock_guard lock(mutex_);
  interface_ = std::move(interface);
}

std::shared_ptr<const NSXPCInterface> Core::interface() const {
  std::lock_guard lock(mutex_);
  return interface_;
}

void Core::setInvalidationHandler(std::function<void()> handler) {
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

void Core::wakeLocked() {
  if (wakePending_)
    return;
  wakePending_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof(one));
}

void Core::enqueue(OutgoingMessage message) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(message));
  wakeLocked();
}

void Core::requestInvalidate() {
  std::lock_guard lock(mutex_);
  invalidateRequested_ = true;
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
  batch.invalidate = std::exchange(invalidateRequested_, false);
  batch.stop = stopRequested_;
  wakePending_ = false;
  return batch;
}

std::shared_ptr<const std::function<void()>> Core::interruptionHandler() const {
  std::lock_guard lock(mutex_);
  return interruptionHandler_;
}

Core::Handlers Core::takeHandlers() {
  std::lock_guard lock(mutex_);
  return Handlers{std::move(invalidationHandler_), std::move(interruptionHandler_)};
}

namespace {

// --- Connection and proxy ---------------------------------------------------------------------

class Connection final : public NSXPCConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::string service, NSXPCConnectionOptions options)
      : core_(std::make_shared<Core>(std::move(service), options)) {}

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

  Core& core() { return *core_; }

 private:
  const std::shared_ptr<Core> core_;
  std::mutex threadMutex_;
  std::thread thread_;
  bool resumed_ = false;
};

class Proxy final : public NSXPCRemoteObjectProxy {
 public:
  Proxy(std::shared_ptr<Connection> connection, XPCErrorHandler handler)
      : connection_(std::move(connection)),
        errorHandler_(std::make_shared<const XPCErrorHandler>(std::move(handler))) {}

  bool conformsToProtocol(std::string_view protocolName) const override {
    const auto interface = connection_->core().interface();
    return interface != nullptr && interface->protocol().name == protocolName;
  }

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
  return std::make_shared<Proxy>(shared_from_this(), std::move(handler));
}

}  // namespace
}  // namespace platform::xpc

std::shared_ptr<NSXPCConnection> NSXPCConnection::initWithMachServiceName(
    const std::string& name, NSXPCConnectionOptions options) {
  return std::make_shared<platform::xpc::Connection>(name, options);
}
