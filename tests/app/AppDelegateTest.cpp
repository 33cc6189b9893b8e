// The application delegate's reopen steps and last-window answer, and the AppKit rules around
// them: the last-window rule, re-activation, and loading the main interface file.
#include "app/AppDelegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/dispatch/DispatchQueue.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A window that logs the calls the reopen steps make on it.
class RecordingWindow : public NSWindow {
 public:
  RecordingWindow(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}

  // Logs before calling the base, so the log keeps the order of calls, and the base still changes
  // the window's own visibility that the tests then read.
  void setIsVisible(bool visible) override {
    log_.push_back(name_ + (visible ? ".show" : ".hide"));
    NSWindow::setIsVisible(visible);
  }
  void makeKeyAndOrderFront(NSSender sender) override {
    log_.push_back(name_ + ".makeKeyAndOrderFront");
    // Kept so a test can check which object the reopen steps pass as sender.
    lastSender = sender;
    NSWindow::makeKeyAndOrderFront(sender);
  }

  // Null until makeKeyAndOrderFront runs; shownWindow itself passes null.
  NSSender lastSender = nullptr;

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, which this list follows: clock_ before queue_, queue_
  // before mainQueue_, application_ before shared_. The delegate is installed once all of them
  // exist.
  AppDelegateTest() : queue_(clock_), mainQueue_(queue_), shared_(application_) {
    application_.setDelegate(&delegate_);
  }

  // A window as it stands after start: visible, key and in front.
  std::unique_ptr<RecordingWindow> shownWindow(const std::string& name) {
    auto window = std::make_unique<RecordingWindow>(name, log_);
    // The window is shown with a null sender, and the log is then cleared so a test sees only the
    // calls made by the step under test.
    window->makeKeyAndOrderFront(nullptr);
    log_.clear();
    return window;
  }

  std::vector<NSWindow*> activationKeyWindows() const {
    std::vector<NSWindow*> keys;
    for (const auto& activation : application_.activations()) {
      // Each activation must ignore other applications; checking this here means every test that
      // reads the key windows also checks it.
      EXPECT_TRUE(activation.ignoringOtherApps);
      keys.push_back(activation.keyWindow);
    }
    return keys;
  }

  ManualDispatchClock clock_;
  DispatchQueue queue_;
  ScopedMainQueue mainQueue_;
  NSApplication application_;
  ScopedSharedApplication shared_;
  AppDelegate delegate_;
  // Every RecordingWindow holds a reference to this log. The windows are locals of the test
  // bodies, so they are destroyed before the fixture.
  std::vector<std::string> log_;
};

TEST_F(AppDelegateTest, ReopenWithAVisibleWindowChangesNothing) {
  auto main = shownWindow("main");
  auto other = std::make_unique<RecordingWindow>("other", log_);  // hidden

  EXPECT_TRUE(application_.reopen());
  // With the flag true the delegate touches no window and still answers true; the hidden window
  // stays hidden.
  EXPECT_TRUE(delegate_.applicationShouldHandleReopen(application_, true));

  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(application_.activations().empty());
  EXPECT_FALSE(other->isVisible());
  EXPECT_EQ(application_.keyWindow(), main.get());
}

TEST_F(AppDelegateTest, ReopenAfterTheMainWindowClosedShowsItInFrontAndActivates) {
  auto main = shownWindow("main");
  // Closing hides the window and leaves no key window. Both preconditions are asserted, so the
  // test stops here if close behaves otherwise.
  main->close();
  ASSERT_FALSE(main->isVisible());
  ASSERT_EQ(application_.keyWindow(), nullptr);
  log_.clear();

  EXPECT_TRUE(application_.reopen());

  EXPECT_THAT(log_, ElementsAre("main.show", "main.makeKeyAndOrderFront"));
  // The delegate passes itself as the sender.
  EXPECT_EQ(main->lastSender, &delegate_);
  EXPECT_TRUE(main->isVisible());
  EXPECT_EQ(application_.keyWindow(), main.get());
  EXPECT_THAT(application_.orderedWindows(), ElementsAre(main.get()));
  EXPECT_THAT(activationKeyWindows(), ElementsAre(main.get()));
}

// Both windows start hidden because neither was shown. Reopen shows each one and makes it key in
// creation order, so the second ends up key and in front.
TEST_F(AppDelegateTest, ReopenBringsEveryWindowForwardInListOrderActivatingOncePerWindow) {
  auto first = std::make_unique<RecordingWindow>("first", log_);
  auto second = std::make_unique<RecordingWindow>("second", log_);

  EXPECT_TRUE(application_.reopen());

  EXPECT_THAT(log_, ElementsAre("first.show", "first.makeKeyAndOrderFront", "second.show",
                                "second.makeKeyAndOrderFront"));
  // Each activation came right after its window became key.
  EXPECT_THAT(activationKeyWindows(), ElementsAre(first.get(), second.get()));
  EXPECT_EQ(application_.keyWindow(), second.get());
  // Front to back: the window brought forward last comes first.
  EXPECT_THAT(application_.orderedWindows(), ElementsAre(second.get(), first.get()));
}

TEST_F(AppDelegateTest, ReopenLeavesTheVisibilityOfAVisibleWindowAlone) {
  // The system may report no visible windows while a window still counts itself visible.
  auto shown = shownWindow("shown");
  auto hidden = std::make_unique<RecordingWindow>("hidden", log_);

  // With the flag false, the window already visible gets no show call but is still brought forward
  // and activated, ahead of the hidden one.
  EXPECT_TRUE(delegate_.applicationShouldHandleReopen(application_, false));

  EXPECT_THAT(log_, ElementsAre("shown.makeKeyAndOrderFront", "hidden.show",
                                "hidden.makeKeyAndOrderFront"));
  EXPECT_THAT(activationKeyWindows(), ElementsAre(shown.get(), hidden.get()));
}

// With no windows, reopen still answers true and activates nothing.
TEST_F(AppDelegateTest, ReopenWithoutWindowsDoesNothingAndReturnsTrue) {
  EXPECT_TRUE(application_.reopen());
  EXPECT_TRUE(application_.activations().empty());
}

TEST_F(AppDelegateTest, ClosingTheLastWindowKeepsTheApplicationRunning) {
  auto main = shownWindow("main");
  main->close();
  // The delegate answers false, so closing the only window requests no termination; the window
  // stays in the application's list, only hidden.
  EXPECT_FALSE(delegate_.applicationShouldTerminateAfterLastWindowClosed(application_));
  EXPECT_FALSE(application_.terminationRequested());
  EXPECT_FALSE(main->isVisible());
  EXPECT_THAT(application_.windows(), ElementsAre(main.get()));
}

TEST_F(AppDelegateTest, ADelegateThatAgreesEndsTheRunWhenTheLastVisibleWindowCloses) {
  // This local delegate agrees to terminate and replaces the fixture's delegate for this test
  // only.
  struct Quitting : NSApplicationDelegate {
    bool applicationShouldTerminateAfterLastWindowClosed(NSApplication&) override { return true; }
  } quitting;
  application_.setDelegate(&quitting);
  auto first = shownWindow("first");
  auto second = shownWindow("second");

  first->close();
  EXPECT_FALSE(application_.terminationRequested()) << "another window is still visible";
  // Ordering out hides the window without closing it, so no termination is requested.
  second->orderOut(nullptr);
  EXPECT_FALSE(application_.terminationRequested()) << "ordering out is not closing";
  // Showing the window again makes its close the close of the last visible window, which is what
  // ends the run.
  second->makeKeyAndOrderFront(nullptr);
  second->close();
  EXPECT_TRUE(application_.terminationRequested());
}

// --- the main interface file ---

class MainInterfaceFileTest : public AppDelegateTest {
 protected:
  // Wraps body in the plist header and closing tag and writes it to the same path on each call,
  // replacing the previous file.
  std::string write(const std::string& body) {
    const std::string path = dir_ + "/MainMenu.plist";
    // The temporary stream is flushed and closed at the end of this statement, before loadNib
    // reads the path.
    std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">)" << body
                        << "</plist>\n";
    return path;
  }

  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place through pattern.data(). The assertion stops the test if
    // no directory was made.
    std::string pattern = std::filesystem::temp_directory_path() / "frw-nib-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(MainInterfaceFileTest, CreatesTheDelegateAndWindowsByClassNameWithTheirFrames) {
  // The file can only name window classes registered under a name, like this factory.
  appkit::registerWindowClass("PlainWindow", [] { return std::make_unique<NSWindow>(); });
  // The first window gives no visible key and ends up visible and key; the second sets visible to
  // false. Frames mix integers and reals, so y stays 20.5.
  auto objects = appkit::loadNib(write(R"(<dict>
  <key>delegate</key><dict><key>class</key><string>AppDelegate</string></dict>
  <key>windows</key><array>
    <dict><key>class</key><string>PlainWindow</string><key>title</key><string>One</string>
      <key>frame</key><dict><key>x</key><integer>10</integer><key>y</key><real>20.5</real>
        <key>width</key><integer>300</integer><key>height</key><integer>200</integer></dict></dict>
    <dict><key>class</key><string>PlainWindow</string><key>title</key><string>Two</string>
      <key>visible</key><false/>
      <key>frame</key><dict><key>x</key><integer>-5</integer><key>y</key><integer>0</integer>
        <key>width</key><integer>1</integer><key>height</key><integer>2</integer></dict></dict>
  </array></dict>)"));
  ASSERT_TRUE(objects.has_value()) << objects.error();
  // The delegate is created from its class name and installed on the application, replacing the
  // fixture's delegate.
  EXPECT_NE(dynamic_cast<AppDelegate*>(objects->delegate.get()), nullptr);
  EXPECT_EQ(application_.delegate(), objects->delegate.get());
  ASSERT_EQ(objects->windows.size(), 2u);
  NSWindow& one = *objects->windows[0];
  NSWindow& two = *objects->windows[1];
  EXPECT_EQ(one.frame(), NSMakeRect(10, 20.5, 300, 200));
  EXPECT_EQ(one.title(), "One");
  EXPECT_EQ(two.frame(), NSMakeRect(-5, 0, 1, 2));
  EXPECT_TRUE(one.awokeFromNib());
  EXPECT_TRUE(two.awokeFromNib());
  EXPECT_TRUE(one.isVisible());
  EXPECT_TRUE(one.isKeyWindow());
  EXPECT_FALSE(two.isVisible());
  // The windows join the application in file order.
  EXPECT_THAT(application_.windows(), ElementsAre(&one, &two));
}

TEST_F(MainInterfaceFileTest, AnUnusableFileCreatesNothingAndSaysWhy) {
  const std::string window =
      R"(<dict><key>class</key><string>MainFlutterWindow</string><key>frame</key><dict>
         <key>x</key><integer>0</integer><key>y</key><integer>0</integer>
         <key>width</key><integer>10</integer><key>height</key><integer>10</integer></dict></dict>)";
  const std::string delegate =
      R"(<key>delegate</key><dict><key>class</key><string>AppDelegate</string></dict>)";
  struct Case {
    std::string body;
    std::string reason;
  };
  // The second case has a valid window but no delegate. Expecting no windows afterwards shows that
  // a failed load keeps even a window it could have made.
  const std::vector<Case> cases = {
      {"<array/>", "not a dictionary"},
      {"<dict><key>windows</key><array>" + window + "</array></dict>", "the delegate"},
      {R"(<dict><key>delegate</key><dict><key>class</key><string>Nobody</string></dict>
          <key>windows</key><array/></dict>)",
       "unknown class \"Nobody\""},
      {"<dict>" + delegate + "</dict>", "windows is missing"},
      {"<dict>" + delegate +
           R"(<key>windows</key><array><dict><key>class</key><string>Nope</string></dict>
              </array></dict>)",
       "unknown window class \"Nope\""},
      {"<dict>" + delegate +
           R"(<key>windows</key><array><dict><key>class</key><string>MainFlutterWindow</string>
              </dict></array></dict>)",
       "no frame"},
      {"<dict>" + delegate +
           R"(<key>windows</key><array><dict><key>class</key><string>MainFlutterWindow</string>
              <key>frame</key><dict><key>x</key><integer>0</integer><key>y</key>
              <integer>0</integer><key>width</key><integer>0</integer><key>height</key>
              <integer>10</integer></dict></dict></array></dict>)",
       "positive width and height"},
  };
  for (const Case& c : cases) {
    auto objects = appkit::loadNib(write(c.body));
    // The assertion stops at the first case that loads, naming its expected reason.
    ASSERT_FALSE(objects.has_value()) << c.reason;
    EXPECT_THAT(objects.error(), HasSubstr(c.reason));
    EXPECT_TRUE(application_.windows().empty());
  }
  // A missing file also fails; its message is not checked.
  EXPECT_FALSE(appkit::loadNib(dir_ + "/missing.plist").has_value());
}

}  // namespace
