// The token of set_token stays secret: with the built application, the helper it installs and
// launches, and the control client as processes in a sandbox root, a canary token that is stored,
// sent, and replayed to a relaunched helper after a kill never shows in the application's standard
// output or error, in the helper's log, in any file under the sandbox root, or in the command
// line or environment of the application and of any helper instance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

constexpr char kCanary[] = "canary-tok-5e1d9a7c";

// Processes here may be slow to come up under the sanitizers.
constexpr auto kPatience = 30s;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TokenLeakTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app_) {
      app_->signal(SIGTERM);
      app_->exitCode(10s);
    }
  }

  std::string socketPath() const { return sandbox_.root() + "/ui.sock"; }

  void startApp() {
    app_.emplace(ChildProcess::Options{
        {buildDir() + "/Ferrowan.app/Contents/MacOS/Ferrowan"},
        {"FERROWAN_SYSTEM_ROOT=" + sandbox_.root(), "FERROWAN_UI_SOCKET=" + socketPath(),
         "FERROWAN_AUTHORIZATION=allow", "FERROWAN_LAUNCH_THROTTLE_MS=0"},
        std::nullopt});
    ASSERT_TRUE(app_->started());
    ASSERT_TRUE(eventually(
        [this] {
          return ctl({"print", "message=ready"}) == 0;
        },
        kPatience))
        << app_->errors();
  }

  int ctl(std::vector<std::string> words) {
    words.insert(words.begin(),
                 {buildDir() + "/ferrowanctl", "--socket", socketPath(), "--timeout", "30"});
    ChildProcess client({words, {}, std::nullopt});
    return client.exitCode(40s).value_or(-1);
  }

  // The canary is in none of the process's command line and environment.
  void expectProcessClean(pid_t pid, const std::string& who) {
    for (const char* part : {"cmdline", "environ"}) {
      const std::string path = "/proc/" + std::to_string(pid) + "/" + part;
      const std::string text = contents(path);
      EXPECT_FALSE(text.empty()) << "cannot read " << path << " of " << who;
      EXPECT_THAT(text, Not(HasSubstr(kCanary))) << path << " of " << who;
    }
  }

  HelperSandbox sandbox_;
  std::optional<ChildProcess> app_;
};

TEST_F(TokenLeakTest, ACanaryTokenStoredSentAndReplayedAfterAKillAppearsNowhere) {
  startApp();
  ASSERT_EQ(ctl({"set_token", "app=a", "uid=u", std::string("token=") + kCanary, "device=d",
                 "version=1"}),
            0);
  ASSERT_EQ(ctl({"set_hive", "ip=10.0.0.1", "port=443", "hive=h"}), 0);
  ASSERT_EQ(ctl({"on", "tlsMode=1"}), 0);
  ASSERT_TRUE(
      eventually([this] { return sandbox_.countInLog("iosOn::completion:") == 1; }, kPatience))
      << sandbox_.log();
  ASSERT_EQ(sandbox_.startedPids().size(), 1u) << sandbox_.log();
  expectProcessClean(app_->pid(), "the application");
  expectProcessClean(sandbox_.startedPids()[0], "the first helper");

  // Killed while on: the relaunched helper hears the settings, the token among them, again.
  ::kill(sandbox_.startedPids()[0], SIGKILL);
  ASSERT_TRUE(
      eventually([this] { return sandbox_.countInLog("iosOn::completion:") == 2; }, kPatience))
      << sandbox_.log();
  ASSERT_EQ(sandbox_.startedPids().size(), 2u) << sandbox_.log();
  EXPECT_EQ(sandbox_.countInLog("setToken:"), 2u) << sandbox_.log();
  EXPECT_EQ(sandbox_.countInLog("<redacted>"), 2u) << sandbox_.log();
  expectProcessClean(app_->pid(), "the application");
  expectProcessClean(sandbox_.startedPids()[1], "the relaunched helper");

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->exitCode(10s), std::optional<int>(0));
  EXPECT_THAT(app_->output(), Not(HasSubstr(kCanary)));
  EXPECT_THAT(app_->errors(), Not(HasSubstr(kCanary)));
  app_.reset();
  sandbox_.stopHelpers();

  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(sandbox_.root())) {
    if (!entry.is_regular_file())
      continue;
    ++files;
    EXPECT_THAT(contents(entry.path()), Not(HasSubstr(kCanary))) << entry.path();
  }
  EXPECT_GE(files, 3u);  // at least the helper, its job and its log
}

}  // namespace
