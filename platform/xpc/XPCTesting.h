// Test hooks of the XPC connection stand-in. Not for host code.
//
// Thread: any thread; a connection reads the hook when it checks a peer, on its delivery thread.
#pragma once

#include <sys/types.h>

#include <functional>

namespace platform::xpc {

// Replaces the rule by which a privileged connection accepts its server's user id (by default:
// 0, and under a sandbox system root also our own). An empty function restores the default.
void setPrivilegedPeerCheckForTesting(std::function<bool(uid_t)> accepts);

}  // namespace platform::xpc
