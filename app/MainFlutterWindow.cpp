#include "app/MainFlutterWindow.h"

#include <memory>

#include "app/GeneratedPluginRegistrant.h"
#if __has_include("channel/VPNPlugin.h")
#include "channel/VPNPlugin.h"
#define FERROWAN_HAS_VPN_PLUGIN 1
#endif
#include "platform/flutter/FlutterViewController.h"

static const NSClassRegistration<MainFlutterWindow> registration("MainFlutterWindow");

void MainFlutterWindow::awakeFromNib() {
  auto ownedController = std::make_unique<flutter::FlutterViewController>();
  flutter::FlutterViewController& flutterViewController = *ownedController;
  const NSRect windowFrame = frame();
  setContentViewController(std::move(ownedController));
  setFrame(windowFrame, NSDisplay::kNow);

  RegisterGeneratedPlugins(flutterViewController);

  flutter::PluginRegistrar& registrar =
      flutterViewController.registrarForPlugin("com.ferrowan.app/vpn");
#ifdef FERROWAN_HAS_VPN_PLUGIN
  VPNPlugin::registerWithRegistrar(registrar);
#else
  (void)registrar;
#endif

  NSWindow::awakeFromNib();
}
