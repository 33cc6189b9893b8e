// The helper version check: is the installed helper daemon older than the one the application
// carries? If so, bless the carried one again.
//
// FRWXPC::checkHelperVersion(remote, plugin, continuation), on the main thread:
//   - no remote interface: prints "Helper not initialized", sets plugin.hasUpdate to absent,
//     returns; no request, no timer, no continuation.
//   - otherwise sends getVersionWithCompletion: with its own ReplyGuard and arms a 5-second timer
//     on the main queue, which reports UpdateOutcome::noVerdict if no reply came (it does not set
//     `replied`).
//   - the reply (delivery thread) sets `replied` first, whatever it was, then compares the
//     reported build with bld: older -> installHelper on that thread (it may block on the
//     administrator prompt) -> replaced, or on failure prints the error's description and reports
//     noVerdict; otherwise current. A reply after the timer is still handled in full, so the
//     continuation can be called twice (noVerdict, then the reply's outcome).
// Thread: the continuation is called on the delivery thread (reply) or the main queue (timer).
#pragma once

#include <chrono>
#include <string_view>

#include "platform/foundation/NSString.h"

inline constexpr std::chrono::seconds versionCheckTimeout{5};

// Splits both builds at every ".", pads the shorter list with "0" components, and compares the
// results numerically. NSOrderedAscending: the installed build orders before the carried one.
NSComparisonResult compareVersions(std::string_view installed, std::string_view carried);
