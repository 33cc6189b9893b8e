// NSError: an error as the platform reports it: a domain, a code and a localized description.
//
// Thread: a plain value type.
#pragma once

#include <cstdint>
#include <string>

struct NSError {
  std::string domain;
  int64_t code = 0;
  std::string localizedDescription;
};

// Codes of the XPC connection's errors (Foundation's public values).
inline constexpr int64_t NSXPCConnectionInterrupted = 4097;
inline constexpr int64_t NSXPCConnectionInvalid = 4099;
inline constexpr char NSCocoaErrorDomain[] = "NSCocoaErrorDomain";
