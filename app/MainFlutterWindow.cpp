/*
 * Once the main window loads, it puts the UI runtime's view controller into itself, then registers
 * the generated plugins and the control channel through that controller.
 */
#include "app/MainFlutterWindow.h"

#include <memory>

#include "app/GeneratedPluginRegistrant.h"
#include "channel/VPNPlugin.h"
#include "platform/flutter/FlutterViewController.h"

static const NSClassRegistration<MainFlutterWindow> registration("MainFlutterWindow");

void MainFlutterWindow::awakeFromNib() {
  auto ownedController = std::make_unique<flutter::FlutterViewController>();
  flutter::FlutterViewController& flutterViewController = *ownedController;
  // The frame is read before the controller is installed and set back right after, so the window
  // keeps the frame it started with.
  const NSRect windowFrame = frame();
  setContentViewController(std::move(ownedController));
  setFrame(windowFrame, NSDisplay::kNow);

  RegisterGeneratedPlugins(flutterViewController);

  flutter::PluginRegistrar& registrar = flutterViewController.registrarForPlugin(kVPNChannelName);
  VPNPlugin::registerWithRegistrar(registrar);

  NSWindow::awakeFromNib();
}
