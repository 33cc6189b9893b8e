// MainFlutterWindow: the application's main window, named by the main interface file. Once loaded
// it puts the UI runtime's view controller into itself, keeps the frame the interface file gave
// it, registers the UI runtime's plugins and then the control channel.
//
// Thread: main thread.
// Lifetime: created by NSApplicationMain from the main interface file; owns its view controller.
#pragma once

#include "platform/appkit/AppKit.h"

class MainFlutterWindow : public NSWindow {
 public:
  using NSWindow::NSWindow;
  void awakeFromNib() override;
};
