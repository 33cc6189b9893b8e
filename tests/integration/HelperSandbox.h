// A sandbox system root for tests that talk to the real stand-in helper daemon: the helper
// installed (or not), its launchd job, its log, and the environment pointing the platform at it.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/NSBundle.h"

namespace fs = std::filesystem;

// The build tree under test (the bundle, the tools).
inline std::string buildDir() {
  const char* build = std::getenv("FERROWAN_BUILD_DIR");
  return build ? build : ".";
}

// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class HelperSandbox {
 public:
  static constexpr char kLabel[] = "com.ferrowan.mac.helper";

  HelperSandbox() {
    char pattern[] = "/tmp/ferrowan-it-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ + "/var/run");
    fs::create_directories(root_ + "/var/log");
    ::setenv("FERROWAN_SYSTEM_ROOT", root_.c_str(), 1);
    ::setenv("FERROWAN_LAUNCH_THROTTLE_MS", "0", 1);
  }
  ~HelperSandbox() {
    stopHelpers();
    ::unsetenv("FERROWAN_SYSTEM_ROOT");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const std::string& root() const { return root_; }
  std::string installedPath() const { return root_ + "/Library/PrivilegedHelperTools/" + kLabel; }
  std::string logPath() const { return root_ + "/var/log/" + std::string(kLabel) + ".log"; }

  static std::string builtHelper() {
    return buildDir() + "/Ferrowan.app/Contents/Library/LaunchServices/com.ferrowan.mac.helper";
  }

  // Installs the helper executable and, unless told otherwise, its launchd job.
  void install(std::vector<std::string> extraArguments = {}, bool withJob = true) {
    fs::create_directories(fs::path(installedPath()).parent_path());
    fs::copy_file(builtHelper(), installedPath(), fs::copy_options::overwrite_existing);
    if (!withJob)
      return;
    PlistArray arguments{PlistValue{installedPath()}};
    for (auto& a : extraArguments)
      arguments.push_back(PlistValue{a});
    PlistDictionary services{{kLabel, PlistValue{true}}};
    PlistDictionary job{{"Label", PlistValue{std::string(kLabel)}},
                        {"ProgramArguments", PlistValue{arguments}},
                        {"MachServices", PlistValue{services}}};
    fs::create_directories(root_ + "/Library/LaunchDaemons");
    std::ofstream(root_ + "/Library/LaunchDaemons/" + kLabel + ".plist")
        << *xmlPropertyList(PlistValue{job});
  }

  std::string log() const {
    std::ifstream in(logPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  size_t countInLog(const std::string& needle) const {
    const std::string text = log();
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }

  // Pids of the helper instances that logged their start.
  std::vector<pid_t> startedPids() const {
    std::vector<pid_t> pids;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      const size_t open = line.find("helperd[");
      if (open == std::string::npos || line.find("] started") == std::string::npos)
        continue;
      pids.push_back(static_cast<pid_t>(std::atoi(line.c_str() + open + 8)));
    }
    return pids;
  }

  void stopHelpers() const {
    for (pid_t pid : startedPids())
      ::kill(pid, SIGKILL);
  }

 private:
  std::string root_;
};

// Runs the real main queue on this thread until `done` holds or `limit` passes.
inline bool pumpMainQueueUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    DispatchQueue::main().runDueTasks();
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  DispatchQueue::main().runDueTasks();
  return done();
}
