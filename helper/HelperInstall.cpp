// installHelper: blesses the carried helper into the system launchd domain.
#include <memory>

#include "helper/FRWXPC.h"
#include "platform/security/SMJobBless.h"

namespace {

// Releases an authorization reference on every path out of the operation.
class AuthorizationHolder {
 public:
  AuthorizationHolder() = default;
  AuthorizationHolder(const AuthorizationHolder&) = delete;
  AuthorizationHolder& operator=(const AuthorizationHolder&) = delete;
  ~AuthorizationHolder() { release(); }

  AuthorizationRef* out() {
    release();
    return &ref_;
  }
  AuthorizationRef get() const { return ref_; }
  void release() {
    if (ref_ != nullptr)
      AuthorizationFree(ref_, kAuthorizationFlagDefaults);
    ref_ = nullptr;
  }

 private:
  AuthorizationRef ref_ = nullptr;
};

}  // namespace

void FRWXPC::installHelper() {
  AuthorizationHolder authorization;

  // 1. The empty reference.
  if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagPreAuthorize, authorization.out()) !=
      errAuthorizationSuccess) {
    throw XPCError::helperInstallation(
        "Unable to get a valid empty authorization reference to load Helper daemon");
  }

  // 2. The right to bless, in a block of its own for the rest of the operation.
  auto item = std::make_unique<AuthorizationItem>(
      AuthorizationItem{kSMRightBlessPrivilegedHelper, 0, nullptr, 0});
  const AuthorizationRights rights{1, item.get()};

  // 3. The loading reference: this is where the administrator is asked. The empty reference is
  // released as the holder takes the new one.
  const AuthorizationFlags flags = kAuthorizationFlagInteractionAllowed |
                                   kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
  if (AuthorizationCreate(&rights, nullptr, flags, authorization.out()) !=
      errAuthorizationSuccess) {
    throw XPCError::helperInstallation(
        "Unable to get a valid loading authorization reference to load Helper daemon");
  }

  // 4-6. Bless.
  CFErrorRef error;
  if (!SMJobBless(kSMDomainSystemLaunchd, kHelperLabel, authorization.get(), &error)) {
    const std::string reason =
        error ? CFErrorCopyDescription(error) : std::string("The system gave no reason");
    throw XPCError::helperInstallation("Error while installing the Helper: " + reason);
  }
}
