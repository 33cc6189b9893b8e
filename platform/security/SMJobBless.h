// ServiceManagement stand-in: blessing a privileged helper into the system launchd domain.
//
// SMJobBless(kSMDomainSystemLaunchd, label, auth, &error) needs a reference holding
// kSMRightBlessPrivilegedHelper. It copies the carried <bundle>/Contents/Library/LaunchServices/
// <label> to <root>/Library/PrivilegedHelperTools/<label> and installs <label>-Launchd.plist as
// <root>/Library/LaunchDaemons/<label>.plist with its first program argument set to the installed
// path. Each file is written to a new temporary file in the destination folder and renamed into
// place, so a symbolic link planted at a destination is replaced, never followed. A running
// instance keeps running; the next launch starts the new one.
// On failure it returns false and sets *error (when error is not null) to a CFError whose
// description says what failed.
//
// Thread: any thread; blocking file I/O on the caller's thread.
#pragma once

#include <memory>
#include <string>

#include "platform/security/Authorization.h"

inline constexpr char kSMRightBlessPrivilegedHelper[] = "com.apple.ServiceManagement.blesshelper";

struct SMDomain;
extern const SMDomain* const kSMDomainSystemLaunchd;

// CFError stand-in: an error the caller owns.
struct CFErrorStruct {
  std::string domain;
  long code = 0;
  std::string description;
};
using CFErrorRef = std::shared_ptr<CFErrorStruct>;
inline std::string CFErrorCopyDescription(const CFErrorRef& error) {
  return error ? error->description : std::string();
}

bool SMJobBless(const SMDomain* domain, const std::string& executableLabel,
                AuthorizationRef authorization, CFErrorRef* outError);
