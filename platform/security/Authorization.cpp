/*
 * Keeps authorization references as heap objects listed in a process-wide registry, each holding
 * the rights granted when it was created. AuthorizationCreate checks the requested names and, when
 * both extension and interaction are allowed, asks the agent once per distinct right. It registers
 * the reference only after every right has been granted. AuthorizationFree and
 * AuthorizationHoldsRight look a pointer up in the registry, under its mutex, before touching it.
 * The agent answers from FERROWAN_AUTHORIZATION when that is set, otherwise through a yes/no
 * question on /dev/tty, serialized by a process-wide terminal lock.
 */
#include "platform/security/Authorization.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/NSBundle.h"
#include "platform/security/AuthorizationInternal.h"
#include "platform/security/SMJobBless.h"

struct AuthorizationOpaqueRef {
  std::vector<std::string> rights;  // the rights this reference was granted
};

namespace platform::security {
namespace {

// Every live reference, so that a freed, foreign or null reference is recognised instead of being
// dereferenced. Never destroyed: a reference may be freed from any thread until the process ends.
struct Registry {
  std::mutex mutex;
  // Keyed by the raw pointer handed to the caller; the value owns the object that pointer refers
  // to.
  std::unordered_map<const AuthorizationOpaqueRef*, std::unique_ptr<AuthorizationOpaqueRef>> live;
};
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// One question on the terminal at a time, whichever thread asks.
std::mutex& terminalMutex() {
  static std::mutex* instance = new std::mutex;
  return *instance;
}

// Strips whitespace at both ends, for example "  Yes\n" becomes "Yes".
std::string trim(std::string text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return text;
}

std::string lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The name shown in prompts: the bundle's CFBundleName, then CFBundleExecutable, skipping empty
// values, and else the name the process was invoked by.
std::string applicationName() {
  if (const PlistDictionary* info = NSBundle::mainBundle().infoDictionary()) {
    for (const char* key : {"CFBundleName", "CFBundleExecutable"}) {
      auto found = info->find(key);
      if (found != info->end() && found->second.string() && !found->second.string()->empty()) {
        return *found->second.string();
      }
    }
  }
  return program_invocation_short_name;
}

// The agent's verdict on `rightName`, asked on behalf of this process.
AgentAnswer askAgent(const std::string& rightName) {
  // When set, the variable decides alone and the terminal is never opened.
  const char* configured = std::getenv("FERROWAN_AUTHORIZATION");
  if (configured != nullptr && *configured != '\0') {
    const std::string answer = lower(trim(configured));
    if (answer == "allow")
      return AgentAnswer::kAllowed;
    // Any value other than "allow", a typo included, refuses; only values that are not "deny" are
    // reported.
    if (answer != "deny") {
      std::fprintf(
          stderr,
          "Authorization: FERROWAN_AUTHORIZATION=\"%s\" is neither \"allow\" nor \"deny\"; "
          "refusing the right %s\n",
          configured, rightName.c_str());
    }
    return AgentAnswer::kRefused;
  }
  const AgentAnswer answer =
      askOnTerminal("/dev/tty", promptForRight(applicationName(), rightName));
  return answer;
}

}  // namespace

std::string promptForRight(const std::string& appName, const std::string& rightName) {
  if (rightName == kSMRightBlessPrivilegedHelper) {
    return appName +
           " wants to install a privileged helper tool. This needs an administrator's "
           "permission. Allow? [y/N] ";
  }
  return appName + " wants to use the right \"" + rightName +
         "\". This needs an administrator's permission. Allow? [y/N] ";
}

AgentAnswer askOnTerminal(const char* ttyPath, const std::string& prompt) {
  // The lock is held from open through the final read, so prompts and answers from concurrent
  // callers do not interleave.
  std::lock_guard lock(terminalMutex());
  // O_NOCTTY keeps the open from making the terminal the controlling one of a process that has
  // none.
  const int fd = ::open(ttyPath, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr,
                 "Authorization: no terminal to ask on (%s: %s); refused. Set "
                 "FERROWAN_AUTHORIZATION=allow or deny to answer without a terminal.\n",
                 ttyPath, std::strerror(errno));
    return AgentAnswer::kRefused;
  }
  // A partial write continues from where it stopped; an error other than EINTR refuses without
  // reading any answer.
  for (size_t done = 0; done < prompt.size();) {
    const ssize_t n = ::write(fd, prompt.data() + done, prompt.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      ::close(fd);
      return AgentAnswer::kRefused;
    }
  }
  // One line; a longer answer than this is not a yes anyway.
  std::string line;
  bool ended = false;
  // Reading stops at a newline or carriage return, at end of input, at an error, or after 256
  // characters; a line that never ended is refused.
  while (!ended && line.size() < 256) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n' || c == '\r') {
        ended = true;
      } else {
        line.push_back(c);
      }
    } else if (n == 0 || errno != EINTR) {
      break;  // end of input or a terminal error: no answer
    }
  }
  ::close(fd);
  if (!ended)
    return AgentAnswer::kRefused;
  const std::string answer = lower(trim(line));
  // For example, " YES " becomes "yes" and allows, while "yeah" refuses.
  return answer == "y" || answer == "yes" ? AgentAnswer::kAllowed : AgentAnswer::kRefused;
}

}  // namespace platform::security

OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* /*environment*/,
                             AuthorizationFlags flags, AuthorizationRef* authorization) {
  using namespace platform::security;
  // Cleared first so that every error return leaves the caller's reference null.
  if (authorization != nullptr)
    *authorization = nullptr;

  std::vector<std::string> requested;
  // A count of zero is accepted even with null items, and creates a reference without rights.
  if (rights != nullptr && rights->count > 0) {
    if (rights->items == nullptr)
      return errAuthorizationInvalidSet;
    for (uint32_t i = 0; i < rights->count; ++i) {
      const char* name = rights->items[i].name;
      if (name == nullptr || *name == '\0')
        return errAuthorizationInvalidSet;
      requested.emplace_back(name);
    }
  }

  auto reference = std::make_unique<AuthorizationOpaqueRef>();
  // Rights are only granted when the caller asks to extend them; otherwise the reference is
  // created empty, as a pre-authorization without extension does.
  if (!requested.empty() && (flags & kAuthorizationFlagExtendRights) != 0) {
    if ((flags & kAuthorizationFlagInteractionAllowed) == 0) {
      return errAuthorizationInteractionNotAllowed;
    }
    // A repeated name is asked about only once: {"a", "a", "b"} asks twice.
    for (const std::string& right : requested) {
      if (std::find(reference->rights.begin(), reference->rights.end(), right) !=
          reference->rights.end()) {
        continue;
      }
      // The first refusal ends creation; the rights granted so far are discarded with the
      // unregistered reference.
      if (askAgent(right) != AgentAnswer::kAllowed)
        return errAuthorizationCanceled;
      reference->rights.push_back(right);
    }
  }

  // Without a place to store the reference, the rights may still be asked for, but only the status
  // reaches the caller.
  if (authorization != nullptr) {
    Registry& all = registry();
    std::lock_guard lock(all.mutex);
    AuthorizationOpaqueRef* raw = reference.get();
    all.live.emplace(raw, std::move(reference));
    *authorization = raw;
  }
  return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags /*flags*/) {
  using namespace platform::security;
  // Moved out of the map so that the object is destroyed after the registry lock is released.
  std::unique_ptr<AuthorizationOpaqueRef> released;
  {
    Registry& all = registry();
    std::lock_guard lock(all.mutex);
    // A pointer that is not registered, null or already freed included, gives InvalidRef instead
    // of being dereferenced.
    auto found = all.live.find(authorization);
    if (found == all.live.end())
      return errAuthorizationInvalidRef;
    released = std::move(found->second);
    all.live.erase(found);
  }
  return errAuthorizationSuccess;
}

bool AuthorizationHoldsRight(AuthorizationRef authorization, const char* name) {
  using namespace platform::security;
  if (name == nullptr)
    return false;
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  auto found = all.live.find(authorization);
  if (found == all.live.end())
    return false;
  const auto& held = found->second->rights;
  return std::find(held.begin(), held.end(), name) != held.end();
}
