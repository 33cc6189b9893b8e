// A small server for the socket activation tests: started by the launchd stand-in, it serves the
// listening socket it inherits as descriptor 3 (LISTEN_FDS=1, LISTEN_PID=<our pid>).
//
// On start it writes one line to standard output (the job's log):
//   start pid=<pid> listen_fds=<ok|bad> session=<leader|no> stdin=<null|other> t=<monotonic ns>
// It answers access with [true, "ok", null], getVersionWithCompletion: with ["1.0.0", "100"],
// getTunnelVersion:completion: with [<its pid>], anything else with a reply with [], and exits on
// exitHelper. It exits by itself after 20 s without any traffic.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/codec/StandardCodec.h"
#include "platform/io/Frame.h"
#include "platform/io/Socket.h"

namespace {

bool inheritedListener() {
  const char* fds = std::getenv("LISTEN_FDS");
  const char* pid = std::getenv("LISTEN_PID");
  int listening = 0;
  socklen_t size = sizeof(listening);
  return fds && pid && std::string(fds) == "1" && std::atol(pid) == ::getpid() &&
         ::getsockopt(3, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 1;
}

bool stdinIsDevNull() {
  struct stat in, null;
  return ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && in.st_rdev == null.st_rdev &&
         S_ISCHR(in.st_mode);
}

// Answers one request; false when the server should exit.
bool serve(int fd, const std::vector<uint8_t>& payload) {
  auto value = flutter::StandardMessageCodec::decode(payload);
  const flutter::ValueList* request = value ? value->getIf<flutter::ValueList>() : nullptr;
  if (!request || request->size() != 3)
    return true;
  const int64_t* id = (*request)[0].getIf<int64_t>();
  const std::string* selector = (*request)[1].getIf<std::string>();
  if (!id || !selector)
    return true;
  std::printf("request %s\n", selector->c_str());
  std::fflush(stdout);
  if (*selector == "exitHelper")
    return false;
  if (*id == 0)
    return true;
  flutter::ValueList values;
  if (*selector == "access:completion:") {
    values = {flutter::Value(true), flutter::Value("ok"), flutter::Value()};
  } else if (*selector == "getVersionWithCompletion:") {
    values = {flutter::Value("1.0.0"), flutter::Value("100")};
  } else if (*selector == "getTunnelVersion:completion:") {
    values = {flutter::Value(std::to_string(::getpid()))};
  }
  const flutter::Value reply(flutter::ValueList{flutter::Value(*id), flutter::Value(values)});
  platform::io::writeAll(fd, platform::io::encodeFrame(reply));
  return true;
}

}  // namespace

int main() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const bool listenerOk = inheritedListener();
  std::printf("start pid=%d listen_fds=%s session=%s stdin=%s t=%lld\n", ::getpid(),
              listenerOk ? "ok" : "bad", ::getsid(0) == ::getpid() ? "leader" : "no",
              stdinIsDevNull() ? "null" : "other",
              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(stdout);
  if (!listenerOk)
    return 2;

  std::vector<pollfd> fds{{3, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), 20000) <= 0)
      return 0;
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0)
        continue;
      if (i == 0) {
        const int client = ::accept4(3, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
          fds.push_back({client, POLLIN, 0});
        continue;
      }
      auto payload = platform::io::readFrameBlocking(fds[i].fd);
      if (payload && !serve(fds[i].fd, *payload))
        return 0;
      if (!payload) {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}
