// launchd stand-in: starts a job on demand when a client looks up one of its Mach services
// (socket activation).
//
// Jobs: every <root>/Library/LaunchDaemons/*.plist holding
//   Label             string, used for throttling and the log file name (no "/", not "." or "..")
//   ProgramArguments  array of strings; the first is the program (a path, or a name found in PATH)
//   MachServices      dictionary: service name -> true
// A file that cannot be read, or lacks one of these, is reported on standard error and skipped.
// When several jobs list a service, the first file in name order wins. Jobs are read again at each
// lookup, so a job file replaced by a blessing is used by the next launch.
//
// activate(service), called by a client that found nobody listening at the service socket
// <root>/var/run/<service>.socket:
//   1. finds the job listing the service (none: kNoJob);
//   2. throttles: a job is started at most once per throttle interval (process-wide, per Label;
//      default 10 s, FERROWAN_LAUNCH_THROTTLE_MS or setThrottleInterval() for tests). Too soon:
//      kThrottled with the time at which to try again; the caller waits on its own thread;
//   3. binds and listens on the service socket itself (mode 0666, replacing a stale socket file).
//      Someone listening there already: kAlreadyListening, the caller just connects;
//   4. starts ProgramArguments detached (double fork: the program is not our child and leaves no
//      zombie) in a new session, working folder "/", default signal dispositions and an empty
//      signal mask, with the listening socket as descriptor 3, LISTEN_FDS=1,
//      LISTEN_PID=<its pid>, standard input from /dev/null, standard output and error appended to
//      <root>/var/log/<Label>.log, and no other descriptor of ours; then closes its own copy of
//      the listening socket: kLaunched with the program's pid. A program that cannot be started
//      (exec failed) gives kFailed with the reason.
// Between fork and exec only async-signal-safe calls are made, so any thread may launch.
//
// Thread: every function may be called from any thread; activate() blocks its caller for the
// launch itself (a fork and the exec handshake), never for the throttle.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::launchd {

struct Job {
  std::string plistPath;
  std::string label;
  std::vector<std::string> programArguments;
  std::vector<std::string> machServices;
};

// True for a name that can be a socket file name: not empty, no "/", not "." or "..", no NUL.
bool isValidServiceName(std::string_view service);

// <root>/var/run/<service>.socket
std::string serviceSocketPath(std::string_view service);

// The job that lists `service` under MachServices (with the value true), if any.
std::optional<Job> jobForService(std::string_view service);

enum class ActivationStatus {
  kLaunched,          // the job was started, listening at the service socket: connect now
  kAlreadyListening,  // a live listener is at the service socket: connect now
  kThrottled,         // started too recently: try again at `retryAt`
  kNoJob,             // no job provides the service
  kFailed,            // the socket could not be set up or the program not started: `error`
};

struct Activation {
  ActivationStatus status = ActivationStatus::kNoJob;
  std::chrono::steady_clock::time_point retryAt{};  // kThrottled
  pid_t pid = -1;                                   // kLaunched
  std::string label;                                // the job's Label, when there is a job
  std::string error;                                // kFailed
};

Activation activate(std::string_view service);

// The minimum time between two starts of one job. Default 10 s, or FERROWAN_LAUNCH_THROTTLE_MS
// (milliseconds) when set at the first use.
void setThrottleInterval(std::chrono::milliseconds interval);
std::chrono::milliseconds throttleInterval();

}  // namespace platform::launchd
