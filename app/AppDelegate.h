// AppDelegate: the application delegate that the main interface file names. The application keeps
// running after its last window is closed, and re-activating it (a click on its Dock icon) brings
// every window back to the front.
//
// Thread: main thread, like every AppKit callback.
// Lifetime: created by NSApplicationMain from the main interface file; lives for the whole run.
#pragma once

#include "platform/appkit/AppKit.h"
#include "platform/flutter/FlutterViewController.h"

class AppDelegate : public flutter::FlutterAppDelegate {
 public:
  // Always false: closing the last window leaves the application running.
  bool applicationShouldTerminateAfterLastWindowClosed(NSApplication& application) override;
  // Without visible windows, shows every window of `application` in list order, making each key
  // and frontmost and activating the application once per window. Always true.
  bool applicationShouldHandleReopen(NSApplication& application, bool hasVisibleWindows) override;
};
