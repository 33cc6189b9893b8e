/*
 * Decides whether the installed helper's reported build is older than the carried one, padding
 * both dotted builds to the same length before a numeric compare, and runs the reply-or-timeout
 * check around that decision.
 */
#include "helper/HelperVersionCheck.h"

#include <string>
#include <vector>

#include "channel/GuardedCall.h"
#include "channel/VPNPlugin.h"
#include "helper/Diagnostics.h"
#include "platform/dispatch/DispatchQueue.h"

namespace {

// Gives one more than the number of dots: "" gives 1, and "1.2.3" gives 3.
size_t componentCount(std::string_view text) {
  size_t count = 1;
  for (char c : text)
    count += c == '.' ? 1 : 0;
  return count;
}

std::string padded(std::string_view text, size_t components) {
  std::string out(text);
  for (size_t have = componentCount(text); have < components; ++have)
    out += ".0";
  return out;
}

}  // namespace

NSComparisonResult compareVersions(std::string_view installed, std::string_view carried) {
  const size_t left = componentCount(installed);
  const size_t right = componentCount(carried);
  if (left == right)
    return compareNumeric(installed, carried);
  const size_t components = left > right ? left : right;
  return compareNumeric(padded(installed, components), padded(carried, components));
}

void FRWXPC::checkHelperVersion(const std::shared_ptr<FRWHelperProtocol>& remote, VPNPlugin& plugin,
                                UpdateContinuation continuation, Installer installer) const {
  if (!remote) {
    printLine("Helper not initialized");
    plugin.hasUpdate.reset();
    return;
  }
  auto guard = std::make_shared<ReplyGuard>();
  remote->getVersionWithCompletion([guard, continuation, installer = std::move(installer),
                                    carried = bld_](OptionalText, OptionalText build) {
    // Set before the installer runs, because the installer may block on the administrator prompt;
    // this way a timer that fires in the meantime does not also report noVerdict.
    guard->replied.store(true, std::memory_order_release);
    if (compareVersions(build.value_or(""), carried) != NSOrderedAscending) {
      continuation(UpdateOutcome::current);
      return;
    }
    try {
      installer();
    } catch (const XPCError& error) {
      printLine(error.localizedDescription());
      continuation(UpdateOutcome::noVerdict);
      return;
    }
    continuation(UpdateOutcome::replaced);
  });
  DispatchQueue& queue = DispatchQueue::main();
  queue.asyncAfter(queue.now() + versionCheckTimeout, [guard, continuation] {
    if (!guard->replied.load(std::memory_order_acquire))
      continuation(UpdateOutcome::noVerdict);
  });
}
