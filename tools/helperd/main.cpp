// helperd: the stand-in for the privileged helper daemon that the application carries and blesses
// into the system launchd domain. It serves the helper protocol (frames of [id, selector, args],
// replies [id, values]) on one Unix stream socket, answers every operation, logs each one on
// standard output (launchd appends it to <root>/var/log/<label>.log), and can be told to misbehave
// for tests and demonstrations.
//
// Usage: helperd [--socket PATH] [--version V] [--build B] [--behaviour FILE] [--set KEY=VALUE]...
//                [--allow-uid UID]...
//   Listening socket: descriptor 3 when LISTEN_FDS=1 and LISTEN_PID is this process (started by
//   launchd), else --socket PATH (created mode 0600, or 0666 when --allow-uid is given; removed on
//   a clean exit).
//   --version V, --build B: what getVersionWithCompletion: reports (defaults: the build's helper
//   version and build).
//   --allow-uid UID: also serve clients of this user; root and the daemon's own user are always
//   served, every other client is closed before anything is read from it.
//
// Behaviour settings, given with --set KEY=VALUE and/or as "KEY=VALUE" lines of the behaviour file
// (blank lines and '#' comments skipped; the file is read at start, re-read before each request is
// handled and on SIGHUP; file lines override --set):
//   delay_ms.<selector>=N   answer <selector> (or "*": every operation) N ms late; other requests
//                           and clients are served meanwhile
//   ignore.<selector>=1     never answer <selector> (or "*")
//   fail.access=CODE:NAME   answer access:completion: with [false, CODE, NAME]; "null" for either
//                           part answers null; empty or 0 switches it off
//   tunnel_version=TEXT     what getTunnelVersion:completion: answers; "null" answers null
//                           (default: the version)
//   close_after_read=1      close each client after reading a request, without answering
//   crash_on_start=1        exit with status 1 at once on start
//   stall_reads=1           stop reading from clients (until switched off and SIGHUP)
// Switches take 1/0, true/false or yes/no.
//
// Log lines: "helperd[pid] started version V build B", one line per operation received (the token
// of setToken... always shown as <redacted>), dropped and refused clients, and "exiting (...)".
// Exit: 0 on exitHelper, SIGTERM or SIGINT; 1 on crash_on_start or a failure of the loop; 2 on a
// bad command line or no listening socket.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/io/Socket.h"
#include "tools/helperd/Server.h"

#ifndef FERROWAN_HELPER_VERSION
#define FERROWAN_HELPER_VERSION "0"
#endif
#ifndef FERROWAN_HELPER_BUILD
#define FERROWAN_HELPER_BUILD "0"
#endif

namespace {

constexpr int kListenFdsStart = 3;

int usage(const std::string& problem) {
  std::fprintf(stderr,
               "helperd: %s\nusage: helperd [--socket PATH] [--version V] [--build B] "
               "[--behaviour FILE] [--set KEY=VALUE]... [--allow-uid UID]...\n",
               problem.c_str());
  return 2;
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// The socket launchd passed, when it passed one to this process. The variables are removed either
// way so that nothing this process starts mistakes them for its own.
platform::io::UniqueFd inheritedListener() {
  const char* count = std::getenv("LISTEN_FDS");
  const char* pidText = std::getenv("LISTEN_PID");
  pid_t pid = 0;
  const bool ours = count != nullptr && pidText != nullptr && std::string_view(count) == "1" &&
                    parseNumber(std::string_view(pidText), pid) && pid == ::getpid();
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_PID");
  if (!ours)
    return {};
  int listening = 0;
  socklen_t size = sizeof(listening);
  if (::getsockopt(kListenFdsStart, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
      !listening) {
    helperd::logLine("descriptor 3 is not a listening socket");
    return {};
  }
  ::fcntl(kListenFdsStart, F_SETFD, FD_CLOEXEC);
  return platform::io::UniqueFd(kListenFdsStart);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Held from the start, so that a signal sent as soon as the socket accepts is not lost (or fatal)
  // before the server's loop takes it from its signal descriptor.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGHUP);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  helperd::ServerOptions options;
  options.version = FERROWAN_HELPER_VERSION;
  options.build = FERROWAN_HELPER_BUILD;
  std::optional<std::string> socketPath;

  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      usage("the stand-in helper daemon");
      return 0;
    }
    if (i + 1 >= argc)
      return usage(std::string(flag) + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--socket") {
      socketPath = value;
    } else if (flag == "--version") {
      options.version = value;
    } else if (flag == "--build") {
      options.build = value;
    } else if (flag == "--behaviour") {
      options.behaviourFile = value;
    } else if (flag == "--set") {
      if (auto problem = options.behaviour.apply(value))
        return usage(*problem);
    } else if (flag == "--allow-uid") {
      uid_t uid = 0;
      if (!parseNumber(std::string_view(value), uid))
        return usage("bad user id " + value);
      options.allowedUids.push_back(uid);
    } else {
      return usage("unknown option " + std::string(flag));
    }
  }

  // crash_on_start is looked up before anything else happens, from the arguments and the file.
  helperd::Behaviour startBehaviour = options.behaviour;
  if (options.behaviourFile) {
    std::ifstream file(*options.behaviourFile);
    if (file) {
      std::stringstream text;
      text << file.rdbuf();
      std::vector<std::string> ignoredProblems;  // reported by the server when it reads the file
      startBehaviour = helperd::withFile(options.behaviour, text.str(), ignoredProblems);
    }
  }
  if (startBehaviour.crashOnStart) {
    helperd::logLine("crashing on start (crash_on_start)");
    return 1;
  }

  platform::io::UniqueFd listener = inheritedListener();
  struct stat created {};
  if (!listener && socketPath) {
    const mode_t mode = options.allowedUids.empty() ? 0600 : 0666;
    auto listening = platform::io::listenUnix(*socketPath, mode);
    if (!listening) {
      helperd::logLine("exiting: " + listening.error());
      return 2;
    }
    listener = std::move(*listening);
    if (::lstat(socketPath->c_str(), &created) != 0)
      created = {};
  } else if (!listener) {
    return usage("no listening socket: start with LISTEN_FDS=1 from launchd or give --socket PATH");
  } else {
    socketPath.reset();  // launchd's socket file is launchd's to remove
  }

  helperd::logLine("started version " + options.version + " build " + options.build);
  helperd::Server server(std::move(listener), std::move(options));
  const int status = server.run();

  if (socketPath) {
    struct stat now {};
    if (::lstat(socketPath->c_str(), &now) == 0 && now.st_ino == created.st_ino &&
        now.st_dev == created.st_dev) {
      ::unlink(socketPath->c_str());
    }
  }
  return status;
}
