// The command handlers: each sends at most one helper operation as a guarded call.
#include "channel/VPNPlugin.h"
#include "platform/dispatch/DispatchQueue.h"

// Reuses the cached interface when there is one. Otherwise it asks system_ for a new one and
// caches it, so later calls share that connection until something resets remote.
std::shared_ptr<FRWHelperProtocol> VPNPlugin::obtainRemote(ReplyHolder& holder) {
  if (remote)
    return remote;
  try {
    remote = system_.getRemote(shared_from_this());
    return remote;
  } catch (const XPCError& error) {
    // After a failed connect no interface is cached, so the next call tries again. This call is
    // answered here with the error record, and the null return tells guardedCall to send nothing.
    remote.reset();
    holder.deliver(flutter::ErrorEnvelope{"xpc_connection_error", error.localizedDescription(),
                                          flutter::Value()});
    return nullptr;
  }
}

// holder, obtainRemote, guard, arguments and send (inside `send`), then the timeout.
namespace {
// A call's holder and guard live exactly as long as each other (both are held by the completion
// and the timeout), so they share one allocation.
struct CallState {
  explicit CallState(flutter::MethodResult result) : holder(std::move(result)) {}
  ReplyHolder holder;
  ReplyGuard guard;
};
}  // namespace

template <class Send>
void VPNPlugin::guardedCall(flutter::MethodResult result, Send send) {
  // One allocation owns both parts. The aliasing constructors below hand out pointers to each
  // member that share its ownership, so the CallState lives until both the completion and the
  // timeout let go.
  auto call = std::make_shared<CallState>(std::move(result));
  std::shared_ptr<ReplyHolder> holder(call, &call->holder);
  const std::shared_ptr<FRWHelperProtocol> target = obtainRemote(*holder);
  // obtainRemote has already answered the call, so no guard or timeout is made for it.
  if (!target)
    return;
  std::shared_ptr<ReplyGuard> guard(call, &call->guard);
  send(*target, guard, holder);
  // The completion built inside send keeps its own copies of guard and holder, and the timeout
  // takes these. Both can then try to answer, and the guard settles which one does.
  scheduleReplyTimeout(std::move(guard), std::move(holder));
}

using Guard = std::shared_ptr<ReplyGuard>;
using Holder = std::shared_ptr<ReplyHolder>;

void VPNPlugin::handleInit(flutter::MethodResult result) {
  guardedCall(std::move(result), [this](FRWHelperProtocol& target, Guard guard, Holder holder) {
    target.tunnelInit(dylib, deviceApp.value_or(""), deviceName.value_or(""),
                      deviceBrand.value_or(""), deviceModel.value_or(""),
                      deviceOsVersion.value_or(""), plainCompletion(guard, holder));
  });
}

void VPNPlugin::handleGetTunnelVersion(flutter::MethodResult result) {
  guardedCall(std::move(result), [this](FRWHelperProtocol& target, Guard guard, Holder holder) {
    target.getTunnelVersion(dylib, versionCompletion(guard, holder));
  });
}

void VPNPlugin::handleOn(flutter::MethodResult result) {
  guardedCall(std::move(result), [this](FRWHelperProtocol& target, Guard guard, Holder holder) {
    target.iosOn(dylib, tlsMode.value_or("0"), plainCompletion(guard, holder));
  });
}

void VPNPlugin::handleOff(flutter::MethodResult result) {
  guardedCall(std::move(result), [this](FRWHelperProtocol& target, Guard guard, Holder holder) {
    target.iosOff(dylib, plainCompletion(guard, holder));
  });
}

void VPNPlugin::handleSetHive(flutter::MethodResult result) {
  // The dispatcher has just overwritten these three fields from this call's arguments. If any of
  // them is missing, the call gets the empty reply and the helper is not contacted.
  if (!ip || !port || !hive) {
    result.success();
    return;
  }
  guardedCall(std::move(result), [this](FRWHelperProtocol& target, Guard guard, Holder holder) {
    target.setHive(dylib, *ip, *port, *hive, ipv6Enable.value_or("off"),
                   plainCompletion(guard, holder));
  });
}

void VPNPlugin::handleSetToken(flutter::MethodResult result) {
  // Same rule as set_hive: all five token settings must be present, or the empty reply is sent at
  // once.
  if (!app || !uid || !token || !device || !version) {
    result.success();
    return;
  }
  guardedCall(std::move(result), [this](FRWHelperProtocol& target, Guard guard, Holder holder) {
    target.setToken(dylib, *app, *uid, *token, *device, *version, plainCompletion(guard, holder));
  });
}

void VPNPlugin::handleSetForceRouting(flutter::MethodResult result) {
  if (!state) {
    result.success();
    return;
  }
  guardedCall(std::move(result), [this](FRWHelperProtocol& target, Guard guard, Holder holder) {
    target.setForce(dylib, *state, plainCompletion(guard, holder));
  });
}

void VPNPlugin::handleSetRules(flutter::MethodResult result) {
  if (!rules) {
    result.success();
    return;
  }
  guardedCall(std::move(result), [this](FRWHelperProtocol& target, Guard guard, Holder holder) {
    target.setRule(dylib, *rules, plainCompletion(guard, holder));
  });
}

void VPNPlugin::handleAccess(flutter::MethodResult result) {
  guardedCall(std::move(result), [this](FRWHelperProtocol& target, Guard guard, Holder holder) {
    // An empty hasUpdate means no check has a verdict yet. Setting it to false first stops a
    // second access call from starting another check before finishUpdate stores the outcome.
    if (!hasUpdate) {
      // The version query goes out on the connection before the access operation.
      hasUpdate = false;
      std::weak_ptr<VPNPlugin> weak = weak_from_this();
      xpcService.checkHelperVersion(
          remote, *this,
          [weak](UpdateOutcome outcome) {
            // The outcome moves onto the main queue, where hasUpdate and remote may be touched.
            // The weak reference lets a destroyed plugin skip it.
            DispatchQueue::main().async([weak, outcome] {
              if (auto plugin = weak.lock())
                plugin->finishUpdate(outcome);
            });
          },
          system_.installHelper);
    }
    target.access(dylib, accessCompletion(guard, holder));
  });
}
