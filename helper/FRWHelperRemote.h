// FRWHelperRemote: FRWHelperProtocol spoken over an NSXPCConnection's remote object proxy.
// Each operation becomes one message named by its full selector; the proxy has already checked
// the reply's shape, so the completion only converts the values.
//
// Thread: as FRWHelperProtocol. Lifetime: holds the proxy, which keeps the connection alive.
#pragma once

#include <memory>

#include "helper/FRWHelperProtocol.h"

class FRWHelperRemote final : public FRWHelperProtocol {
 public:
  FRWHelperRemote(std::shared_ptr<NSXPCRemoteObjectProxy> proxy,
                  std::shared_ptr<NSXPCConnection> connection);

  void exitHelper() override;
  void getVersionWithCompletion(HelperVersionCompletion completion) override;
  void access(const std::string& dylib, AccessCompletion completion) override;
  void tunnelInit(const std::string& dylib, const std::string& deviceApp,
                  const std::string& deviceName, const std::string& deviceBrand,
                  const std::string& deviceModel, const std::string& deviceOsVersion,
                  PlainCompletion completion) override;
  void getTunnelVersion(const std::string& dylib, TunnelVersionCompletion completion) override;
  void iosOn(const std::string& dylib, const std::string& tlsMode,
             PlainCompletion completion) override;
  void iosOff(const std::string& dylib, PlainCompletion completion) override;
  void setHive(const std::string& dylib, const std::string& ip, const std::string& port,
               const std::string& hive, const std::string& ipv6Enable,
               PlainCompletion completion) override;
  void setToken(const std::string& dylib, const std::string& app, const std::string& uid,
                const std::string& token, const std::string& device, const std::string& version,
                PlainCompletion completion) override;
  void setForce(const std::string& dylib, const std::string& state,
                PlainCompletion completion) override;
  void setRule(const std::string& dylib, const std::string& rules,
               PlainCompletion completion) override;
  bool isServedBy(const NSXPCConnection* connection) const override;

 private:
  void sendPlain(const char* selector, std::vector<std::string> arguments,
                 PlainCompletion completion);

  std::shared_ptr<NSXPCRemoteObjectProxy> proxy_;
  // Identity only (the proxy owns the connection); never dereferenced.
  const NSXPCConnection* connection_;
};
