/*
 * Forms the description once from the kind and the message; the unknown kind leaves its message
 * out of the description.
 */
#include "helper/XPCError.h"

XPCError::XPCError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  switch (kind_) {
    case Kind::helperInstallation:
      description_ = "Helper installation error. " + message_;
      break;
    case Kind::helperConnection:
      description_ = "Helper connection error. " + message_;
      break;
    case Kind::unknown:
      description_ = "Unknown error";
      break;
  }
}
