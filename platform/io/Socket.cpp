/*
 * Wraps the Unix socket calls the platform layer uses: listeners and connections on filesystem
 * paths, peer credentials, and frames over blocking descriptors. listenUnix probes an existing
 * socket file with connectUnix before removing it, and binds under a tightened umask.
 * readFrameBlocking reads a 4-byte header and then the payload through readExactly, while writeAll
 * sends a whole buffer. ensureDirectory prepares the folders a socket file lives in.
 */
#include "platform/io/Socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/io/Frame.h"

namespace platform::io {
namespace {

std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, which the memset supplies, so a path of
  // sizeof(sun_path) bytes or more is refused.
  if (path.empty() || path.size() >= sizeof(address.sun_path))
    return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

bool readExactly(int fd, uint8_t* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, into + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

Expected<UniqueFd, std::string> listenUnix(const std::string& path, mode_t mode, int backlog) {
  sockaddr_un address;
  if (!fillAddress(path, address))
    return unexpected("socket path too long or empty: " + path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return unexpected(systemError("socket"));

  struct stat existing;
  // lstat looks at the path itself, so a symlink there is reported as not a socket instead of
  // being followed.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode))
      return unexpected(path + " exists and is not a socket");
    // A socket file that nobody accepts on is stale: replace it. A live one is someone else's.
    if (auto probe = connectUnix(path))
      return unexpected(path + " is already being listened on");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return unexpected(systemError("unlink " + path));
  }
  // Bind with a restrictive umask so the file never exists with wider permissions than `mode`.
  const mode_t previous = ::umask(static_cast<mode_t>(~mode & 0777));
  const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // bind's errno is saved before umask is restored, so the error text gives bind's reason.
  const int bindErrno = errno;
  ::umask(previous);
  if (bound != 0) {
    errno = bindErrno;
    return unexpected(systemError("bind " + path));
  }
  if (::chmod(path.c_str(), mode) != 0)
    return unexpected(systemError("chmod " + path));
  if (::listen(fd.get(), backlog) != 0)
    return unexpected(systemError("listen " + path));
  return fd;
}

Expected<UniqueFd, std::string> connectUnix(const std::string& path) {
  sockaddr_un address;
  if (!fillAddress(path, address))
    return unexpected("socket path too long or empty: " + path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return unexpected(systemError("socket"));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return unexpected(systemError("connect " + path));
  return fd;
}

std::optional<PeerCredentials> peerCredentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return std::nullopt;
  return PeerCredentials{credentials.uid, credentials.pid};
}

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::optional<std::vector<uint8_t>> readFrameBlocking(int fd, bool* oversized) {
  if (oversized)
    *oversized = false;
  uint8_t header[4];
  if (!readExactly(fd, header, sizeof(header)))
    return std::nullopt;
  const uint32_t length =
      static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
      (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
  // The length is checked before the payload vector is allocated, so an oversized header allocates
  // nothing.
  if (length > kMaxFrameSize) {
    if (oversized)
      *oversized = true;
    return std::nullopt;
  }
  std::vector<uint8_t> payload(length);
  // A zero-length frame yields an empty payload without another read.
  if (length > 0 && !readExactly(fd, payload.data(), length))
    return std::nullopt;
  return payload;
}

void setNonBlocking(int fd, bool nonBlocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  // A failing F_GETFL leaves the descriptor unchanged and reports nothing.
  if (flags < 0)
    return;
  ::fcntl(fd, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

bool ensureDirectory(const std::string& dir, mode_t mode) {
  if (dir.empty())
    return false;
  // Scanning starts at index 1, so a leading '/' makes no empty prefix. For /run/a/b, /run and
  // /run/a are made with 0755 and /run/a/b with mode; folders that already exist are accepted.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? dir : dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), slash == std::string::npos ? mode : 0755) != 0 && errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos)
      break;
  }
  // The final chmod gives mode to the folder even when it already existed or the umask narrowed
  // mkdir's mode.
  return ::chmod(dir.c_str(), mode) == 0;
}

}  // namespace platform::io
