/*
 * Provides a small in-process window model. Windows register with an application when constructed
 * and leave it when destroyed, and the application keeps a front-to-back order and a key window
 * that follows that order. A global override lets a scope swap in a different shared application.
 * Named factories for delegate and window classes back loadNib, which reads a property list,
 * checks its delegate and windows against the registered names, builds the objects, wakes them,
 * then shows the visible ones so that the first one listed is frontmost and key.
 */
#include "platform/appkit/AppKit.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/NSBundle.h"

namespace {

// Only ScopedSharedApplication sets and restores this; null means shared() returns the
// process-wide instance.
std::atomic<NSApplication*> gSharedOverride{nullptr};

// Keeps one table per factory type, created on first use so that registrations from other static
// initialisers find it already built. The transparent comparator lets string_view names be looked
// up without a copy.
template <class Factory>
std::map<std::string, Factory, std::less<>>& classTable() {
  static std::map<std::string, Factory, std::less<>> table;
  return table;
}

template <class Factory>
bool isRegistered(std::string_view name) {
  return classTable<Factory>().count(name) != 0;
}

// Removes every occurrence, so a window is never left in a list twice.
void erase(std::vector<NSWindow*>& list, NSWindow* window) {
  list.erase(std::remove(list.begin(), list.end(), window), list.end());
}

}  // namespace

// --- NSWindow ---

NSWindow::NSWindow(NSApplication& application) : application_(application) {
  // The window keeps a reference to this application, which must outlive it because the destructor
  // reports back to it.
  application_.addWindow(this);
}

NSWindow::NSWindow() : NSWindow(NSApplication::shared()) {}

NSWindow::~NSWindow() {
  // Removing the window also orders it out, so a destroyed window cannot stay key.
  application_.removeWindow(this);
}

void NSWindow::setFrame(NSRect frame, NSDisplay /*display*/) {
  frame_ = frame;
}

void NSWindow::setIsVisible(bool visible) {
  if (visible) {
    visible_ = true;
    application_.orderFront(this);
  } else {
    orderOut(nullptr);
  }
}

bool NSWindow::isKeyWindow() const {
  return application_.keyWindow() == this;
}

void NSWindow::makeKeyAndOrderFront(NSSender /*sender*/) {
  visible_ = true;
  application_.orderFront(this);
  application_.makeKey(this);
}

void NSWindow::orderOut(NSSender /*sender*/) {
  visible_ = false;
  application_.orderOut(this);
}

// Closing only hides the window; it stays registered until it is destroyed.
void NSWindow::close() {
  orderOut(nullptr);
  application_.lastWindowMayHaveClosed();
}

void NSWindow::setContentViewController(std::unique_ptr<NSViewController> controller) {
  contentViewController_ = std::move(controller);
  if (contentViewController_) {
    // Keeps the origin and takes the controller's view size; clearing the controller leaves the
    // frame as it was.
    setFrame(NSRect{frame_.origin, contentViewController_->viewSize()}, NSDisplay::kNow);
  }
}

// --- NSApplication ---

NSApplication& NSApplication::shared() {
  // An installed override wins; otherwise a single instance is created on the first call and never
  // deleted.
  if (NSApplication* application = gSharedOverride.load(std::memory_order_acquire)) {
    return *application;
  }
  static NSApplication* application = new NSApplication();  // lives for the whole process
  return *application;
}

void NSApplication::addWindow(NSWindow* window) {
  windows_.push_back(window);
}

void NSApplication::removeWindow(NSWindow* window) {
  erase(windows_, window);
  orderOut(window);
}

void NSApplication::orderFront(NSWindow* window) {
  // Removing the window first and then inserting it at the head keeps one entry per window, with
  // index 0 as the frontmost.
  erase(orderedWindows_, window);
  orderedWindows_.insert(orderedWindows_.begin(), window);
}

void NSApplication::orderOut(NSWindow* window) {
  erase(orderedWindows_, window);
  if (keyWindow_ == window) {
    // Like AppKit, the frontmost remaining window takes over as key window.
    keyWindow_ = orderedWindows_.empty() ? nullptr : orderedWindows_.front();
  }
}

void NSApplication::makeKey(NSWindow* window) {
  keyWindow_ = window;
}

void NSApplication::lastWindowMayHaveClosed() {
  // Does nothing while some window is visible or no delegate is set, and terminates only when the
  // delegate agrees.
  if (hasVisibleWindows() || delegate_ == nullptr)
    return;
  if (delegate_->applicationShouldTerminateAfterLastWindowClosed(*this))
    terminate(nullptr);
}

void NSApplication::activateIgnoringOtherApps(bool flag) {
  activations_.push_back(Activation{flag, keyWindow_});
}

bool NSApplication::reopen() {
  // AppKit's own reopen handling has nothing more to do here: there are no documents to open
  // and no miniaturized windows.
  if (delegate_ == nullptr)
    return true;
  // The delegate decides, and it is told whether any window is visible.
  return delegate_->applicationShouldHandleReopen(*this, hasVisibleWindows());
}

void NSApplication::terminate(NSSender /*sender*/) {
  terminationRequested_ = true;
  DispatchQueue::main().stop();
}

// The exchange returns the override already in force, which the destructor restores, so nested
// scopes unwind in reverse order.
ScopedSharedApplication::ScopedSharedApplication(NSApplication& application)
    : previous_(gSharedOverride.exchange(&application, std::memory_order_acq_rel)) {}

ScopedSharedApplication::~ScopedSharedApplication() {
  gSharedOverride.store(previous_, std::memory_order_release);
}

// --- class registry and main interface file ---

namespace appkit {

void registerDelegateClass(std::string name, DelegateFactory factory) {
  // Registering the same name again replaces the earlier factory.
  classTable<DelegateFactory>()[std::move(name)] = std::move(factory);
}

void registerWindowClass(std::string name, WindowFactory factory) {
  classTable<WindowFactory>()[std::move(name)] = std::move(factory);
}

std::unique_ptr<NSApplicationDelegate> makeDelegate(std::string_view name) {
  auto& table = classTable<DelegateFactory>();
  auto found = table.find(name);
  // An unknown name gives null rather than failing.
  return found == table.end() ? nullptr : found->second();
}

std::unique_ptr<NSWindow> makeWindow(std::string_view name) {
  auto& table = classTable<WindowFactory>();
  auto found = table.find(name);
  return found == table.end() ? nullptr : found->second();
}

namespace {

struct WindowSpec {
  std::string className;
  std::string title;
  NSRect frame;
  bool visible = true;
};

struct NibSpec {
  std::string delegateClass;
  std::vector<WindowSpec> windows;
};

const PlistValue* member(const PlistDictionary& dictionary, std::string_view key) {
  auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : &found->second;
}

std::optional<double> number(const PlistValue* value) {
  if (value == nullptr)
    return std::nullopt;
  // Both integers and reals are accepted as numbers; anything else, or a missing key, gives
  // absent.
  if (const auto* integer = std::get_if<int64_t>(&value->value)) {
    return static_cast<double>(*integer);
  }
  if (const auto* real = std::get_if<double>(&value->value))
    return *real;
  return std::nullopt;
}

platform::Expected<std::string, std::string> className(const PlistValue* object,
                                                       const std::string& what) {
  const PlistDictionary* dictionary = object ? object->dictionary() : nullptr;
  if (dictionary == nullptr)
    return platform::unexpected(what + " is missing or not a dictionary");
  const PlistValue* name = member(*dictionary, "class");
  if (name == nullptr || name->string() == nullptr || name->string()->empty()) {
    return platform::unexpected(what + " has no class name");
  }
  return *name->string();
}

platform::Expected<WindowSpec, std::string> parseWindow(const PlistValue& object,
                                                        const std::string& what) {
  auto name = className(&object, what);
  if (!name)
    return platform::unexpected(name.error());
  // className succeeds only for a dictionary, so the object is one here.
  const PlistDictionary& dictionary = *object.dictionary();
  if (!isRegistered<WindowFactory>(*name)) {
    return platform::unexpected(what + " names the unknown window class \"" + *name + "\"");
  }
  WindowSpec spec;
  spec.className = *name;
  if (const PlistValue* title = member(dictionary, "title")) {
    if (title->string() == nullptr)
      return platform::unexpected(what + ": title is not a string");
    spec.title = *title->string();
  }
  const PlistValue* frame = member(dictionary, "frame");
  const PlistDictionary* frameDictionary = frame ? frame->dictionary() : nullptr;
  if (frameDictionary == nullptr)
    return platform::unexpected(what + " has no frame dictionary");
  const auto x = number(member(*frameDictionary, "x"));
  const auto y = number(member(*frameDictionary, "y"));
  const auto width = number(member(*frameDictionary, "width"));
  const auto height = number(member(*frameDictionary, "height"));
  // Zero or negative sizes are rejected, for example a width of 0, while x and y may be any
  // number, including negative ones.
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) {
    return platform::unexpected(what + ": frame needs numbers x, y and positive width and height");
  }
  spec.frame = NSMakeRect(*x, *y, *width, *height);
  if (const PlistValue* visible = member(dictionary, "visible")) {
    const bool* flag = std::get_if<bool>(&visible->value);
    if (flag == nullptr)
      return platform::unexpected(what + ": visible is not a boolean");
    spec.visible = *flag;
  }
  return spec;
}

platform::Expected<NibSpec, std::string> parseNib(const PlistValue& root) {
  const PlistDictionary* top = root.dictionary();
  if (top == nullptr)
    return platform::unexpected(std::string("the top level is not a dictionary"));
  NibSpec spec;
  auto delegateClass = className(member(*top, "delegate"), "the delegate");
  if (!delegateClass)
    return platform::unexpected(delegateClass.error());
  if (!isRegistered<DelegateFactory>(*delegateClass)) {
    return platform::unexpected("the delegate names the unknown class \"" + *delegateClass + "\"");
  }
  spec.delegateClass = *delegateClass;
  const PlistValue* windows = member(*top, "windows");
  if (windows == nullptr || windows->array() == nullptr) {
    return platform::unexpected(std::string("windows is missing or not an array"));
  }
  // The first bad window ends the parse, and windows are named by zero-based index in the error,
  // such as "window 2".
  for (size_t i = 0; i < windows->array()->size(); ++i) {
    auto window = parseWindow((*windows->array())[i], "window " + std::to_string(i));
    if (!window)
      return platform::unexpected(window.error());
    spec.windows.push_back(std::move(*window));
  }
  return spec;
}

}  // namespace

platform::Expected<NibObjects, std::string> loadNib(const std::string& path) {
  auto root = readPropertyList(path);
  if (!root)
    return platform::unexpected(root.error());
  auto spec = parseNib(*root);
  // Parse errors are prefixed with the file path, while read errors pass through as
  // readPropertyList gave them.
  if (!spec)
    return platform::unexpected(path + ": " + spec.error());

  NSApplication& application = NSApplication::shared();
  NibObjects objects;
  // parseNib has already checked every class name against the registry, so each lookup here finds
  // a factory.
  objects.delegate = makeDelegate(spec->delegateClass);
  // The delegate is installed on the shared application before the windows are built. The
  // application gets only a raw pointer, and the returned objects own the delegate.
  application.setDelegate(objects.delegate.get());
  for (const WindowSpec& windowSpec : spec->windows) {
    std::unique_ptr<NSWindow> window = makeWindow(windowSpec.className);
    window->setFrame(windowSpec.frame, NSDisplay::kDeferred);
    window->setTitle(windowSpec.title);
    objects.windows.push_back(std::move(window));
  }
  // Every window is built and titled before any awakeFromNib runs, and none of them is shown yet.
  for (auto& window : objects.windows)
    window->awakeFromNib();
  // Visible windows are shown back to front, so the first one in the file ends up frontmost and
  // key.
  NSWindow* front = nullptr;
  // With windows A, B and C all visible, C is remembered, then shown when B is reached, and B is
  // shown when A is reached. A finally becomes key and frontmost, giving the order A, B, C. Hidden
  // entries are skipped and never ordered.
  for (size_t i = objects.windows.size(); i-- > 0;) {
    if (!spec->windows[i].visible)
      continue;
    if (front != nullptr)
      front->setIsVisible(true);
    front = objects.windows[i].get();
  }
  if (front != nullptr)
    front->makeKeyAndOrderFront(nullptr);
  return objects;
}

}  // namespace appkit
