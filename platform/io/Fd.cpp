/*
 * Closes the owned descriptor on reset, unless the new one is the same.
 */
#include "platform/io/Fd.h"

#include <unistd.h>

namespace platform::io {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd)
    ::close(fd_);
  fd_ = fd;
}

}  // namespace platform::io
