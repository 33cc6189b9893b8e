// The built application, the helper daemon that its launchd stand-in starts on demand, and the
// control client, each a separate process, in a sandbox system root of their own: installation on
// first use and its refusal, a failing and a silent helper, the update of an outdated helper with
// the replay of the tunnel settings to the new instance, and a newer helper left in place.
//
// Every process a test starts is stopped by its fixture, also when the test fails: the application
// with SIGTERM (which must end it with status 0), the helper instances by the pids in their log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The token is sent with set_token. The last check of the replay test requires that it appears
// nowhere in the helper log or in the application's output and errors.
constexpr char kCanaryToken[] = "canary-e2e-91";

// A process that has exited, reaped or not: the helper runs detached, and its new parent may be
// slow to reap it.
bool hasExited(pid_t pid) {
  // A missing stat file means the process is gone and reaped. Otherwise the state letter sits two
  // characters after the last ')', because the command name in parentheses may itself hold spaces
  // or ')'. For "123 (helperd) Z 1", close is 12 and text[14] is 'Z'. A zombie, exited but not
  // reaped, counts as exited.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text))
    return true;
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  // Returns 0 when stat fails. Tests compare inodes to tell whether the installed file was
  // replaced by a new one.
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Holds the outcome of one ferrowanctl run: status is -1 if it did not finish, and took is its
// wall time.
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
    // The poll fails while the process has already exited, because wait(0ms) then has a value. It
    // succeeds once a print command gets status 0. The echoed message in the application's output
    // then shows that the command reached it.
    const bool ready = eventually(
        [this] {
          return !app_->wait(0ms).has_value() && ctl({"print", "message=e2e-ready"}).status == 0;
        },
        30s);
    ASSERT_TRUE(ready) << "the application did not come up\n" << app_->errors();
    ASSERT_TRUE(app_->waitForOutput("e2e-ready\n", 5s)) << app_->output();
  }

  // Quits the application as a person would and keeps what it printed.
  void stopApp() {
    // Returns at once when there is nothing to stop. A test may call stopApp itself, and TearDown
    // then calls it again.
    if (!app_)
      return;
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->exitCode(10s), std::optional<int>(0)) << app_->errors();
    // Output is kept before the reset, so a test can still inspect it after stopping.
    appOut_ = app_->output();
    appErr_ = app_->errors();
    app_.reset();
  }

  // Prepends the client path, the socket and a 30-second client timeout. Waiting 40 s lets the
  // client's own timeout end it first.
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
      // rfind with position 0 matches only at the start, so this is a prefix test.
      if (line.rfind(prefix, 0) == 0)
        lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }
  // The first word of each of those lines: "started" or the operation's selector.
  std::vector<std::string> operationsOf(pid_t pid) const {
    std::vector<std::string> words;
    for (const std::string& line : linesOf(pid))
      words.push_back(line.substr(0, line.find(' ')));
    return words;
  }
  bool logHas(const std::string& text) const {
    return sandbox_.log().find(text) != std::string::npos;
  }

  HelperSandbox sandbox_;  // declared first: its helpers are stopped after the application
  std::optional<ChildProcess> app_;
  std::string appOut_;
  std::string appErr_;
};

TEST_F(EndToEndTest, AMissingHelperIsInstalledOnFirstUseAndServesTheCommand) {
  ASSERT_FALSE(fs::exists(sandbox_.installedPath()));
  startApp("allow");

  // The first command finds no helper, so it installs both the helper and its job file before the
  // command is served.
  const CtlRun on = ctl({"on", "tlsMode=1"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "success\n");
  EXPECT_TRUE(fs::is_regular_file(sandbox_.installedPath()));
  EXPECT_TRUE(fs::is_regular_file(jobPath()));
  ASSERT_TRUE(eventually([this] { return logHas("iosOn::completion:"); })) << sandbox_.log();
  ASSERT_EQ(sandbox_.startedPids().size(), 1u) << sandbox_.log();
  std::string switchedOn;
  // Keeps the last switch-on line of the only instance, whose settings must carry the requested
  // tlsMode.
  for (const std::string& line : linesOf(sandbox_.startedPids()[0])) {
    if (line.rfind("iosOn::completion:", 0) == 0)
      switchedOn = line;
  }
  EXPECT_THAT(switchedOn, HasSubstr("tlsMode=1")) << sandbox_.log();
}

TEST_F(EndToEndTest, ARefusedInstallationIsReportedAndInstallsNothing) {
  startApp("deny");

  // With authorization denied, access exits with status 1, installs nothing and starts no helper.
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
  // The helper is set to fail access with code E7 naming tun9, and the client must print exactly
  // one error record with null details.
  sandbox_.install({"--set", "fail.access=E7:tun9"});
  startApp("allow");

  const CtlRun access = ctl({"access"});
  EXPECT_EQ(access.status, 1) << access.err;
  EXPECT_EQ(access.out, "error: code=E7 message=Failed to lookup 'tun9' details=null\n");
}

TEST_F(EndToEndTest, ASilentHelperIsAnsweredForWithTheEmptyReplyAfterFiveSeconds) {
  sandbox_.install({"--set", "ignore.*=1"});
  startApp("allow");

  // The helper ignores every call, so the reply is the empty one given at the deadline. The 4.5 s
  // to 15 s window leaves room for scheduling delay.
  const CtlRun off = ctl({"off"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "success\n");
  EXPECT_GE(off.took, 4500ms);
  EXPECT_LT(off.took, 15s);
  EXPECT_TRUE(logHas("not answering iosOff:completion:")) << sandbox_.log();
}

TEST_F(EndToEndTest, AnOutdatedHelperIsReplacedAndTheNewInstanceGetsTheSettingsReplayed) {
  // Build 99 is older than the bundled helper, which logs build 100. The settings below are sent
  // before any access, so the application must hold them to replay them later.
  sandbox_.install({"--build", "99"});
  const ino_t before = inodeOf(sandbox_.installedPath());
  startApp("allow");

  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"set_token", "app=a", "uid=u",
                                 std::string("token=") + kCanaryToken, "device=d", "version=1"},
        {"set_hive", "ip=10.0.0.1", "port=443", "hive=h"},
        {"on", "tlsMode=1"}}) {
    const CtlRun run = ctl(command);
    EXPECT_EQ(run.out, "success\n") << command.front() << "\n" << run.err;
  }
  ASSERT_EQ(sandbox_.startedPids().size(), 1u) << sandbox_.log();
  const pid_t old = sandbox_.startedPids()[0];
  EXPECT_THAT(linesOf(old).front(), HasSubstr("build 99"));

  // Access triggers the version check and the replacement. answered marks where the replay timing
  // starts.
  const CtlRun access = ctl({"access"});
  const auto answered = Clock::now();
  EXPECT_EQ(access.out, "success\n") << access.err;
  EXPECT_TRUE(eventually([&] { return inodeOf(sandbox_.installedPath()) != before; }, 5s))
      << "the installed helper was not replaced";
  EXPECT_TRUE(eventually([&] { return hasExited(old); })) << "the old instance is still running\n"
                                                          << sandbox_.log();
  EXPECT_TRUE(logHas("helperd[" + std::to_string(old) + "] exiting (exitHelper)"))
      << sandbox_.log();

  // The reconnect comes 2 s after the exit request; the replay ends by switching the tunnel on.
  const bool replayed = eventually([&] {
    const std::vector<pid_t> pids = sandbox_.startedPids();
    return pids.size() == 2 && !linesOf(pids[1]).empty() &&
           linesOf(pids[1]).back().rfind("iosOn::completion:", 0) == 0;
  });
  const auto replayedAfter = Clock::now() - answered;
  ASSERT_TRUE(replayed) << sandbox_.log();
  // Stores the replay delay in the test report.
  RecordProperty("replay_after_access_ms",
                 static_cast<int>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(replayedAfter).count()));
  const pid_t fresh = sandbox_.startedPids()[1];
  // The new instance must receive exactly this sequence: access, init, the token and hive
  // settings, force state, then switch on.
  ASSERT_THAT(operationsOf(fresh),
              ::testing::ElementsAre(
                  "started", "access:completion:",
                  "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:"
                  "completion:",
                  "setToken:app:uid:token:device:version:completion:",
                  "setHive:ip:port:hive:ipv6Enable:completion:", "setForce:state:completion:",
                  "iosOn::completion:"))
      << sandbox_.log();
  const std::vector<std::string> lines = linesOf(fresh);
  EXPECT_THAT(lines.front(), HasSubstr("build 100"));
  // Index 3 is the setToken line, after started, access and tunnelInit, and the token is logged
  // only as redacted.
  EXPECT_THAT(lines[3], HasSubstr("app=a uid=u token=<redacted> device=d version=1"));
  EXPECT_THAT(lines[4], HasSubstr("ip=10.0.0.1 port=443 hive=h"));
  EXPECT_THAT(lines.back(), HasSubstr("tlsMode=1"));

  // Stopping first fills appOut_ and appErr_, so the canary search covers everything the
  // application printed.
  stopApp();
  for (const std::string& text : {sandbox_.log(), appOut_, appErr_})
    EXPECT_THAT(text, Not(HasSubstr(kCanaryToken)));
}

TEST_F(EndToEndTest, ANewerInstalledHelperIsNotDowngraded) {
  // Build 101 is newer than the bundled helper, so the same file, the same single instance and no
  // exit request must remain.
  sandbox_.install({"--build", "101"});
  const ino_t before = inodeOf(sandbox_.installedPath());
  startApp("allow");

  // The version reply, and with it any replacement, comes before the access reply.
  const CtlRun access = ctl({"access"});
  EXPECT_EQ(access.out, "success\n") << access.err;
  // Waits until the helper has logged the access reply, which comes after the version reply,
  // before the log checks.
  ASSERT_TRUE(eventually([this] { return logHas("access:completion:"); })) << sandbox_.log();
  EXPECT_TRUE(logHas("getVersionWithCompletion:")) << sandbox_.log();
  EXPECT_EQ(inodeOf(sandbox_.installedPath()), before);
  EXPECT_EQ(sandbox_.startedPids().size(), 1u) << sandbox_.log();
  EXPECT_FALSE(logHas("exitHelper")) << sandbox_.log();
}

}  // namespace

TEST_F(EndToEndTest, AHelperKilledWhileTheTunnelIsOnIsRelaunchedAndGivenTheSettings) {
  sandbox_.install();
  startApp("deny");
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"set_token", "app=a", "uid=u", "token=t", "device=d", "version=1"},
        {"set_hive", "ip=10.0.0.1", "port=443", "hive=h"},
        {"on", "tlsMode=2"}}) {
    EXPECT_EQ(ctl(command).out, "success\n") << command.front();
  }
  ASSERT_EQ(sandbox_.startedPids().size(), 1u) << sandbox_.log();
  ::kill(sandbox_.startedPids()[0], SIGKILL);
  // Killed while on, the helper is relaunched without any command and given the stored settings in
  // this order, ending with switch on.
  const std::vector<std::string> replay = {"started",
                                           "access:completion:",
                                           "tunnelInit:deviceApp:deviceName:deviceBrand:"
                                           "deviceModel:deviceOsVersion:completion:",
                                           "setToken:app:uid:token:device:version:completion:",
                                           "setHive:ip:port:hive:ipv6Enable:completion:",
                                           "setForce:state:completion:",
                                           "iosOn::completion:"};
  EXPECT_TRUE(eventually([&] {
    const std::vector<pid_t> pids = sandbox_.startedPids();
    return pids.size() == 2 && operationsOf(pids[1]) == replay;
  })) << sandbox_.log();
}

TEST_F(EndToEndTest, AHelperKilledWhileTheTunnelIsOffIsOnlyRelaunchedByTheNextCommand) {
  sandbox_.install();
  startApp("deny");
  EXPECT_EQ(ctl({"off"}).out, "success\n");
  ASSERT_EQ(sandbox_.startedPids().size(), 1u) << sandbox_.log();
  ::kill(sandbox_.startedPids()[0], SIGKILL);
  // Waits for the application to notice the lost connection, so the following commands run against
  // that state.
  EXPECT_TRUE(eventually([&] {
    return app_->errors().find("connection interrupted") != std::string::npos;
  })) << app_->errors();
  // A print command does not reach the helper, so no instance starts. Only the next off starts
  // one, and it receives only off, with no replay.
  EXPECT_EQ(ctl({"print", "message=after-kill"}).status, 0);
  EXPECT_EQ(sandbox_.startedPids().size(), 1u) << sandbox_.log();
  EXPECT_EQ(ctl({"off"}).out, "success\n");
  const std::vector<pid_t> pids = sandbox_.startedPids();
  ASSERT_EQ(pids.size(), 2u) << sandbox_.log();
  EXPECT_EQ(operationsOf(pids[1]), (std::vector<std::string>{"started", "iosOff:completion:"}));
}

TEST_F(EndToEndTest, AnUnreachableHelperIsReportedAndTheNextCommandReachesItOnceItIsBack) {
  // Without the job file the installed helper cannot be started, so off gets the empty reply at
  // the deadline and the application logs the failure.
  sandbox_.install({}, /*withJob=*/false);
  startApp("deny");
  const CtlRun lost = ctl({"off"});
  EXPECT_EQ(lost.out, "success\n");  // the empty reply at the 5-second deadline
  EXPECT_TRUE(app_->waitForOutput("Unable to connect to Helper although it is installed\n", 10s))
      << app_->output();
  sandbox_.install();
  const CtlRun recovered = ctl({"off"});
  EXPECT_EQ(recovered.out, "success\n");
  // Once the job exists, a reply under 4 s shows that the helper itself answered.
  EXPECT_LT(recovered.took, std::chrono::seconds(4))
      << "answered by the timeout, not by the helper";
  EXPECT_TRUE(logHas("iosOff:completion:")) << sandbox_.log();
}
