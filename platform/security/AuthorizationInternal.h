// Internals of the Authorization Services stand-in, exposed for its tests.
//
// The authorization agent decides whether the user grants a set of rights: FERROWAN_AUTHORIZATION
// ("allow" or "deny") when set, otherwise a yes/no question on the controlling terminal, otherwise
// (no terminal) a refusal.
//
// Thread: any thread; questions on the terminal are asked one at a time (a process-wide lock), and
// the calling thread blocks until the user answers.
#pragma once

#include <string>

namespace platform::security {

enum class AgentAnswer { kAllowed, kRefused };

// Asks the question `prompt` on the terminal at `ttyPath` and reads one line: "y" or "yes" (any
// case, surrounding blanks ignored) allows; anything else, end of input, or a terminal that cannot
// be opened refuses.
AgentAnswer askOnTerminal(const char* ttyPath, const std::string& prompt);

// The question shown for the right `rightName` on behalf of the application `appName`, worded as
// the administrator prompt would be.
std::string promptForRight(const std::string& appName, const std::string& rightName);

}  // namespace platform::security
