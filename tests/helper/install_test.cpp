// installHelper against recording stand-ins of Authorization Services and SMJobBless, linked in
// place of the platform's (this executable defines every symbol of those two services).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/FRWXPC.h"
#include "platform/security/SMJobBless.h"

namespace {

// Shared by every stubbed service call below: it records each call's arguments and holds the
// statuses and outcomes the next calls return, so a test configures failures by setting fields
// before calling installHelper().
struct Recorder {
  std::vector<AuthorizationFlags> createFlags;
  std::vector<std::string> requestedRights;
  int frees = 0;
  // Creations minus frees: any nonzero value after installHelper() returns or throws means a
  // reference was never released.
  int live = 0;
  // Returned by a creation that requests no rights; loadingStatus is returned by one that does.
  OSStatus emptyStatus = errAuthorizationSuccess;
  OSStatus loadingStatus = errAuthorizationSuccess;
  bool blessOk = true;
  // Only consulted when blessOk is false; false leaves the error out-parameter untouched, so the
  // caller must supply its own text.
  bool blessGivesError = true;
  std::vector<std::string> blessedLabels;
} recorder;

}  // namespace

// Complete type for the opaque reference, so creation can allocate one with new and
// AuthorizationFree can delete it.
struct AuthorizationOpaqueRef {
  int id;
};

// This executable defines every symbol of the service; SMJobBless below never reads the domain.
const SMDomain* const kSMDomainSystemLaunchd = nullptr;

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment*,
                             AuthorizationFlags flags, AuthorizationRef* out) {
  recorder.createFlags.push_back(flags);
  // A non-null rights set with at least one item selects the loading status; a null or empty set
  // selects the empty-reference status.
  const bool loading = rights != nullptr && rights->count > 0;
  if (loading) {
    for (uint32_t i = 0; i < rights->count; ++i) {
      recorder.requestedRights.emplace_back(rights->items[i].name);
      // Each requested right must carry no value and no flags; a mismatch fails the running test
      // from inside the call.
      EXPECT_EQ(rights->items[i].valueLength, 0u);
      EXPECT_EQ(rights->items[i].value, nullptr);
      EXPECT_EQ(rights->items[i].flags, 0u);
    }
  }
  const OSStatus status = loading ? recorder.loadingStatus : recorder.emptyStatus;
  if (status != errAuthorizationSuccess)
    return status;
  *out = new AuthorizationOpaqueRef{static_cast<int>(recorder.createFlags.size())};
  ++recorder.live;
  return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef ref, AuthorizationFlags flags) {
  EXPECT_EQ(flags, kAuthorizationFlagDefaults);
  delete ref;
  ++recorder.frees;
  --recorder.live;
  return errAuthorizationSuccess;
}

// Always grants, so installHelper() never fails here for a missing right.
bool AuthorizationHoldsRight(AuthorizationRef, const char*) {
  return true;
}

bool SMJobBless(const SMDomain*, const std::string& label, AuthorizationRef, CFErrorRef* error) {
  recorder.blessedLabels.push_back(label);
  // The error is written only on a refusal, when blessGivesError is set and the caller passed
  // somewhere to write it.
  if (!recorder.blessOk && recorder.blessGivesError && error) {
    *error = std::make_shared<CFErrorStruct>(
        CFErrorStruct{"CFErrorDomainLaunchd", 2, "The helper's code signature does not match"});
  }
  return recorder.blessOk;
}

namespace {

class InstallHelperTest : public ::testing::Test {
 protected:
  // The recorder is global, so each test starts from the default: success everywhere and no
  // recorded calls.
  void SetUp() override { recorder = Recorder{}; }
  // Checked for every test, including the success path, so a reference kept after installation
  // also fails.
  void TearDown() override { EXPECT_EQ(recorder.live, 0) << "an authorization reference leaked"; }

  // Returns the description of the installation error that installHelper() throws, or the empty
  // text when it returns normally; an exception of any other type is not caught.
  std::string failure() {
    try {
      FRWXPC::installHelper();
    } catch (const XPCError& error) {
      EXPECT_EQ(error.kind(), XPCError::Kind::helperInstallation);
      return error.localizedDescription();
    }
    return "";
  }
};

TEST_F(InstallHelperTest, AllowedAsksForTheBlessRightWithTheRightFlagsAndBlessesTheLabel) {
  EXPECT_EQ(failure(), "");
  // Exactly two creations are expected, in this order and with these flag values.
  EXPECT_EQ(recorder.createFlags, (std::vector<AuthorizationFlags>{16, 19}));
  EXPECT_EQ(recorder.requestedRights,
            std::vector<std::string>{"com.apple.ServiceManagement.blesshelper"});
  EXPECT_EQ(recorder.blessedLabels, std::vector<std::string>{"com.ferrowan.mac.helper"});
}

TEST_F(InstallHelperTest, EveryFailureHasItsTextAndReleasesItsReferences) {
  struct Case {
    const char* name;
    void (*setUp)();
    const char* description;
  } cases[] = {
      {"empty reference", [] { recorder.emptyStatus = errAuthorizationDenied; },
       "Helper installation error. Unable to get a valid empty authorization reference to load "
       "Helper daemon"},
      {"refused", [] { recorder.loadingStatus = errAuthorizationCanceled; },
       "Helper installation error. Unable to get a valid loading authorization reference to load "
       "Helper daemon"},
      {"blessing refused", [] { recorder.blessOk = false; },
       "Helper installation error. Error while installing the Helper: The helper's code signature "
       "does not match"},
      {"blessing refused without an error",
       [] {
         recorder.blessOk = false;
         recorder.blessGivesError = false;
       },
       "Helper installation error. Error while installing the Helper: The system gave no reason"},
  };
  for (const auto& c : cases) {
    // Reset per case because every case changes one field and the counters would otherwise
    // accumulate across cases.
    recorder = Recorder{};
    c.setUp();
    EXPECT_EQ(failure(), c.description) << c.name;
    // Each failing path, including one that fails before any reference exists, must leave no
    // reference alive.
    EXPECT_EQ(recorder.live, 0) << c.name;
  }
}

}  // namespace
