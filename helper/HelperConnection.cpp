// getRemote and connectHelper: the privileged connection to the helper daemon and its handlers.
#include <mutex>
#include <optional>

#include "channel/VPNPlugin.h"
#include "helper/Diagnostics.h"
#include "helper/FRWHelperRemote.h"
#include "helper/FRWXPC.h"
#include "platform/dispatch/DispatchQueue.h"

namespace {

// The last error the proxy's error handler received. Written on the delivery thread, read on the
// caller's thread.
class ErrorHolder {
 public:
  void store(const NSError& error) {
    std::lock_guard lock(mutex_);
    error_ = error;
  }
  std::optional<NSError> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<NSError> error_;
};

}  // namespace

std::shared_ptr<FRWHelperProtocol> FRWXPC::getRemote(
    const std::shared_ptr<VPNPlugin>& plugin) const {
  auto errors = std::make_shared<ErrorHolder>();
  if (!NSFileManager::defaultManager().fileExistsAtPath(kInstalledHelperPath)) {
    const FRWXPC::Installer& install = plugin->helperSystem().installHelper;
    if (install) {
      install();
    } else {
      installHelper();
    }
  }
  std::shared_ptr<NSXPCConnection> connection = connectHelper(plugin);
  std::shared_ptr<NSXPCRemoteObjectProxy> proxy = connection->remoteObjectProxyWithErrorHandler(
      [errors](const NSError& error) { errors->store(error); });
  if (proxy && proxy->conformsToProtocol(kFRWHelperProtocolName)) {
    return std::make_shared<FRWHelperRemote>(std::move(proxy), std::move(connection));
  }
  const std::optional<NSError> recorded = errors->error();
  throw XPCError::helperConnection(recorded ? recorded->localizedDescription : "Unknown error");
}

std::shared_ptr<NSXPCConnection> FRWXPC::connectHelper(const std::shared_ptr<VPNPlugin>& plugin) {
  std::shared_ptr<NSXPCConnection> connection =
      NSXPCConnection::initWithMachServiceName(kHelperMachServiceName, NSXPCConnectionPrivileged);
  connection->setRemoteObjectInterface(
      NSXPCInterface::interfaceWithProtocol(frwHelperProtocolDescription()));

  // Delivery thread. Reports the loss; then, on the main queue, lets go of this connection's proxy
  // so that the next command connects anew instead of timing out against a dead connection.
  const NSXPCConnection* identity = connection.get();
  std::weak_ptr<VPNPlugin> weakPlugin = plugin;
  connection->setInvalidationHandler([identity, weakPlugin] {
    printLine(NSFileManager::defaultManager().fileExistsAtPath(kInstalledHelperPath)
                  ? "Unable to connect to Helper although it is installed"
                  : "Helper is not installed");
    DispatchQueue::main().async([identity, weakPlugin] {
      auto owner = weakPlugin.lock();
      if (owner && owner->remote && owner->remote->isServedBy(identity))
        owner->remote.reset();
    });
  });

  // Delivery thread. The helper process went away: while the tunnel is on, bring it back on the
  // same remote interface. The plugin's fields are read on the main queue.
  connection->setInterruptionHandler([plugin] {
    DispatchQueue::main().async([plugin] {
      if (!plugin->vpnOn || !plugin->remote)
        return;
      plugin->accessAndRestore(plugin->remote);
    });
  });

  connection->resume();
  return connection;
}
