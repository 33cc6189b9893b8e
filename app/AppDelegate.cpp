#include "app/AppDelegate.h"

static const NSClassRegistration<AppDelegate> registration("AppDelegate");

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(NSApplication& /*application*/) {
  return false;
}

bool AppDelegate::applicationShouldHandleReopen(NSApplication& application,
                                                bool hasVisibleWindows) {
  if (hasVisibleWindows)
    return true;
  // A copy: a window's own handling may add or remove windows while the walk goes on.
  const std::vector<NSWindow*> windows = application.windows();
  for (NSWindow* window : windows) {
    if (!window->isVisible())
      window->setIsVisible(true);
    window->makeKeyAndOrderFront(this);
    application.activateIgnoringOtherApps(true);
  }
  return true;
}
