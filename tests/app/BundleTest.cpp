// The built application bundle, run as a process: its layout, start, a call through the UI
// socket with ferrowanctl, the signals, and a clean exit. Waits poll with bounded deadlines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "platform/foundation/NSBundle.h"
#include "platform/io/Socket.h"
#include "tests/bridge/ChildProcess.h"

namespace {

using bridge_test::ChildProcess;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The single bound for every wait in these tests: socket polling, each ferrowanctl run, output and
// error waits and exit codes. A hung application makes the wait return empty and the test fail
// instead of blocking the run.
constexpr auto kDeadline = std::chrono::milliseconds(15000);

class BundleTest : public ::testing::Test {
 protected:
  // FERROWAN_BUILD_DIR must name the build tree, since both the bundle and ferrowanctl are found
  // under it. Each test gets a fresh mkdtemp folder, so the socket and system root never collide
  // between tests or runs.
  void SetUp() override {
    const char* build = std::getenv("FERROWAN_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "FERROWAN_BUILD_DIR is not set";
    build_ = build;
    bundle_ = build_ + "/Ferrowan.app";
    // mkdtemp rewrites the trailing XXXXXX in place, so after the call `pattern` holds the path of
    // the folder it created.
    std::string pattern = fs::temp_directory_path() / "frw-app-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The socket path lies inside dir_, so TearDown's remove_all also deletes a socket file the
    // application left behind.
    socket_ = dir_ + "/run/ui.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The three NAME=VALUE entries replace any same-named variables of the test process and are
  // added to the rest of its environment. No input is given, so the application's standard input
  // is /dev/null.
  std::unique_ptr<ChildProcess> startApp(const std::string& executable) {
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{{executable},
                              {"FERROWAN_UI_SOCKET=" + socket_, "FERROWAN_SYSTEM_ROOT=" + dir_,
                               "FERROWAN_AUTHORIZATION=deny"},
                              std::nullopt});
  }

  // Polls until the application accepts connections on its UI socket.
  bool waitForSocket(ChildProcess& app) {
    // Each round tries one connection and then waits 10 ms on the child. That wait is the pause
    // between attempts, and it also notices an early exit, so an application that dies at start
    // fails at once instead of after 15 s.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform::io::connectUnix(socket_))
        return true;
      if (app.wait(std::chrono::milliseconds(10)).has_value())
        return false;  // it exited
    }
    return false;
  }

  // Runs ferrowanctl against the application; returns its exit status and output.
  std::pair<int, std::string> ctl(std::vector<std::string> args) {
    // The fixed options go before the caller's words. For example, {"print", "message=hello"}
    // becomes: ferrowanctl --socket <socket_> --timeout 10 print message=hello.
    args.insert(args.begin(), {build_ + "/ferrowanctl", "--socket", socket_, "--timeout", "10"});
    ChildProcess client({args, {}, std::nullopt});
    const auto status = client.exitCode(kDeadline);
    EXPECT_TRUE(status.has_value()) << "ferrowanctl did not finish";
    // A run that did not finish reports status -1. Standard output and error are joined, so an
    // exact comparison such as "success\n" also fails on any stray error text.
    return {status.value_or(-1), client.output() + client.errors()};
  }

  std::string build_;
  std::string bundle_;
  std::string dir_;
  std::string socket_;
};

// Checks that the executable has the owner's execute bit, that Frameworks is a directory and that
// MainMenu.plist exists. Then it compares selected Info.plist keys.
TEST_F(BundleTest, TheBundleHoldsTheExecutableItsInformationAndInterfaceFiles) {
  struct stat info;
  ASSERT_EQ(::stat((bundle_ + "/Contents/MacOS/Ferrowan").c_str(), &info), 0);
  EXPECT_TRUE(info.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((bundle_ + "/Contents/Frameworks").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(::stat((bundle_ + "/Contents/Resources/MainMenu.plist").c_str(), &info), 0);

  auto plist = readPropertyList(bundle_ + "/Contents/Info.plist");
  ASSERT_TRUE(plist.has_value()) << plist.error();
  const PlistDictionary* dictionary = plist->dictionary();
  ASSERT_NE(dictionary, nullptr);
  // Gives "<missing>" both for an absent key and for a value that is not a string, so a failed
  // comparison prints a readable value.
  auto text = [dictionary](const char* key) -> std::string {
    auto found = dictionary->find(key);
    return found != dictionary->end() && found->second.string() ? *found->second.string()
                                                                : "<missing>";
  };
  EXPECT_EQ(text("CFBundleIdentifier"), "com.ferrowan.app");
  EXPECT_EQ(text("CFBundleExecutable"), "Ferrowan");
  EXPECT_EQ(text("NSMainNibFile"), "MainMenu");
  // These two macros come from the build of this test, so the bundle must carry the same helper
  // version and build numbers.
  EXPECT_EQ(text("HelperCFBundleShortVersionString"), FERROWAN_HELPER_VERSION);
  EXPECT_EQ(text("HelperCFBundleVersion"), FERROWAN_HELPER_BUILD);
}

TEST_F(BundleTest, RunsAnswersOverItsSocketSurvivesItsWindowClosingAndQuitsOnSIGTERM) {
  auto app = startApp(bundle_ + "/Contents/MacOS/Ferrowan");
  ASSERT_TRUE(app->started());
  ASSERT_TRUE(waitForSocket(*app)) << app->errors();

  struct stat info;
  ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits; 0600 leaves read and write for the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(ctl({"print", "message=hello"}), std::make_pair(0, std::string("success\n")));
  // A "success" from ferrowanctl only shows that a reply came back; the application's own standard
  // output shows that the print really ran.
  EXPECT_TRUE(app->waitForOutput("hello\n", kDeadline)) << app->output();

  // Closing the main window leaves the application running; re-activating it works too.
  app->signal(SIGUSR2);
  // Waiting for the handler's line makes the next ctl call happen after the window has closed, not
  // race ahead of it.
  ASSERT_TRUE(app->waitForErrors("SIGUSR2: closing the main window\n", kDeadline));
  EXPECT_EQ(ctl({"print", "message=after close"}), std::make_pair(0, std::string("success\n")));
  app->signal(SIGUSR1);
  ASSERT_TRUE(app->waitForErrors("SIGUSR1: reopening the application\n", kDeadline));
  // The method is unknown to the control channel, so the reply is "not implemented" with exit
  // status 2. This shows the channel still dispatches after the reopen.
  EXPECT_EQ(ctl({"get_status"}), std::make_pair(2, std::string("not implemented\n")));
  EXPECT_TRUE(app->waitForOutput("after close\n", kDeadline));

  app->signal(SIGTERM);
  EXPECT_EQ(app->exitCode(kDeadline), 0) << app->errors();
  // The whole standard output must be exactly the two printed messages, in the order they were
  // sent.
  EXPECT_EQ(app->output(), "hello\nafter close\n");
  // A failing stat means the socket file no longer exists.
  EXPECT_NE(::stat(socket_.c_str(), &info), 0) << "the socket file is removed on quit";
}

TEST_F(BundleTest, SIGINTQuitsAsWell) {
  auto app = startApp(bundle_ + "/Contents/MacOS/Ferrowan");
  ASSERT_TRUE(waitForSocket(*app)) << app->errors();
  app->signal(SIGINT);
  EXPECT_EQ(app->exitCode(kDeadline), 0) << app->errors();
}

TEST_F(BundleTest, WithoutABundleOrItsInterfaceFileTheApplicationFailsClearly) {
  // The executable alone, outside any bundle.
  const std::string loose = dir_ + "/Ferrowan";
  // The filesystem calls here throw on failure, which fails the test before the application
  // starts.
  fs::copy_file(bundle_ + "/Contents/MacOS/Ferrowan", loose);
  auto alone = startApp(loose);
  EXPECT_EQ(alone->exitCode(kDeadline), 1);
  EXPECT_THAT(alone->errors(), HasSubstr("NSApplicationMain: no application bundle"));

  // A copy of the bundle without its main interface file.
  const std::string copy = dir_ + "/Copy.app";
  // Resources is created but left empty, so MainMenu.plist is the only thing this copy lacks.
  fs::create_directories(copy + "/Contents/MacOS");
  fs::create_directories(copy + "/Contents/Resources");
  fs::copy_file(bundle_ + "/Contents/Info.plist", copy + "/Contents/Info.plist");
  fs::copy_file(bundle_ + "/Contents/MacOS/Ferrowan", copy + "/Contents/MacOS/Ferrowan");
  auto noInterface = startApp(copy + "/Contents/MacOS/Ferrowan");
  EXPECT_EQ(noInterface->exitCode(kDeadline), 1);
  EXPECT_THAT(noInterface->errors(), HasSubstr("MainMenu.plist not found"));
  struct stat info;
  // Neither failed start may leave a socket file at the shared path.
  EXPECT_NE(::stat(socket_.c_str(), &info), 0) << "nothing listens after a failed start";
}

}  // namespace
