// The built application, the helper daemon that its launchd stand-in starts on demand, and the
// control client, each a separate process, in a sandbox system root of their own: installation on
// first use and its refusal, a failing and a silent helper, and a newer helper left in place.
//
// Every process a test starts is stopped by its fixture, also when the test fails: the application
// with SIGTERM (which must end it with status 0), the helper instances by the pids in their log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/ChildProcess.h"
#include "tests/integration/HelperSandbox.h"

namespace {

using bridge_test::ChildProcess;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string buildDir() {
  const char* build = std::getenv("FERROWAN_BUILD_DIR");
  return build ? build : ".";
}

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
  Clock::duration took{};
};

class EndToEndTest : public ::testing::Test {
 protected:
  void TearDown() override { stopApp(); }

  std::string socketPath() const { return sandbox_.root() + "/ui.sock"; }
  std::string jobPath() const {
    return sandbox_.root() + "/Library/LaunchDaemons/" + HelperSandbox::kLabel + ".plist";
  }

  // Starts the bundle's executable and waits until its control channel answers.
  void startApp(const std::string& authorization) {
    app_.emplace(ChildProcess::Options{
        {buildDir() + "/Ferrowan.app/Contents/MacOS/Ferrowan"},
        {"FERROWAN_SYSTEM_ROOT=" + sandbox_.root(), "FERROWAN_UI_SOCKET=" + socketPath(),
         "FERROWAN_AUTHORIZATION=" + authorization, "FERROWAN_LAUNCH_THROTTLE_MS=0"},
        std::nullopt});
    ASSERT_TRUE(app_->started());
    const bool ready = eventually(
        [this] {
          return !app_->wait(0ms).has_value() && ctl({"print", "message=e2e-ready"}).status == 0;
        },
        30s);
    ASSERT_TRUE(ready) << "the application did not come up\n" << app_->errors();
    ASSERT_TRUE(app_->waitForOutput("e2e-ready\n", 5s)) << app_->output();
  }

  // Quits the application as a person would.
  void stopApp() {
    if (!app_)
      return;
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->exitCode(10s), std::optional<int>(0)) << app_->errors();
    app_.reset();
  }

  CtlRun ctl(std::vector<std::string> words) {
    words.insert(words.begin(),
                 {buildDir() + "/ferrowanctl", "--socket", socketPath(), "--timeout", "30"});
    const auto start = Clock::now();
    ChildProcess client({words, {}, std::nullopt});
    const auto status = client.exitCode(40s);
    EXPECT_TRUE(status.has_value()) << "ferrowanctl did not finish: " << words.back();
    return CtlRun{status.value_or(-1), client.output(), client.errors(), Clock::now() - start};
  }

  // The log lines of one helper instance, without their "helperd[PID] " prefix.
  std::vector<std::string> linesOf(pid_t pid) const {
    const std::string prefix = "helperd[" + std::to_string(pid) + "] ";
    std::vector<std::string> lines;
    std::istringstream log(sandbox_.log());
    for (std::string line; std::getline(log, line);) {
      if (line.rfind(prefix, 0) == 0)
        lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }
  bool logHas(const std::string& text) const {
    return sandbox_.log().find(text) != std::string::npos;
  }

  HelperSandbox sandbox_;  // declared first: its helpers are stopped after the application
  std::optional<ChildProcess> app_;
};

TEST_F(EndToEndTest, AMissingHelperIsInstalledOnFirstUseAndServesTheCommand) {
  ASSERT_FALSE(fs::exists(sandbox_.installedPath()));
  startApp("allow");

  const CtlRun on = ctl({"on", "tlsMode=1"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "success\n");
  EXPECT_TRUE(fs::is_regular_file(sandbox_.installedPath()));
  EXPECT_TRUE(fs::is_regular_file(jobPath()));
  ASSERT_TRUE(eventually([this] { return logHas("iosOn::completion:"); })) << sandbox_.log();
  ASSERT_EQ(sandbox_.startedPids().size(), 1u) << sandbox_.log();
  std::string switchedOn;
  for (const std::string& line : linesOf(sandbox_.startedPids()[0])) {
    if (line.rfind("iosOn::completion:", 0) == 0)
      switchedOn = line;
  }
  EXPECT_THAT(switchedOn, HasSubstr("tlsMode=1")) << sandbox_.log();
}

TEST_F(EndToEndTest, ARefusedInstallationIsReportedAndInstallsNothing) {
  startApp("deny");

  const CtlRun access = ctl({"access"});
  EXPECT_EQ(access.status, 1) << access.err;
  EXPECT_THAT(access.out, HasSubstr("error: code=xpc_connection_error"));
  EXPECT_THAT(access.out,
              HasSubstr("Unable to get a valid loading authorization reference to load Helper "
                        "daemon"));
  EXPECT_FALSE(fs::exists(sandbox_.installedPath()));
  EXPECT_FALSE(fs::exists(jobPath()));
  EXPECT_TRUE(sandbox_.startedPids().empty()) << sandbox_.log();
}

TEST_F(EndToEndTest, AFailedAccessReachesTheClientAsTheHelpersErrorRecord) {
  sandbox_.install({"--set", "fail.access=E7:tun9"});
  startApp("allow");

  const CtlRun access = ctl({"access"});
  EXPECT_EQ(access.status, 1) << access.err;
  EXPECT_EQ(access.out, "error: code=E7 message=Failed to lookup 'tun9' details=null\n");
}

TEST_F(EndToEndTest, ASilentHelperIsAnsweredForWithTheEmptyReplyAfterFiveSeconds) {
  sandbox_.install({"--set", "ignore.*=1"});
  startApp("allow");

  const CtlRun off = ctl({"off"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "success\n");
  EXPECT_GE(off.took, 4500ms);
  EXPECT_LT(off.took, 15s);
  EXPECT_TRUE(logHas("not answering iosOff:completion:")) << sandbox_.log();
}

TEST_F(EndToEndTest, ANewerInstalledHelperIsNotDowngraded) {
  sandbox_.install({"--build", "101"});
  const ino_t before = inodeOf(sandbox_.installedPath());
  startApp("allow");

  // The version reply, and with it any replacement, comes before the access reply.
  const CtlRun access = ctl({"access"});
  EXPECT_EQ(access.out, "success\n") << access.err;
  ASSERT_TRUE(eventually([this] { return logHas("access:completion:"); })) << sandbox_.log();
  EXPECT_TRUE(logHas("getVersionWithCompletion:")) << sandbox_.log();
  EXPECT_EQ(inodeOf(sandbox_.installedPath()), before);
  EXPECT_EQ(sandbox_.startedPids().size(), 1u) << sandbox_.log();
  EXPECT_FALSE(logHas("exitHelper")) << sandbox_.log();
}

}  // namespace
