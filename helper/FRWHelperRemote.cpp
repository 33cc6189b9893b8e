/*
 * Implements the helper protocol over a remote object proxy. Each method sends one message, named
 * by its full selector, with its arguments as a list of strings, and a reply closure turns the
 * untyped reply values back into the completion's typed parameters. Methods whose replies carry
 * nothing go through sendPlain, which drops the values and calls the completion with no arguments.
 * The protocol description pairs each selector with its argument count, whether it has a reply,
 * and the kinds of reply values, and the connection's remote interface is built from it.
 */
#include "helper/FRWHelperRemote.h"

#include <utility>

namespace {

// The description table and the invoke calls share these selectors, so a message name cannot
// differ between the two.
const char kExitHelper[] = "exitHelper";
const char kGetVersion[] = "getVersionWithCompletion:";
const char kAccess[] = "access:completion:";
const char kTunnelInit[] =
    "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:";
const char kGetTunnelVersion[] = "getTunnelVersion:completion:";
const char kIosOn[] = "iosOn::completion:";
const char kIosOff[] = "iosOff:completion:";
const char kSetHive[] = "setHive:ip:port:hive:ipv6Enable:completion:";
const char kSetToken[] = "setToken:app:uid:token:device:version:completion:";
const char kSetForce[] = "setForce:state:completion:";
const char kSetRule[] = "setRule:rules:completion:";

// Moves the text out of the reply slot, so each index should be read only once. An index past the
// end, or a slot holding another kind such as a bool, gives absent.
OptionalText textAt(std::vector<XPCReplyValue>& values, size_t index) {
  if (index >= values.size())
    return std::nullopt;
  if (auto* text = std::get_if<std::optional<std::string>>(&values[index]))
    return std::move(*text);
  return std::nullopt;
}

}  // namespace

// Built once on first use and kept for the life of the process. Each entry's count matches the
// number of strings its method sends, for example six for tunnelInit, and an empty kind list marks
// a reply with no values.
const XPCProtocol& frwHelperProtocolDescription() {
  using K = XPCValueKind;
  static const XPCProtocol description{
      kFRWHelperProtocolName,
      {
          {kExitHelper, 0, false, {}},
          {kGetVersion, 0, true, {K::kOptionalString, K::kOptionalString}},
          {kAccess, 1, true, {K::kBool, K::kOptionalString, K::kOptionalString}},
          {kTunnelInit, 6, true, {}},
          {kGetTunnelVersion, 1, true, {K::kOptionalString}},
          {kIosOn, 2, true, {}},
          {kIosOff, 1, true, {}},
          {kSetHive, 5, true, {}},
          {kSetToken, 6, true, {}},
          {kSetForce, 2, true, {}},
          {kSetRule, 2, true, {}},
      }};
  return description;
}

// Only the raw address of the connection is kept, for isServedBy; the shared pointer passed in is
// released when the constructor ends.
FRWHelperRemote::FRWHelperRemote(std::shared_ptr<NSXPCRemoteObjectProxy> proxy,
                                 std::shared_ptr<NSXPCConnection> connection)
    : proxy_(std::move(proxy)), connection_(connection.get()) {}

// A null connection never matches, so the invalidation handler clears a plugin's remote only when
// that remote was built on that very connection.
bool FRWHelperRemote::isServedBy(const NSXPCConnection* connection) const {
  return connection != nullptr && connection == connection_;
}

// The closure is mutable so the moved-in completion can be called; the reply values are ignored
// whatever they hold.
void FRWHelperRemote::sendPlain(const char* selector, std::vector<std::string> arguments,
                                PlainCompletion completion) {
  proxy_->invoke(
      selector, std::move(arguments),
      [completion = std::move(completion)](std::vector<XPCReplyValue>) mutable { completion(); });
}

void FRWHelperRemote::exitHelper() {
  // No reply closure, which matches the description entry that declares no reply for this
  // selector.
  proxy_->invoke(kExitHelper, {}, nullptr);
}

void FRWHelperRemote::getVersionWithCompletion(HelperVersionCompletion completion) {
  proxy_->invoke(kGetVersion, {},
                 [completion = std::move(completion)](std::vector<XPCReplyValue> values) mutable {
                   OptionalText version = textAt(values, 0);
                   OptionalText build = textAt(values, 1);
                   completion(std::move(version), std::move(build));
                 });
}

void FRWHelperRemote::access(const std::string& dylib, AccessCompletion completion) {
  proxy_->invoke(kAccess, {dylib},
                 [completion = std::move(completion)](std::vector<XPCReplyValue> values) mutable {
                   // Success needs a first value that is a bool and true. An empty reply gives
                   // false with both texts absent, and a reply of false, "x", "y" gives false with
                   // code "x" and name "y".
                   const bool* success = values.empty() ? nullptr : std::get_if<bool>(&values[0]);
                   OptionalText code = textAt(values, 1);
                   OptionalText name = textAt(values, 2);
                   completion(success != nullptr && *success, std::move(code), std::move(name));
                 });
}

void FRWHelperRemote::tunnelInit(const std::string& dylib, const std::string& deviceApp,
                                 const std::string& deviceName, const std::string& deviceBrand,
                                 const std::string& deviceModel, const std::string& deviceOsVersion,
                                 PlainCompletion completion) {
  // Arguments go in the order of the selector's labels, and the description expects six of them.
  sendPlain(kTunnelInit, {dylib, deviceApp, deviceName, deviceBrand, deviceModel, deviceOsVersion},
            std::move(completion));
}

void FRWHelperRemote::getTunnelVersion(const std::string& dylib,
                                       TunnelVersionCompletion completion) {
  proxy_->invoke(kGetTunnelVersion, {dylib},
                 [completion = std::move(completion)](std::vector<XPCReplyValue> values) mutable {
                   completion(textAt(values, 0));
                 });
}

void FRWHelperRemote::iosOn(const std::string& dylib, const std::string& tlsMode,
                            PlainCompletion completion) {
  sendPlain(kIosOn, {dylib, tlsMode}, std::move(completion));
}

void FRWHelperRemote::iosOff(const std::string& dylib, PlainCompletion completion) {
  sendPlain(kIosOff, {dylib}, std::move(completion));
}

void FRWHelperRemote::setHive(const std::string& dylib, const std::string& ip,
                              const std::string& port, const std::string& hive,
                              const std::string& ipv6Enable, PlainCompletion completion) {
  sendPlain(kSetHive, {dylib, ip, port, hive, ipv6Enable}, std::move(completion));
}

void FRWHelperRemote::setToken(const std::string& dylib, const std::string& app,
                               const std::string& uid, const std::string& token,
                               const std::string& device, const std::string& version,
                               PlainCompletion completion) {
  sendPlain(kSetToken, {dylib, app, uid, token, device, version}, std::move(completion));
}

void FRWHelperRemote::setForce(const std::string& dylib, const std::string& state,
                               PlainCompletion completion) {
  sendPlain(kSetForce, {dylib, state}, std::move(completion));
}

void FRWHelperRemote::setRule(const std::string& dylib, const std::string& rules,
                              PlainCompletion completion) {
  sendPlain(kSetRule, {dylib, rules}, std::move(completion));
}
