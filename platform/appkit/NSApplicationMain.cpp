// NSApplicationMain: loads the main interface file and runs the main queue until the application
// terminates. Signals from outside the process reach the application through one signal thread
// that takes them with sigwait and posts the work to the main queue.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/appkit/AppKit.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/NSBundle.h"

namespace {

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "NSApplicationMain: %s\n", message.c_str());
  std::exit(EXIT_FAILURE);
}

// Takes the handled signals on its own thread for as long as it lives. The signals must already be
// blocked in every thread (NSApplicationMain blocks them before any thread exists).
class SignalThread {
 public:
  explicit SignalThread(DispatchQueue& mainQueue)
      : thread_([this, &mainQueue] { run(mainQueue); }) {}

  ~SignalThread() {
    finishing_.store(true, std::memory_order_release);
    // The thread may be waiting in sigwait: a signal aimed at it wakes it up to see finishing_.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  void run(DispatchQueue& mainQueue) {
    const sigset_t set = handledSignals();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0)
        continue;
      if (finishing_.load(std::memory_order_acquire))
        return;
      // Each action reports itself on standard error when it runs on the main queue.
      switch (signal) {
        case SIGINT:
        case SIGTERM:
          mainQueue.async([signal] {
            std::fprintf(stderr, "AppKit: %s: quitting\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
            NSApplication::shared().terminate(nullptr);
          });
          break;
        case SIGUSR1:
          mainQueue.async([] {
            std::fputs("AppKit: SIGUSR1: reopening the application\n", stderr);
            NSApplication::shared().reopen();
          });
          break;
        case SIGUSR2:
          mainQueue.async([] {
            std::fputs("AppKit: SIGUSR2: closing the main window\n", stderr);
            const auto& windows = NSApplication::shared().windows();
            if (!windows.empty())
              windows.front()->close();
          });
          break;
        default:
          break;
      }
    }
  }

  std::atomic<bool> finishing_{false};
  std::thread thread_;
};

}  // namespace

int NSApplicationMain(int /*argc*/, char* /*argv*/[]) {
  // Before anything starts a thread, so that every thread inherits the mask and only the signal
  // thread ever takes these signals.
  const sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const NSBundle& bundle = NSBundle::mainBundle();
  const PlistDictionary* info = bundle.infoDictionary();
  if (info == nullptr) {
    fail(
        "no application bundle: the executable is not in <name>.app/Contents/MacOS next to a "
        "readable Contents/Info.plist");
  }
  auto nibEntry = info->find("NSMainNibFile");
  if (nibEntry == info->end() || nibEntry->second.string() == nullptr ||
      nibEntry->second.string()->empty()) {
    fail("Info.plist of " + bundle.bundlePath() + " names no NSMainNibFile");
  }
  const std::string& nibName = *nibEntry->second.string();
  const std::optional<std::string> nibPath = bundle.pathForResource(nibName, "plist");
  if (!nibPath)
    fail("main interface file " + nibName + ".plist not found in Contents/Resources");

  DispatchQueue& mainQueue = DispatchQueue::main();
  auto objects = appkit::loadNib(*nibPath);
  if (!objects)
    fail(objects.error());

  NSApplication& application = NSApplication::shared();
  if (application.delegate() != nullptr) {
    application.delegate()->applicationDidFinishLaunching(application);
  }
  {
    SignalThread signals(mainQueue);
    mainQueue.run();
  }
  // Quitting runs nothing of the application's own. The loaded objects are released in reverse
  // order of creation: the windows (and what they own) first, then the delegate.
  while (!objects->windows.empty())
    objects->windows.pop_back();
  application.setDelegate(nullptr);
  objects->delegate.reset();
  return 0;
}
