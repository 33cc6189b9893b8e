// AppKit stand-in: the application object, windows, view controllers, the application delegate,
// the class registry that the main interface file instantiates from, and NSApplicationMain.
//
// Thread: main thread only, like AppKit. Nothing here is safe to touch from another thread; work
// from other threads reaches these objects through DispatchQueue::main().
// Lifetime: NSApplicationMain owns the delegate and the windows it loads from the main interface
// file for the whole run; the shared application refers to them without owning them (a window
// registers itself with its application when constructed and leaves when destroyed).
// Ordering: windows() lists windows in creation order; orderedWindows() lists the visible ones
// front to back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/Expected.h"

struct NSPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const NSPoint&, const NSPoint&) = default;
};

struct NSSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const NSSize&, const NSSize&) = default;
};

struct NSRect {
  NSPoint origin;
  NSSize size;
  friend bool operator==(const NSRect&, const NSRect&) = default;
};

inline NSRect NSMakeRect(double x, double y, double width, double height) {
  return NSRect{NSPoint{x, y}, NSSize{width, height}};
}

// The object that asked for an action (AppKit's `sender`). Used for identity only; may be null.
using NSSender = const void*;

class NSApplication;
class NSWindow;

// Whether a frame change redraws the window at once (`display:` of setFrame).
enum class NSDisplay { kDeferred, kNow };

// The controller of a window's content. Main thread.
class NSViewController {
 public:
  virtual ~NSViewController() = default;
  // The size of the controller's view when it is first put into a window.
  virtual NSSize viewSize() const = 0;
};

// The application delegate. Main thread. The defaults are AppKit's: the application keeps
// running after its last window closes, and reopen handling goes ahead.
class NSApplicationDelegate {
 public:
  virtual ~NSApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching(NSApplication& /*application*/) {}
  virtual bool applicationShouldTerminateAfterLastWindowClosed(NSApplication& /*application*/) {
    return false;
  }
  virtual bool applicationShouldHandleReopen(NSApplication& /*application*/,
                                             bool /*hasVisibleWindows*/) {
    return true;
  }
};

// A window. Main thread. Subclasses override awakeFromNib to finish their set-up after loading.
class NSWindow {
 public:
  // Registers the window with `application` (by default the shared one); hidden until shown.
  explicit NSWindow(NSApplication& application);
  NSWindow();
  virtual ~NSWindow();
  NSWindow(const NSWindow&) = delete;
  NSWindow& operator=(const NSWindow&) = delete;

  NSApplication& application() const { return application_; }

  NSRect frame() const { return frame_; }
  virtual void setFrame(NSRect frame, NSDisplay display);

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }

  bool isVisible() const { return visible_; }
  // Shows the window (ordered in front of the others) or hides it (ordered out).
  virtual void setIsVisible(bool visible);
  bool isKeyWindow() const;
  // Shows the window, puts it in front of all others and makes it the key window.
  virtual void makeKeyAndOrderFront(NSSender sender);
  // Hides the window without closing it; the last-window rule does not apply.
  void orderOut(NSSender sender);
  // What the close button does: hides the window (it stays in windows()), then, when no visible
  // window is left, asks the delegate whether to terminate.
  void close();

  NSViewController* contentViewController() const { return contentViewController_.get(); }
  // Puts `controller` into the window, which takes ownership. The window takes the size of the
  // controller's view (keeping its origin), as AppKit does when a content view is installed.
  virtual void setContentViewController(std::unique_ptr<NSViewController> controller);

  // Called once after the window was loaded from the main interface file.
  virtual void awakeFromNib() { awokeFromNib_ = true; }
  bool awokeFromNib() const { return awokeFromNib_; }

 private:
  NSApplication& application_;
  NSRect frame_{};
  std::string title_;
  bool visible_ = false;
  bool awokeFromNib_ = false;
  std::unique_ptr<NSViewController> contentViewController_;
};

// The application object. Main thread.
class NSApplication {
 public:
  NSApplication() = default;
  NSApplication(const NSApplication&) = delete;
  NSApplication& operator=(const NSApplication&) = delete;

  // The process's application (or the innermost live ScopedSharedApplication's).
  static NSApplication& shared();

  // Every window of the application, hidden ones included, in creation order.
  const std::vector<NSWindow*>& windows() const { return windows_; }
  // The visible windows, front to back.
  const std::vector<NSWindow*>& orderedWindows() const { return orderedWindows_; }
  NSWindow* keyWindow() const { return keyWindow_; }
  bool hasVisibleWindows() const { return !orderedWindows_.empty(); }

  NSApplicationDelegate* delegate() const { return delegate_; }
  void setDelegate(NSApplicationDelegate* delegate) { delegate_ = delegate; }

  // Brings the application in front of the other applications. Each call is recorded.
  struct Activation {
    bool ignoringOtherApps;
    NSWindow* keyWindow;  // the key window at the moment of the call
  };
  void activateIgnoringOtherApps(bool flag);
  const std::vector<Activation>& activations() const { return activations_; }

  // What a click on the application's Dock icon does: asks the delegate
  // (applicationShouldHandleReopen) with whether any window is visible. Returns its answer.
  bool reopen();
  // Stops the run loop of NSApplicationMain, which then returns. Nothing else runs.
  void terminate(NSSender sender);
  bool terminationRequested() const { return terminationRequested_; }

 private:
  friend class NSWindow;
  void addWindow(NSWindow* window);
  void removeWindow(NSWindow* window);
  void orderFront(NSWindow* window);
  void orderOut(NSWindow* window);
  void makeKey(NSWindow* window);
  void lastWindowMayHaveClosed();

  std::vector<NSWindow*> windows_;
  std::vector<NSWindow*> orderedWindows_;
  NSWindow* keyWindow_ = nullptr;
  NSApplicationDelegate* delegate_ = nullptr;
  std::vector<Activation> activations_;
  bool terminationRequested_ = false;
};

// While alive, NSApplication::shared() returns `application`. Tests only.
class ScopedSharedApplication {
 public:
  explicit ScopedSharedApplication(NSApplication& application);
  ~ScopedSharedApplication();
  ScopedSharedApplication(const ScopedSharedApplication&) = delete;
  ScopedSharedApplication& operator=(const ScopedSharedApplication&) = delete;

 private:
  NSApplication* previous_;
};

// The classes the main interface file may name. An application registers its own delegate and
// window classes with a static NSClassRegistration object in the class's source file.
namespace appkit {

using DelegateFactory = std::function<std::unique_ptr<NSApplicationDelegate>()>;
using WindowFactory = std::function<std::unique_ptr<NSWindow>()>;

void registerDelegateClass(std::string name, DelegateFactory factory);
void registerWindowClass(std::string name, WindowFactory factory);
// Creates an object of the named class; nullptr when no class of that kind has the name.
std::unique_ptr<NSApplicationDelegate> makeDelegate(std::string_view name);
std::unique_ptr<NSWindow> makeWindow(std::string_view name);

// The objects of a loaded main interface file.
struct NibObjects {
  std::unique_ptr<NSApplicationDelegate> delegate;
  std::vector<std::unique_ptr<NSWindow>> windows;
};

// Loads the main interface file at `path`, a property list of this shape:
//   delegate: {class: <delegate class>}
//   windows:  [{class: <window class>, title: <text>,
//               frame: {x: <number>, y: <number>, width: <number>, height: <number>},
//               visible: <bool, default true>}, ...]
// Creates the delegate and installs it as the shared application's delegate, creates each window
// with its frame and title, then calls awakeFromNib on every window in file order and shows the
// visible ones (the first becomes key). Nothing is created when the file is unusable; the error
// text names the file and what is wrong.
platform::Expected<NibObjects, std::string> loadNib(const std::string& path);

}  // namespace appkit

// Registers T (a delegate or a window class, default-constructible) under `name` at start-up:
//   static const NSClassRegistration<AppDelegate> registration("AppDelegate");
template <class T>
class NSClassRegistration {
 public:
  explicit NSClassRegistration(std::string name) {
    if constexpr (std::is_base_of_v<NSWindow, T>) {
      appkit::registerWindowClass(std::move(name), [] { return std::make_unique<T>(); });
    } else {
      static_assert(std::is_base_of_v<NSApplicationDelegate, T>,
                    "only delegates and windows can be named in the main interface file");
      appkit::registerDelegateClass(std::move(name), [] { return std::make_unique<T>(); });
    }
  }
};

// The application's entry point. Loads the main interface file named by NSMainNibFile in the main
// bundle's information dictionary (Contents/Resources/<name>.plist), creates its delegate and
// windows by class name, calls each window's awakeFromNib, shows the windows, tells the delegate
// that launching finished, and runs the main queue until the application terminates.
//
// Signals: SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 are blocked in the calling thread first, so every
// thread started later inherits the mask, and one signal thread takes them with sigwait and posts
// the matching work to the main queue:
//   SIGINT, SIGTERM: quit (the run loop stops; NSApplicationMain returns 0).
//   SIGUSR1: re-activation, as a click on the Dock icon (NSApplication::reopen).
//   SIGUSR2: the main window (the first of windows()) is closed, as with its close button.
// Returns 0 after the run loop stops. A missing bundle or an unusable main interface file is
// reported on standard error and the process exits with status 1.
int NSApplicationMain(int argc, char* argv[]);
