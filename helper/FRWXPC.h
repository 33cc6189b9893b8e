// FRWXPC: the identity of the helper daemon the application carries (its version and build, read
// once from the application's information dictionary) and the home of the helper-management
// operations: installation, connection and the version check.
//
// Thread: the record is immutable after construction. installHelper and getRemote run on their
// caller's thread (the main thread) and block it while the administrator prompt is open;
// checkHelperVersion returns at once (see its contract in helper/HelperVersionCheck.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "helper/FRWHelperProtocol.h"
#include "helper/XPCError.h"
#include "platform/foundation/NSBundle.h"

class VPNPlugin;

inline constexpr char kHelperLabel[] = "com.ferrowan.mac.helper";
inline constexpr char kHelperMachServiceName[] = "com.ferrowan.mac.helper";
inline constexpr char kInstalledHelperPath[] =
    "/Library/PrivilegedHelperTools/com.ferrowan.mac.helper";

// The update outcome that the version check hands to its continuation.
enum class UpdateOutcome : int {
  current = 0,    // the installed helper is not older than the carried one
  replaced = 1,   // it was older and has been replaced
  noVerdict = 2,  // the replacement failed, or no reply came in time
};

class FRWXPC {
 public:
  // Reads "HelperCFBundleShortVersionString" and "HelperCFBundleVersion" from the main bundle's
  // information dictionary; a missing dictionary, key or non-text value gives the empty text.
  FRWXPC();
  explicit FRWXPC(const PlistDictionary* infoDictionary);
  FRWXPC(std::string ver, std::string bld) : ver_(std::move(ver)), bld_(std::move(bld)) {}

  const std::string& ver() const { return ver_; }
  const std::string& bld() const { return bld_; }

  // Blesses the carried helper into the system launchd domain after administrator authorisation.
  // Throws XPCError (helperInstallation).
  static void installHelper();

  // The remote interface of the helper daemon for `plugin`, installing the helper first when its
  // executable is missing. Throws XPCError.
  std::shared_ptr<FRWHelperProtocol> getRemote(const std::shared_ptr<VPNPlugin>& plugin) const;

  // A resumed privileged connection to the helper's Mach service, with the remote interface and
  // both handlers set.
  static std::shared_ptr<NSXPCConnection> connectHelper(const std::shared_ptr<VPNPlugin>& plugin);

  using UpdateContinuation = std::function<void(UpdateOutcome)>;
  using Installer = std::function<void()>;  // throws XPCError
  // See helper/HelperVersionCheck.h.
  void checkHelperVersion(const std::shared_ptr<FRWHelperProtocol>& remote, VPNPlugin& plugin,
                          UpdateContinuation continuation,
                          Installer installer = &FRWXPC::installHelper) const;

 private:
  std::string ver_;
  std::string bld_;
};
