// The main window's set-up: the UI runtime's view controller goes in, the frame from the main
// interface file stays, the plugins are registered in order and then the control channel, and
// every registered channel answers.
#include "app/MainFlutterWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/AppDelegate.h"
#include "platform/codec/StandardCodec.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/flutter/FlutterViewController.h"
#include "platform/flutter/Plugins.h"

namespace {

using flutter::FlutterViewController;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Records the frame changes and the moment the content view controller arrives.
class RecordingMainWindow : public MainFlutterWindow {
 public:
  // Records one setFrame call: its frame and display arguments, and whether a content view
  // controller was already installed at that moment.
  struct FrameChange {
    NSRect frame;
    NSDisplay display;
    bool hasContent;
  };

  // The change is recorded before the base class applies it, so hasContent shows the state just
  // before this change.
  void setFrame(NSRect frame, NSDisplay display) override {
    changes.push_back({frame, display, contentViewController() != nullptr});
    MainFlutterWindow::setFrame(frame, display);
  }
  // Reads frame() before the base installs the controller, because installing it resizes the
  // window.
  void setContentViewController(std::unique_ptr<NSViewController> controller) override {
    frameWhenContentArrived = frame();
    MainFlutterWindow::setContentViewController(std::move(controller));
  }

  std::vector<FrameChange> changes;
  // Stays an all-zero rect until a content view controller arrives.
  NSRect frameWhenContentArrived{};
};

class MainFlutterWindowTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: clock_, then queue_ on it, then mainQueue_ on queue_,
  // then application_, then shared_ on it. Each scoped object therefore wraps an object that
  // already exists.
  MainFlutterWindowTest() : queue_(clock_), mainQueue_(queue_), shared_(application_) {}

  void SetUp() override {
    std::string pattern = std::filesystem::temp_directory_path() / "frw-window-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The view controller's bridge listens here instead of the user's own UI socket.
    ::setenv("FERROWAN_UI_SOCKET", (dir_ + "/ui.sock").c_str(), 1);
  }
  // Unsetting the variable keeps later tests in this process from inheriting a socket path inside
  // a removed folder.
  void TearDown() override {
    ::unsetenv("FERROWAN_UI_SOCKET");
    std::filesystem::remove_all(dir_);
  }

  // Records a test failure when the window's content controller is not a FlutterViewController.
  FlutterViewController& controllerOf(NSWindow& window) {
    auto* controller = dynamic_cast<FlutterViewController*>(window.contentViewController());
    EXPECT_NE(controller, nullptr);
    return *controller;
  }

  // Delivers one call in-process, the way the bridge does, and returns the raw reply.
  std::optional<std::vector<uint8_t>> call(FlutterViewController& controller,
                                           const std::string& channel,
                                           const std::vector<uint8_t>& message) {
    // The outer optional is empty when the callback never ran; the inner one is empty for a null
    // reply. Both cases return nullopt, but only the first also records a failure. `reply` lives
    // on the stack and is captured by reference, so the answer must come during deliver itself.
    std::optional<std::optional<std::vector<uint8_t>>> reply;
    controller.messenger().deliver(
        channel, message, [&reply](std::optional<std::vector<uint8_t>> answer) { reply = answer; });
    EXPECT_TRUE(reply.has_value()) << channel << " did not answer at once";
    return reply.value_or(std::nullopt);
  }

  std::string dir_;
  ManualDispatchClock clock_;
  DispatchQueue queue_;
  ScopedMainQueue mainQueue_;
  NSApplication application_;
  ScopedSharedApplication shared_;
};

TEST_F(MainFlutterWindowTest, KeepsTheFrameOfTheInterfaceFileAfterTheViewControllerArrives) {
  RecordingMainWindow window;
  const NSRect fromFile = NSMakeRect(335, 390, 420, 760);
  // Sets the frame the interface file would give, then clears the record so only the changes made
  // by awakeFromNib are checked.
  window.setFrame(fromFile, NSDisplay::kDeferred);
  window.changes.clear();

  window.awakeFromNib();

  EXPECT_EQ(window.frameWhenContentArrived, fromFile);
  // Installing the controller resized the window to the view's size; the set-up put it back.
  ASSERT_EQ(window.changes.size(), 2u);
  // The first change is the controller's default view size; the second puts the file's frame back
  // with the controller already installed, displayed at once.
  EXPECT_EQ(window.changes[0].frame.size, FlutterViewController::kDefaultViewSize);
  EXPECT_EQ(window.changes[1].frame, fromFile);
  EXPECT_EQ(window.changes[1].display, NSDisplay::kNow);
  EXPECT_TRUE(window.changes[1].hasContent);
  EXPECT_EQ(window.frame(), fromFile);
  EXPECT_TRUE(window.awokeFromNib());
  ASSERT_NE(controllerOf(window).bridge(), nullptr);
  EXPECT_EQ(controllerOf(window).bridge()->socketPath(), dir_ + "/ui.sock");
}

TEST_F(MainFlutterWindowTest, RegistersTheTwelvePluginsInOrderThenTheControlChannel) {
  MainFlutterWindow window;
  window.awakeFromNib();
  using namespace flutter::plugins;
  // Twelve plugin keys in a fixed order, and only after them the control channel.
  EXPECT_THAT(
      controllerOf(window).registrationOrder(),
      ElementsAre(kDeviceInformation.key, kAnalyticsReporter.key, kAnalyticsCore.key,
                  kSecureStorage.key, kPackageInformation.key, kStandardPaths.key, kShareSheet.key,
                  kPreferencesStore.key, kSQLiteDatabase.key, kTrayIcon.key, kLinkOpener.key,
                  kWindowGeometry.key, "com.ferrowan.app/vpn"));
}

TEST_F(MainFlutterWindowTest, EveryPluginChannelAnswersNotImplementedOrMalformedCall) {
  MainFlutterWindow window;
  window.awakeFromNib();
  FlutterViewController& controller = controllerOf(window);
  using namespace flutter::plugins;
  // A well-formed call with method "anything" and null arguments gets a null reply, which call()
  // returns as nullopt. The single byte 0xff cannot be decoded as a method call, so each plugin
  // must reply with an error envelope.
  const auto valid = flutter::StandardMethodCodec::encodeMethodCall({"anything", flutter::Value()});
  const std::vector<uint8_t> garbage = {0xff};
  for (const PluginKind* kind :
       {&kDeviceInformation, &kAnalyticsReporter, &kAnalyticsCore, &kSecureStorage,
        &kPackageInformation, &kStandardPaths, &kShareSheet, &kPreferencesStore, &kSQLiteDatabase,
        &kTrayIcon, &kLinkOpener, &kWindowGeometry}) {
    const std::string channel(kind->channel);
    ASSERT_TRUE(controller.messenger().hasHandler(channel)) << channel;
    EXPECT_EQ(call(controller, channel, valid), std::nullopt) << channel;
    auto malformed = call(controller, channel, garbage);
    ASSERT_TRUE(malformed.has_value()) << channel;
    auto envelope = flutter::StandardMethodCodec::decodeEnvelope(*malformed);
    ASSERT_TRUE(envelope.has_value());
    const auto* error = std::get_if<flutter::ErrorEnvelope>(&*envelope);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, "malformed_call");
  }
}

TEST_F(MainFlutterWindowTest, ACallOnTheControlChannelReachesTheRegisteredPlugin) {
  MainFlutterWindow window;
  window.awakeFromNib();
  ::testing::internal::CaptureStdout();
  auto reply = call(controllerOf(window), "com.ferrowan.app/vpn",
                    flutter::StandardMethodCodec::encodeMethodCall(
                        {"print", flutter::Value(flutter::ValueMap{
                                      {flutter::Value("message"), flutter::Value("hello")}})}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "hello\n");
  // The reply must be a success envelope carrying a null value.
  EXPECT_EQ(reply, flutter::StandardMethodCodec::encodeSuccessEnvelope(flutter::Value()));
}

TEST_F(MainFlutterWindowTest, TheShippedInterfaceFileMakesTheDelegateAndTheMainWindow) {
  const char* build = std::getenv("FERROWAN_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  // Loads the interface file shipped in the built bundle, not one made by the test.
  auto objects =
      appkit::loadNib(std::string(build) + "/Ferrowan.app/Contents/Resources/MainMenu.plist");
  ASSERT_TRUE(objects.has_value()) << objects.error();
  EXPECT_NE(dynamic_cast<AppDelegate*>(objects->delegate.get()), nullptr);
  ASSERT_EQ(objects->windows.size(), 1u);
  NSWindow& window = *objects->windows[0];
  EXPECT_NE(dynamic_cast<MainFlutterWindow*>(&window), nullptr);
  EXPECT_EQ(window.title(), "Ferrowan");
  EXPECT_EQ(window.frame(), NSMakeRect(335, 390, 420, 760));
  EXPECT_TRUE(window.isKeyWindow());
  // The window built from the file must also run awakeFromNib's set-up, ending with the control
  // channel.
  EXPECT_THAT(controllerOf(window).registrationOrder().back(), "com.ferrowan.app/vpn");
}

}  // namespace
