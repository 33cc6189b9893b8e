/*
 * Tests AuthorizationCreate under each mix of rights, flags and agent answer, where the answer
 * comes from FERROWAN_AUTHORIZATION for the scope of a ScopedEnv. Malformed rights sets, freeing,
 * and calls without a reference holder are checked separately. The terminal agent is driven
 * through a pseudo-terminal: the test writes on the master side, so the answer is already waiting
 * when askOnTerminal opens the slave path and reads it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>

#include "platform/security/Authorization.h"
#include "platform/security/AuthorizationInternal.h"
#include "platform/security/SMJobBless.h"
#include "tests/security/Fixtures.h"

namespace {

using platform::security::AgentAnswer;
using testing_support::ScopedEnv;

// The full flag set for loading the helper. The cases each drop one flag: without
// InteractionAllowed, an allowing agent still yields errAuthorizationInteractionNotAllowed;
// without ExtendRights, creation succeeds but nothing is held.
constexpr AuthorizationFlags kLoadingFlags = kAuthorizationFlagInteractionAllowed |
                                             kAuthorizationFlagExtendRights |
                                             kAuthorizationFlagPreAuthorize;

// One row per outcome. withBlessRight chooses between a one-item set naming the bless right and no
// set at all; holdsBlessRight is checked only when status is success.
struct CreateCase {
  const char* name;
  bool withBlessRight;
  AuthorizationFlags flags;
  std::optional<std::string> agent;  // FERROWAN_AUTHORIZATION
  OSStatus status;
  bool holdsBlessRight;
};

// gtest finds this through argument lookup, so a failing case is printed by its name instead of
// its raw bytes.
void PrintTo(const CreateCase& c, std::ostream* out) {
  *out << c.name;
}

class AuthorizationCreateTest : public testing::TestWithParam<CreateCase> {};

TEST_P(AuthorizationCreateTest, AnswersAsTheAgentAndTheFlagsDecide) {
  const CreateCase& c = GetParam();
  ScopedEnv agent("FERROWAN_AUTHORIZATION", c.agent);
  AuthorizationItem item{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};

  // A non-null starting value catches a failure path that leaves the reference untouched.
  AuthorizationRef ref = reinterpret_cast<AuthorizationRef>(0x1);  // must be reset on failure
  EXPECT_EQ(AuthorizationCreate(c.withBlessRight ? &rights : nullptr, nullptr, c.flags, &ref),
            c.status);
  if (c.status != errAuthorizationSuccess) {
    EXPECT_EQ(ref, nullptr);
    return;
  }
  ASSERT_NE(ref, nullptr);
  // Success alone does not mean the right is held: NoRights and NotExtended return 0 with nothing
  // granted.
  EXPECT_EQ(AuthorizationHoldsRight(ref, kSMRightBlessPrivilegedHelper), c.holdsBlessRight);
  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
}

// Each test takes its case's name, so names must be unique identifiers. AllowedAnySpelling shows
// the agent's answer is matched ignoring surrounding spaces and case.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorizationCreateTest,
    testing::Values(
        // Without rights nothing is asked: even an agent that refuses everything is not consulted.
        CreateCase{"NoRights", false, kAuthorizationFlagPreAuthorize, "deny", 0, false},
        CreateCase{"Allowed", true, kLoadingFlags, "allow", 0, true},
        CreateCase{"AllowedAnySpelling", true, kLoadingFlags, " Allow ", 0, true},
        CreateCase{"Denied", true, kLoadingFlags, "deny", errAuthorizationCanceled, false},
        CreateCase{"UnknownAnswerDenies", true, kLoadingFlags, "maybe", errAuthorizationCanceled,
                   false},
        CreateCase{"InteractionNotAllowed", true,
                   kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize, "allow",
                   errAuthorizationInteractionNotAllowed, false},
        // Rights that are not extended are not granted, and nobody is asked.
        CreateCase{"NotExtended", true, kAuthorizationFlagPreAuthorize, "deny", 0, false}),
    [](const testing::TestParamInfo<CreateCase>& param) { return std::string(param.param.name); });

// A count of one with no item array and an item with a null name both give
// errAuthorizationInvalidSet, and the reference stays null.
TEST(AuthorizationTest, MalformedRightsSetsAreRejected) {
  ScopedEnv agent("FERROWAN_AUTHORIZATION", "allow");
  AuthorizationRef ref = nullptr;
  AuthorizationRights noItems{1, nullptr};
  EXPECT_EQ(AuthorizationCreate(&noItems, nullptr, kLoadingFlags, &ref),
            errAuthorizationInvalidSet);
  AuthorizationItem unnamed{nullptr, 0, nullptr, 0};
  AuthorizationRights withUnnamed{1, &unnamed};
  EXPECT_EQ(AuthorizationCreate(&withUnnamed, nullptr, kLoadingFlags, &ref),
            errAuthorizationInvalidSet);
  EXPECT_EQ(ref, nullptr);
}

TEST(AuthorizationTest, FreeReleasesOnceAndRejectsInvalidReferences) {
  ScopedEnv agent("FERROWAN_AUTHORIZATION", "allow");
  AuthorizationItem item{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  AuthorizationRef ref = nullptr;
  ASSERT_EQ(AuthorizationCreate(&rights, nullptr, kLoadingFlags, &ref), errAuthorizationSuccess);

  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
  // A freed reference no longer holds anything and cannot be freed again.
  EXPECT_FALSE(AuthorizationHoldsRight(ref, kSMRightBlessPrivilegedHelper));
  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDefaults), errAuthorizationInvalidRef);
  EXPECT_EQ(AuthorizationFree(nullptr, kAuthorizationFlagDefaults), errAuthorizationInvalidRef);
}

// Passing no holder for the reference is accepted; the status still follows the agent's answer.
TEST(AuthorizationTest, ACreateWithoutAReferenceHolderStillReportsTheVerdict) {
  AuthorizationItem item{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  {
    ScopedEnv agent("FERROWAN_AUTHORIZATION", "deny");
    EXPECT_EQ(AuthorizationCreate(&rights, nullptr, kLoadingFlags, nullptr),
              errAuthorizationCanceled);
  }
  ScopedEnv agent("FERROWAN_AUTHORIZATION", "allow");
  EXPECT_EQ(AuthorizationCreate(&rights, nullptr, kLoadingFlags, nullptr), errAuthorizationSuccess);
}

// A pseudo-terminal stands in for the user's terminal: the test types on the master side.
class Pty {
 public:
  // If any step fails, slave_ stays -1 and ok() reports false, so the test stops before typing.
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      slavePath_ = ::ptsname(master_);
      // Held open so that typed input is kept for the agent's own open.
      slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
  }
  ~Pty() {
    if (slave_ >= 0)
      ::close(slave_);
    if (master_ >= 0)
      ::close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  const std::string& slavePath() const { return slavePath_; }
  // Bytes written to the master arrive as input on the slave side.
  void type(const std::string& text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Everything the terminal shows so far (the prompt and the echo).
  std::string screen() {
    std::string out;
    char buffer[512];
    // A zero timeout never waits: only output already pending is read, and reading stops at the
    // first poll that finds nothing.
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(master_, buffer, sizeof(buffer));
      if (n <= 0)
        break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

TEST(AuthorizationTerminalTest, TheUserAnswersTheQuestionOnTheTerminal) {
  struct Case {
    const char* typed;
    AgentAnswer answer;
  };
  // A bare y or yes in any case or padding allows. An empty line, n, a near miss such as yess, or
  // end of input refuses.
  const Case cases[] = {
      {"y\n", AgentAnswer::kAllowed},      {"YES\n", AgentAnswer::kAllowed},
      {"  yes \n", AgentAnswer::kAllowed}, {"\n", AgentAnswer::kRefused},
      {"n\n", AgentAnswer::kRefused},      {"yess\n", AgentAnswer::kRefused},
      {"\x04", AgentAnswer::kRefused},  // end of input without an answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // A fresh terminal for each case keeps leftover input from reaching the next answer.
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // The input is typed before the question is asked; the held-open slave keeps it buffered until
    // the agent reads it.
    pty.type(c.typed);
    const std::string prompt =
        platform::security::promptForRight("Ferrowan", kSMRightBlessPrivilegedHelper);
    EXPECT_EQ(platform::security::askOnTerminal(pty.slavePath().c_str(), prompt), c.answer);
    // The prompt must show on the same terminal the answer is read from.
    EXPECT_NE(pty.screen().find("Ferrowan wants to install a privileged helper"),
              std::string::npos);
  }
}

TEST(AuthorizationTerminalTest, WithoutATerminalTheAgentRefuses) {
  // A terminal that cannot be opened counts as a refusal.
  EXPECT_EQ(platform::security::askOnTerminal("/nonexistent/tty", "Allow? [y/N] "),
            AgentAnswer::kRefused);
}

}  // namespace
