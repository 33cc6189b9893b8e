// FRWHelperProtocol: the operations of the privileged helper daemon, as the host sends them.
//
// Every argument is a text; `dylib`, the tunnel core library path, comes first wherever there is
// one. Every operation but exitHelper ends in exactly one completion, which the helper calls at
// most once; a completion that never comes is covered by the caller's own timeout.
//
// Thread: operations may be called from any thread and return at once. Completions run on the
// helper connection's delivery thread, never on the main thread.
// Lifetime: a remote interface keeps its connection alive.
#pragma once

#include <optional>
#include <string>

#include "platform/base/UniqueFunction.h"
#include "platform/xpc/NSXPCConnection.h"

using OptionalText = std::optional<std::string>;

// Thread: completions below run on the connection's delivery thread.
using PlainCompletion = platform::UniqueFunction<void()>;
using AccessCompletion =
    platform::UniqueFunction<void(bool success, OptionalText code, OptionalText name)>;
using HelperVersionCompletion =
    platform::UniqueFunction<void(OptionalText version, OptionalText build)>;
using TunnelVersionCompletion = platform::UniqueFunction<void(OptionalText version)>;

class FRWHelperProtocol {
 public:
  virtual ~FRWHelperProtocol() = default;

  // One-way: tells the helper to exit; nothing waits for it.
  virtual void exitHelper() = 0;
  virtual void getVersionWithCompletion(HelperVersionCompletion completion) = 0;
  virtual void access(const std::string& dylib, AccessCompletion completion) = 0;
  virtual void tunnelInit(const std::string& dylib, const std::string& deviceApp,
                          const std::string& deviceName, const std::string& deviceBrand,
                          const std::string& deviceModel, const std::string& deviceOsVersion,
                          PlainCompletion completion) = 0;
  virtual void getTunnelVersion(const std::string& dylib, TunnelVersionCompletion completion) = 0;
  virtual void iosOn(const std::string& dylib, const std::string& tlsMode,
                     PlainCompletion completion) = 0;
  virtual void iosOff(const std::string& dylib, PlainCompletion completion) = 0;
  virtual void setHive(const std::string& dylib, const std::string& ip, const std::string& port,
                       const std::string& hive, const std::string& ipv6Enable,
                       PlainCompletion completion) = 0;
  virtual void setToken(const std::string& dylib, const std::string& app, const std::string& uid,
                        const std::string& token, const std::string& device,
                        const std::string& version, PlainCompletion completion) = 0;
  virtual void setForce(const std::string& dylib, const std::string& state,
                        PlainCompletion completion) = 0;
  virtual void setRule(const std::string& dylib, const std::string& rules,
                       PlainCompletion completion) = 0;

  // Whether this remote interface talks over `connection` (the invalidation handler uses it to
  // tell whether the plugin still holds the proxy of the connection that died).
  virtual bool isServedBy(const NSXPCConnection* /*connection*/) const { return false; }
};

// The protocol as the connection's remote object interface describes it on the wire: each
// operation's full selector, its argument count and its completion's shape.
const XPCProtocol& frwHelperProtocolDescription();

inline constexpr char kFRWHelperProtocolName[] = "FRWHelperProtocol";
