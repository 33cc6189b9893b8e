// Replaying the last tunnel settings to a helper instance.
#include "channel/VPNPlugin.h"
#include "platform/dispatch/DispatchQueue.h"

namespace {

// Nobody waits for the replayed operations.
PlainCompletion ignoreCompletion() {
  return [] {};
}

}  // namespace

void VPNPlugin::accessAndRestore(const std::shared_ptr<FRWHelperProtocol>& target) {
  std::weak_ptr<VPNPlugin> weak = weak_from_this();
  // The completion lives in the connection that `target` keeps alive, so it holds `target` weakly:
  // a helper that never answers must not keep its own connection alive forever.
  std::weak_ptr<FRWHelperProtocol> weakTarget = target;
  target->access(dylib, [weak, weakTarget](bool success, OptionalText, OptionalText) {
    // Delivery thread: the replay reads the settings, so it runs on the main queue.
    DispatchQueue::main().async([weak, weakTarget, success] {
      auto plugin = weak.lock();
      auto replayTo = weakTarget.lock();
      if (plugin && replayTo)
        plugin->restoreTunnel(success, replayTo);
    });
  });
}

void VPNPlugin::restoreTunnel(bool success, const std::shared_ptr<FRWHelperProtocol>& target) {
  if (!success || !target)
    return;
  // Running on the main queue, the fields are one consistent snapshot for the whole replay.
  if (!app || !uid || !token || !device || !version || !ip || !port || !hive)
    return;
  target->tunnelInit(dylib, deviceApp.value_or(""), deviceName.value_or(""),
                     deviceBrand.value_or(""), deviceModel.value_or(""),
                     deviceOsVersion.value_or(""), ignoreCompletion());
  target->setToken(dylib, *app, *uid, *token, *device, *version, ignoreCompletion());
  target->setHive(dylib, *ip, *port, *hive, ipv6Enable.value_or("off"), ignoreCompletion());
  target->setForce(dylib, state.value_or("on"), ignoreCompletion());
  if (rules)
    target->setRule(dylib, *rules, ignoreCompletion());
  target->iosOn(dylib, tlsMode.value_or("0"), ignoreCompletion());
}
