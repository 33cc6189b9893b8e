// Internals of the ServiceManagement stand-in, exposed for its tests and tools.
//
// Thread: any thread; blocking file I/O on the caller's thread.
#pragma once

#include <string>

#include "platform/security/SMJobBless.h"

// Error domain and codes of the blessing service's CFErrors (the platform's public values).
inline constexpr char kSMErrorDomainLaunchd[] = "CFErrorDomainLaunchd";
inline constexpr long kSMErrorInternalFailure = 2;
inline constexpr long kSMErrorAuthorizationFailure = 4;
inline constexpr long kSMErrorToolNotValid = 5;
inline constexpr long kSMErrorJobPlistNotFound = 8;
inline constexpr long kSMErrorInvalidPlist = 10;

namespace platform::security {

// SMJobBless for the bundle at `bundlePath` (the .app folder) in place of the main bundle.
bool blessFromBundle(const std::string& bundlePath, const SMDomain* domain,
                     const std::string& executableLabel, AuthorizationRef authorization,
                     CFErrorRef* outError);

}  // namespace platform::security
