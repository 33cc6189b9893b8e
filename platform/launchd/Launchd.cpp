/*
 * Starts a job's program on demand for a named service. activate finds the job file that lists the
 * service, enforces a per-Label minimum interval between starts, binds the service's listening
 * socket itself, and hands that socket to a detached program as descriptor 3. Job files are listed
 * and parsed again at each lookup. Start times and the throttle interval are process-wide state:
 * the start times are guarded by launchMutex, and the interval is an atomic first read from the
 * environment. spawnDetached builds argv and envp before forking because the forked processes make
 * only async-signal-safe calls, and it learns the grandchild's pid or errno through a
 * close-on-exec pipe.
 */
#include "platform/launchd/Launchd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/foundation/NSBundle.h"
#include "platform/io/Fd.h"
#include "platform/io/Socket.h"

extern char** environ;

namespace platform::launchd {
namespace {

using Clock = std::chrono::steady_clock;
using platform::io::UniqueFd;

// The minimum time between two starts of one job, until the environment or setThrottleInterval
// replaces it.
constexpr std::chrono::milliseconds kDefaultThrottle{10000};
constexpr mode_t kServiceSocketMode = 0666;

// Builds the whole line first and hands it to a single unbuffered write on standard error; the
// write's result is dropped because there is nowhere else to report.
void reportLine(const std::string& text) {
  const std::string line = "launchd: " + text + "\n";
  // One write per line so that lines from several threads never interleave.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string systemError(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// --- Throttle -------------------------------------------------------------------------------

std::once_flag throttleOnce;
// Atomic so that setThrottleInterval and throttleInterval may run on any thread without holding
// launchMutex.
std::atomic<int64_t> throttleMs{kDefaultThrottle.count()};

void initThrottleFromEnvironment() {
  // The environment is read at most once, and before any store by setThrottleInterval, so an
  // interval set explicitly is never overwritten by a later first read.
  std::call_once(throttleOnce, [] {
    const char* text = std::getenv("FERROWAN_LAUNCH_THROTTLE_MS");
    if (text == nullptr || *text == '\0')
      return;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // Rejects text that is not a number, trailing characters such as "10s", values out of range
    // (strtoll sets ERANGE) and negatives. "0" is accepted and turns throttling off, because with
    // a steady clock now < last + 0 is never true.
    if (errno != 0 || *end != '\0' || value < 0) {
      reportLine(std::string("ignoring FERROWAN_LAUNCH_THROTTLE_MS=") + text);
      return;
    }
    throttleMs.store(value);
  });
}

// Serializes launches in this process and guards the time of each job's last start.
std::mutex launchMutex;
// Allocated once and never freed, so the map is not destroyed by static destruction while another
// thread may still be launching.
std::map<std::string, Clock::time_point>& lastStarts() {
  static auto* starts = new std::map<std::string, Clock::time_point>();
  return *starts;
}

// --- Jobs -----------------------------------------------------------------------------------

bool isValidLabel(std::string_view label) {
  return isValidServiceName(label);
}

// Returns a job only when Label, ProgramArguments and MachServices all check out; each rejection
// is reported with the file's path, and the file is skipped. A job without a MachServices
// dictionary is skipped as a whole, not kept with no services.
std::optional<Job> parseJob(const std::string& path) {
  auto plist = readPropertyList(path);
  if (!plist) {
    reportLine("skipping job " + path + ": " + plist.error());
    return std::nullopt;
  }
  const PlistDictionary* dict = plist->dictionary();
  if (dict == nullptr) {
    reportLine("skipping job " + path + ": not a dictionary");
    return std::nullopt;
  }
  Job job;
  job.plistPath = path;
  const auto label = dict->find("Label");
  if (label == dict->end() || label->second.string() == nullptr ||
      !isValidLabel(*label->second.string())) {
    reportLine("skipping job " + path + ": missing or invalid Label");
    return std::nullopt;
  }
  job.label = *label->second.string();
  const auto arguments = dict->find("ProgramArguments");
  const PlistArray* array = arguments == dict->end() ? nullptr : arguments->second.array();
  if (array == nullptr || array->empty()) {
    reportLine("skipping job " + path + ": ProgramArguments is not a non-empty array");
    return std::nullopt;
  }
  for (const PlistValue& item : *array) {
    // An argument holding a NUL could not reach execve intact, since c_str would cut it off there.
    if (item.string() == nullptr || item.string()->find('\0') != std::string::npos) {
      reportLine("skipping job " + path + ": ProgramArguments holds a non-string");
      return std::nullopt;
    }
    job.programArguments.push_back(*item.string());
  }
  // Only the program path must be non-empty; later arguments may be empty strings.
  if (job.programArguments.front().empty()) {
    reportLine("skipping job " + path + ": empty program path");
    return std::nullopt;
  }
  const auto services = dict->find("MachServices");
  const PlistDictionary* serviceDict =
      services == dict->end() ? nullptr : services->second.dictionary();
  if (serviceDict == nullptr) {
    reportLine("skipping job " + path + ": MachServices is not a dictionary");
    return std::nullopt;
  }
  // Keeps only names whose value is the boolean true and that are valid socket file names. For
  // example, {"a": true, "b": false, "c/d": true} yields just "a".
  for (const auto& [name, enabled] : *serviceDict) {
    const bool* flag = std::get_if<bool>(&enabled.value);
    if (flag != nullptr && *flag && isValidServiceName(name))
      job.machServices.push_back(name);
  }
  return job;
}

// Lists the job folder's .plist files sorted by full path, so jobForService picks the first job in
// name order; a folder that cannot be opened gives an empty list.
std::vector<std::string> jobFiles() {
  std::vector<std::string> files;
  const std::string dir = systemPath("/Library/LaunchDaemons");
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr)
    return files;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    // Needs at least one character before ".plist" and skips hidden names, so both ".x.plist" and
    // a bare ".plist" are left out.
    if (name.size() > 6 && name.substr(name.size() - 6) == ".plist" && name.front() != '.') {
      files.push_back(dir + "/" + std::string(name));
    }
  }
  ::closedir(stream);
  std::sort(files.begin(), files.end());
  return files;
}

// Creates a system folder when it is missing; an existing one keeps its owner and mode.
void ensureSystemFolder(const std::string& dir) {
  struct stat info;
  // Any entry at the path, folder or not, makes this return without creating or changing anything.
  if (::stat(dir.c_str(), &info) == 0)
    return;
  if (!platform::io::ensureDirectory(dir, 0755))
    reportLine(systemError("cannot create " + dir, errno));
}

// The program's path: as given when it holds a "/", else found in PATH (resolved here because
// execvp may allocate and so cannot run between fork and exec).
std::string resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return program;
  const char* pathVariable = std::getenv("PATH");
  const std::string searchPath = pathVariable ? pathVariable : "/usr/bin:/bin";
  size_t start = 0;
  // Tries each colon-separated entry in order, and an empty entry means the current folder. The
  // `<=` lets the loop see an empty entry after a trailing colon. For example, "/bin::" tries
  // "/bin", then ".", then "." again, and stops at start 7.
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos)
      end = searchPath.size();
    const std::string dir = end == start ? "." : searchPath.substr(start, end - start);
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return program;  // execve reports ENOENT
}

// --- Spawning -------------------------------------------------------------------------------

// Messages on the status pipe from the two forked processes.
struct StatusMessage {
  int kind;  // kChildPid or kFailure
  // The grandchild's pid for kChildPid, or an errno for kFailure.
  int value;
};
constexpr int kChildPid = 1;
constexpr int kFailure = 2;

// Async-signal-safe helpers for the forked processes.
void sendStatus(int fd, int kind, int value) {
  // Sends one fixed-size struct per write. Pipe writes this small are atomic, so messages from the
  // two processes never mix. Write errors other than EINTR are dropped, and the parent then simply
  // sees fewer messages.
  const StatusMessage message{kind, value};
  ssize_t n;
  do {
    n = ::write(fd, &message, sizeof(message));
  } while (n < 0 && errno == EINTR);
}

// Writes value's decimal digits and a terminating NUL without allocating. For example, 4711 is
// collected as "1174" in digits and copied out reversed as "4711". At most 23 digits are written,
// which fits the 24 spare bytes of pidEntry.
void writeDecimal(char* at, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < 23);
  for (int i = 0; i < count; ++i)
    at[i] = digits[count - 1 - i];
  at[count] = '\0';
}

// Marks descriptors from `first` upward close-on-exec so that none leaks into the job. The
// fallback loops up to the descriptor limit, capped at 65536, or up to 4096 when the limit is
// unlimited or cannot be read. fcntl on a number that is not open just fails.
void markDescriptorsCloseOnExecFrom(int first) {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
    return;
#endif
  rlimit limit{};
  int highest = 4096;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
  }
  for (int fd = first; fd < highest; ++fd)
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// pid is the started program's pid, or -1 with error saying why it did not start.
struct SpawnResult {
  pid_t pid = -1;
  std::string error;
};

// Starts `argv` detached: fork, fork again (the grandchild is adopted by init), setsid, set up
// the descriptors and exec. Reports the grandchild's pid, or why it could not be started.
SpawnResult spawnDetached(const std::string& program, const std::vector<std::string>& arguments,
                          int listenFd, int logFd, int nullFd) {
  // Everything the forked processes need is prepared here: they may not allocate.
  std::vector<char*> argv;
  // These raw pointers stay valid in the forked processes, which get a copy of this address space.
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  static constexpr char kPidPrefix[] = "LISTEN_PID=";
  // Room for the prefix, its NUL and 24 more zero bytes: 36 in all. The 11 prefix characters are
  // followed by up to 23 digits and a NUL, filled in by writeDecimal once the pid is known.
  std::vector<char> pidEntry(sizeof(kPidPrefix) + 24, '\0');
  std::memcpy(pidEntry.data(), kPidPrefix, sizeof(kPidPrefix) - 1);
  std::string fdsEntry = "LISTEN_FDS=1";
  std::vector<char*> envp;
  // Inherited LISTEN_* variables are dropped so that the job sees only the values describing its
  // own socket.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    if (variable.starts_with("LISTEN_PID=") || variable.starts_with("LISTEN_FDS=") ||
        variable.starts_with("LISTEN_FDNAMES=")) {
      continue;
    }
    envp.push_back(*entry);
  }
  envp.push_back(fdsEntry.data());
  envp.push_back(pidEntry.data());
  envp.push_back(nullptr);
  // Only the grandchild knows its own pid, so it writes the digits here itself, just before exec.
  char* const pidDigits = pidEntry.data() + sizeof(kPidPrefix) - 1;

  int statusPipe[2];
  // With O_CLOEXEC the pipe's write end closes at the job's exec. The parent's reads therefore
  // reach end of file once both forked processes have exited or exec'd, and no failure message
  // then means the exec succeeded.
  if (::pipe2(statusPipe, O_CLOEXEC) != 0)
    return {-1, systemError("pipe", errno)};
  UniqueFd statusRead(statusPipe[0]);
  UniqueFd statusWrite(statusPipe[1]);

  // The intermediate process exits right after the second fork, so the program is reparented and
  // never becomes a zombie of this process.
  const pid_t middle = ::fork();
  if (middle < 0)
    return {-1, systemError("fork", errno)};
  if (middle == 0) {
    // Intermediate process: start the job's process and leave, so that init adopts it.
    const pid_t child = ::fork();
    if (child < 0) {
      sendStatus(statusWrite.get(), kFailure, errno);
      ::_exit(1);
    }
    if (child > 0) {
      // The pid travels through the pipe because the parent only knows the intermediate process.
      sendStatus(statusWrite.get(), kChildPid, static_cast<int>(child));
      ::_exit(0);
    }
    // The job's process: the leader of a new session, like a job that launchd starts.
    if (::setsid() < 0) {
      sendStatus(statusWrite.get(), kFailure, errno);
      ::_exit(127);
    }
    // An inherited signal mask and ignored dispositions would otherwise carry over into the job
    // through exec.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults;
    std::memset(&defaults, 0, sizeof(defaults));
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP)
        ::sigaction(signal, &defaults, nullptr);
    }
    // Lift every source above the target numbers first so that no dup2 clobbers another source.
    const int highListen = ::fcntl(listenFd, F_DUPFD_CLOEXEC, 10);
    const int highLog = ::fcntl(logFd, F_DUPFD_CLOEXEC, 10);
    const int highNull = ::fcntl(nullFd, F_DUPFD_CLOEXEC, 10);
    const int highStatus = ::fcntl(statusWrite.get(), F_DUPFD_CLOEXEC, 10);
    // If the status pipe could not be moved up, the failure is still reported on its original
    // descriptor. The copies made with F_DUPFD_CLOEXEC close at exec, leaving the job only 0 to 3.
    const int reportFd = highStatus >= 0 ? highStatus : statusWrite.get();
    if (highListen < 0 || highLog < 0 || highNull < 0 || highStatus < 0 ||
        ::dup2(highNull, STDIN_FILENO) < 0 || ::dup2(highLog, STDOUT_FILENO) < 0 ||
        ::dup2(highLog, STDERR_FILENO) < 0 || ::dup2(highListen, 3) < 0) {
      sendStatus(reportFd, kFailure, errno);
      ::_exit(127);
    }
    // dup2 clears close-on-exec on 0-3; everything else of ours closes at exec.
    markDescriptorsCloseOnExecFrom(4);
    if (::chdir("/") != 0) {
      // Not fatal: the job runs in the inherited folder.
    }
    // The pid is written only here, because getpid in the grandchild is the pid the job will have
    // after exec.
    writeDecimal(pidDigits, static_cast<long>(::getpid()));
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed; on success the pipe closes without a message.
    sendStatus(reportFd, kFailure, errno);
    ::_exit(127);
  }

  // The parent drops its write end, so the reads below end once the forked processes have closed
  // theirs.
  statusWrite.reset();
  int status = 0;
  // Reaps the intermediate process, which exits right after the second fork; the grandchild is not
  // a child of this process.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  SpawnResult result;
  int failure = 0;
  StatusMessage message;
  // Reads until end of file or a short read. A successful launch leaves one kChildPid message; a
  // failed exec leaves kChildPid followed by kFailure.
  for (;;) {
    const ssize_t n = ::read(statusRead.get(), &message, sizeof(message));
    if (n < 0 && errno == EINTR)
      continue;
    if (n != static_cast<ssize_t>(sizeof(message)))
      break;
    if (message.kind == kChildPid)
      result.pid = message.value;
    if (message.kind == kFailure)
      failure = message.value;
  }
  // A failure wins over a received pid: the grandchild has already called _exit, so no pid is
  // returned.
  if (failure != 0) {
    result.error = systemError("cannot start " + program, failure);
    result.pid = -1;
  } else if (result.pid < 0) {
    // Neither message arrived, so the intermediate process died before reporting.
    result.error = "cannot start " + program + ": the launching process failed";
  }
  return result;
}

}  // namespace

bool isValidServiceName(std::string_view service) {
  return !service.empty() && service != "." && service != ".." &&
         service.find('/') == std::string_view::npos &&
         service.find('\0') == std::string_view::npos;
}

std::string serviceSocketPath(std::string_view service) {
  return systemPath("/var/run/" + std::string(service) + ".socket");
}

// Parses job files in name order until one lists the service, so each lookup scans the folder and
// reads job files again.
std::optional<Job> jobForService(std::string_view service) {
  if (!isValidServiceName(service))
    return std::nullopt;
  for (const std::string& file : jobFiles()) {
    std::optional<Job> job = parseJob(file);
    if (!job)
      continue;
    if (std::find(job->machServices.begin(), job->machServices.end(), service) !=
        job->machServices.end()) {
      return job;
    }
  }
  return std::nullopt;
}

Activation activate(std::string_view service) {
  Activation activation;
  std::optional<Job> job = jobForService(service);
  if (!job)
    return activation;  // kNoJob
  activation.label = job->label;

  // Held for the rest of the launch so that two threads activating one job cannot both pass the
  // throttle check and both bind the socket.
  std::lock_guard lock(launchMutex);
  const Clock::time_point now = Clock::now();
  auto& starts = lastStarts();
  if (const auto last = starts.find(job->label); last != starts.end()) {
    // For example, with an interval of 10000 ms and a start at t, a call at t+4 s gets kThrottled
    // with retryAt t+10 s.
    const Clock::time_point allowed = last->second + throttleInterval();
    if (now < allowed) {
      activation.status = ActivationStatus::kThrottled;
      activation.retryAt = allowed;
      return activation;
    }
  }

  const std::string socketPath = serviceSocketPath(service);
  ensureSystemFolder(systemPath("/var/run"));
  // Only whether the connection succeeds matters: it means a live listener owns the socket, so
  // nothing is bound or started.
  if (platform::io::connectUnix(socketPath)) {
    activation.status = ActivationStatus::kAlreadyListening;
    return activation;
  }
  auto listener = platform::io::listenUnix(socketPath, kServiceSocketMode);
  if (!listener) {
    activation.status = ActivationStatus::kFailed;
    activation.error = listener.error();
    return activation;
  }

  const std::string logDir = systemPath("/var/log");
  ensureSystemFolder(logDir);
  const std::string logPath = logDir + "/" + job->label + ".log";
  // Appending keeps the output of earlier runs; the 0644 mode applies only when the file is
  // created.
  UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log) {
    reportLine(systemError("cannot open " + logPath + "; the job's output is discarded", errno));
    log.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  }
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Reaching this point means an open of /dev/null failed, either as the log fallback or for
  // standard input, so the message names it.
  if (!log || !devNull) {
    activation.status = ActivationStatus::kFailed;
    activation.error = systemError("cannot open /dev/null", errno);
    return activation;
  }

  // A start counts for the throttle whether or not the program comes up.
  starts[job->label] = now;
  // The program is resolved here in the parent because a PATH search allocates, which the forked
  // processes must not do.
  const SpawnResult spawned =
      spawnDetached(resolveProgram(job->programArguments.front()), job->programArguments,
                    listener->get(), log.get(), devNull.get());
  if (spawned.pid < 0) {
    activation.status = ActivationStatus::kFailed;
    activation.error = "job " + job->label + ": " + spawned.error;
    return activation;
  }
  activation.status = ActivationStatus::kLaunched;
  activation.pid = spawned.pid;
  return activation;  // our copy of the listening socket closes here; the job holds its own
}

void setThrottleInterval(std::chrono::milliseconds interval) {
  // The environment is read first so that its first read cannot later replace this value.
  initThrottleFromEnvironment();
  throttleMs.store(interval.count());
}

std::chrono::milliseconds throttleInterval() {
  initThrottleFromEnvironment();
  return std::chrono::milliseconds(throttleMs.load());
}

}  // namespace platform::launchd
