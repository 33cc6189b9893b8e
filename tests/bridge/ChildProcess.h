// A child process for tests that run the built programs: started with posix_spawn (safe while
// other threads run), standard input from a given text, standard output and error captured
// through pipes. The destructor kills and reaps a child that is still running, so a failing test
// leaves no process behind.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The process's own environment, which the constructor copies before merging the requested
// entries.
extern char** environ;

namespace bridge_test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> environment;  // NAME=VALUE entries added to (or replacing) ours
    std::optional<std::string> input;      // standard input; /dev/null when absent
  };

  // If a pipe cannot be made, the constructor returns with pid_ at -1: started() is false and
  // signal and wait do nothing.
  explicit ChildProcess(const Options& options) {
    int out[2];
    int err[2];
    int in[2] = {-1, -1};
    // O_CLOEXEC keeps the unused pipe ends out of the child. The dup2 actions make new descriptors
    // 0, 1 and 2 without that flag, so those survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        (options.input && ::pipe2(in, O_CLOEXEC) != 0)) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input) {
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with no blocked signals and every signal at its default action. This way
    // signals blocked or ignored in the test process do not carry over, and the tests' SIGTERM,
    // SIGINT, SIGUSR1 and SIGUSR2 reach the program.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // An inherited entry is dropped when any requested entry has the same name before its '='; the
    // requested entries are then appended. For example, inherited FERROWAN_UI_SOCKET=/a with a
    // requested FERROWAN_UI_SOCKET=/b leaves only /b.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const std::string& extra : options.environment) {
        replaced = replaced || extra.substr(0, extra.find('=')) == name;
      }
      if (!replaced)
        environment.push_back(text);
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    // The argv and envp arrays point into strings that outlive the posix_spawn call. The
    // const_cast only fits posix_spawn's char* parameters.
    std::vector<char*> argv;
    for (const std::string& arg : options.argv)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment)
      envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    // posix_spawn takes argv[0] as a path and does no PATH search, so callers pass the full path
    // of the program.
    const int spawned =
        ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps only the read ends. With the write ends closed here, reads see end-of-file
    // once the child and its descendants exit.
    stdout_ = out[0];
    stderr_ = err[0];
    ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
    ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
    if (options.input) {
      ::close(in[0]);
      // Small inputs fit in the pipe; the child reads them at its own pace.
      [[maybe_unused]] ssize_t n = ::write(in[1], options.input->data(), options.input->size());
      ::close(in[1]);
    }
    // With pid_ reset to -1, the destructor does not try to kill or reap a process that was never
    // started.
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "posix_spawn " << options.argv[0] << ": " << std::strerror(spawned);
    }
  }

  // A child that is still unreaped is killed with SIGKILL and then reaped, so no zombie or stray
  // process outlives the test.
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0)
      ::close(stdout_);
    if (stderr_ >= 0)
      ::close(stderr_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Only an unreaped child is signalled, so a pid that was already reaped, and could belong to
  // another process, is never targeted.
  void signal(int number) const {
    if (pid_ > 0 && !status_)
      ::kill(pid_, number);
  }

  // Waits for the child to exit, running `pump` meanwhile. The wait status, or nullopt when the
  // deadline passed.
  std::optional<int> wait(std::chrono::milliseconds timeout,
                          const std::function<void()>& pump = nullptr) {
    // Each round checks for exit with WNOHANG, drains both pipes so a chatty child cannot block on
    // a full pipe, runs `pump`, then sleeps about 1 ms. Once status_ is set, later calls return it
    // immediately.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        break;
      }
      drain();
      if (std::chrono::steady_clock::now() > deadline)
        return std::nullopt;
      if (pump)
        pump();
      ::poll(nullptr, 0, 1);
    }
    // This last drain collects output the child wrote just before it exited.
    drain();
    return status_;
  }

  // The exit status after a normal exit, or -1.
  std::optional<int> exitCode(std::chrono::milliseconds timeout,
                              const std::function<void()>& pump = nullptr) {
    auto status = wait(timeout, pump);
    if (!status)
      return std::nullopt;
    // For example, exit(3) gives 3; a child ended by a signal such as SIGKILL gives -1.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  // Wait until the standard output (or error) holds `text`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(out_, stdout_, text, timeout);
  }
  bool waitForErrors(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(err_, stderr_, text, timeout);
  }

  const std::string& output() {
    drain();
    return out_;
  }
  const std::string& errors() {
    drain();
    return err_;
  }

 private:
  // Reads until read returns 0 (end of file) or -1 (on the non-blocking pipe this includes
  // "nothing buffered now").
  static void drainInto(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0)
        return;
      into.append(buffer, static_cast<size_t>(n));
    }
  }
  // Every round drains both pipes and searches the whole text captured so far, so a text split
  // across several reads still matches. Between rounds it waits at most 5 ms for the watched
  // descriptor to become readable.
  bool waitFor(const std::string& captured, int fd, const std::string& text,
               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      drain();
      if (captured.find(text) != std::string::npos)
        return true;
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      pollfd readable{fd, POLLIN, 0};
      ::poll(&readable, 1, 5);
    }
  }
  void drain() {
    if (stdout_ >= 0)
      drainInto(stdout_, out_);
    if (stderr_ >= 0)
      drainInto(stderr_, err_);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace bridge_test
