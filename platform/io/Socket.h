// Unix stream sockets for the two sockets of the platform layer.
//
// Every write uses MSG_NOSIGNAL (a closed peer gives EPIPE, never SIGPIPE); descriptors are
// created close-on-exec. Errors come back as texts with the system's reason, for standard error.
//
// Thread: stateless functions; each call works on the descriptor it is given.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/Expected.h"
#include "platform/io/Fd.h"

namespace platform::io {

// Binds and listens on `path`, replacing a stale socket file (a socket nobody accepts on).
// A live listener at `path` or a non-socket file there is an error. The socket file gets `mode`.
Expected<UniqueFd, std::string> listenUnix(const std::string& path, mode_t mode, int backlog = 128);

// Connects to the listener at `path`; blocking descriptor.
Expected<UniqueFd, std::string> connectUnix(const std::string& path);

// The user id of the peer of a connected Unix socket (SO_PEERCRED), and its process id.
struct PeerCredentials {
  uid_t uid;
  pid_t pid;
};
std::optional<PeerCredentials> peerCredentials(int fd);

// Writes all of `bytes` to a blocking descriptor, retrying on EINTR and partial writes.
// False when the peer is gone or another error occurred (errno tells which).
bool writeAll(int fd, std::span<const uint8_t> bytes);

// Reads one frame's payload from a blocking descriptor. nullopt on end of stream, error, or a
// frame over kMaxFrameSize (`oversized` set then).
std::optional<std::vector<uint8_t>> readFrameBlocking(int fd, bool* oversized = nullptr);

void setNonBlocking(int fd, bool nonBlocking);

// Creates `dir` (and parents) when missing and gives it `mode`.
bool ensureDirectory(const std::string& dir, mode_t mode);

}  // namespace platform::io
