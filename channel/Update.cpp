// After the version check: store its verdict and, after a replacement, move to the new helper.
#include "channel/VPNPlugin.h"
#include "helper/Diagnostics.h"
#include "platform/dispatch/DispatchQueue.h"

void VPNPlugin::finishUpdate(UpdateOutcome outcome) {
  // current stops further checks, and noVerdict empties hasUpdate so the next access checks again.
  // Only replaced goes on to swap helpers.
  switch (outcome) {
    case UpdateOutcome::current:
      hasUpdate = false;
      return;
    case UpdateOutcome::noVerdict:
      hasUpdate.reset();
      return;
    case UpdateOutcome::replaced:
      hasUpdate = true;
      break;
  }
  if (!remote)
    return;
  // The old helper is told to exit and is dropped. After reconnectDelay (2 s),
  // reconnectAfterUpdate reconnects only if the tunnel is still on.
  remote->exitHelper();
  remote.reset();
  DispatchQueue& queue = DispatchQueue::main();
  std::weak_ptr<VPNPlugin> weak = weak_from_this();
  queue.asyncAfter(queue.now() + reconnectDelay, [weak] {
    if (auto plugin = weak.lock())
      plugin->reconnectAfterUpdate();
  });
}

void VPNPlugin::reconnectAfterUpdate() {
  if (!vpnOn)
    return;
  if (!remote) {
    try {
      remote = system_.getRemote(shared_from_this());
    } catch (const XPCError& error) {
      // No UI call waits here, so a failed connect is only logged.
      printLine("New XPC connection after update error. " + error.localizedDescription());
    }
  }
  if (remote)
    accessAndRestore(remote);
}
