// VPNPlugin: the one receiver of the UI layer's commands on the control channel
// "com.ferrowan.app/vpn". It keeps the last tunnel settings the UI layer sent, forwards each
// command to the helper daemon, and answers every call exactly once: with the empty reply, a
// text, or an error record ("xpc_connection_error", or the helper's own code for a failed access).
//
// Thread: every field lives on the main queue and is read and written only there. Helper
// completions arrive on the connection's delivery thread; they decide their race through the
// call's ReplyGuard and post everything else (answers, update outcomes, the replay) to the main
// queue.
// Lifetime: created by registerWithRegistrar, held by the registrar (and, while a connection is
// up, by that connection's interruption handler).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channel/GuardedCall.h"
#include "helper/FRWHelperProtocol.h"
#include "helper/FRWXPC.h"
#include "platform/flutter/MethodChannel.h"

inline constexpr char kVPNChannelName[] = "com.ferrowan.app/vpn";
inline constexpr std::chrono::seconds reconnectDelay{2};

class VPNPlugin final : public flutter::Plugin, public std::enable_shared_from_this<VPNPlugin> {
 public:
  // How the plugin reaches the system. The defaults are FRWXPC's own operations; tests replace
  // them. Thread: called on the main thread (installHelper also on the delivery thread, by the
  // version check).
  struct HelperSystem {
    // Throws XPCError.
    std::function<std::shared_ptr<FRWHelperProtocol>(const std::shared_ptr<VPNPlugin>&)> getRemote;
    FRWXPC::Installer installHelper;
  };

  // FRWXPC's own getRemote and installHelper: how the running application reaches the system.
  static HelperSystem systemHelpers();

  // The plugin of the running application: identity from the main bundle, `dylib` from its
  // private frameworks folder.
  static std::shared_ptr<VPNPlugin> create();
  static std::shared_ptr<VPNPlugin> create(FRWXPC xpcService, std::string dylib,
                                           HelperSystem system);

  // Creates the channel on the registrar's messenger, one new plugin, and hands both to the
  // registrar as the channel's method-call handler.
  static void registerWithRegistrar(flutter::PluginRegistrar& registrar);

  // The dispatch of one call. Thread: main.
  void handleMethodCall(const flutter::MethodCall& call, flutter::MethodResult result) override;

  // Command handlers. Thread: main. Each answers `result` exactly once, now or later.
  void handleAccess(flutter::MethodResult result);
  void handleInit(flutter::MethodResult result);
  void handleGetTunnelVersion(flutter::MethodResult result);
  void handleOn(flutter::MethodResult result);
  void handleOff(flutter::MethodResult result);
  void handleSetHive(flutter::MethodResult result);
  void handleSetToken(flutter::MethodResult result);
  void handleSetForceRouting(flutter::MethodResult result);
  void handleSetRules(flutter::MethodResult result);

  // The cached remote interface, or a new one; on failure answers the holder with
  // "xpc_connection_error" and returns null. Thread: main.
  std::shared_ptr<FRWHelperProtocol> obtainRemote(ReplyHolder& holder);

  // The update continuation: stores the outcome in hasUpdate and, after a replacement, tells the
  // old helper to exit and schedules reconnectAfterUpdate. Thread: main (the version check posts
  // its outcomes here in the order they arrive).
  void finishUpdate(UpdateOutcome outcome);
  // Thread: main, reconnectDelay after a replacement.
  void reconnectAfterUpdate();
  // Replays the stored settings to `remote` when `success` is true and the eight required
  // settings are present. Thread: main (the snapshot is the fields as they stand).
  void restoreTunnel(bool success, const std::shared_ptr<FRWHelperProtocol>& remote);
  // Sends access to `remote` and, when it succeeds, replays the settings to it. No timeout, no UI
  // answer. Thread: main; the access completion hops back to the main queue.
  void accessAndRestore(const std::shared_ptr<FRWHelperProtocol>& remote);

  const HelperSystem& helperSystem() const { return system_; }

  // Fields. Thread: main only.
  const FRWXPC xpcService;
  std::shared_ptr<FRWHelperProtocol> remote;
  std::optional<bool> hasUpdate;
  const std::string dylib;
  bool vpnOn = false;
  OptionalText tlsMode;
  OptionalText ip;
  OptionalText port;
  OptionalText hive;
  OptionalText ipv6Enable;
  OptionalText app;
  OptionalText uid;
  OptionalText token;
  OptionalText device;
  OptionalText version;
  OptionalText state;
  OptionalText rules;
  OptionalText deviceApp;
  OptionalText deviceName;
  OptionalText deviceBrand;
  OptionalText deviceModel;
  OptionalText deviceOsVersion;

  // Use create().
  VPNPlugin(FRWXPC xpcService, std::string dylib, HelperSystem system);

 private:
  // Sends `send(remote, guard, holder)` as a guarded call answering `result`.
  template <class Send>
  void guardedCall(flutter::MethodResult result, Send send);

  HelperSystem system_;
};

// The default `dylib`: the main bundle's private frameworks folder (or nothing) + "/core.dylib".
std::string defaultDylibPath();
