// The UI runtime's view controller and its engine, and the runtime's application delegate base.
//
// FlutterViewController owns the engine: the channel table that every plugin's channels register
// on, and the UI bridge server through which the UI layer (another process) calls those channels.
// The bridge starts listening when the view controller is constructed; a bridge that cannot
// listen is reported on standard error and the controller works without one (its channels are
// then reachable only in-process).
// It is also the plugin registry: registrarForPlugin creates one registrar per plugin key, on the
// first request, and records the order of those first requests.
//
// Thread: main thread only, like the view controller of AppKit. Calls from the bridge reach the
// channel table on the main queue.
// Lifetime: owned by its window as the content view controller. On destruction the bridge stops
// first (calls still queued are dropped), then the registrars release their plugins and
// channels, then the channel table goes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AppKit.h"
#include "platform/bridge/UIBridge.h"
#include "platform/flutter/MethodChannel.h"

namespace flutter {

// Where the engine's bridge listens.
struct FlutterEngineOptions {
  // nullopt: the default UI socket (see platform::bridge::defaultSocketPath()).
  std::optional<std::string> socketPath;
  // Which peers the bridge accepts; default: the host's own user.
  platform::bridge::PeerCheck acceptPeer;
  // False: no bridge at all (in-process use only).
  bool listen = true;
};

class FlutterViewController final : public NSViewController, public PluginRegistry {
 public:
  // The size the view asks for when it is put into a window.
  static constexpr NSSize kDefaultViewSize{800, 600};

  FlutterViewController();
  explicit FlutterViewController(FlutterEngineOptions options);
  ~FlutterViewController() override;
  FlutterViewController(const FlutterViewController&) = delete;
  FlutterViewController& operator=(const FlutterViewController&) = delete;

  NSSize viewSize() const override { return kDefaultViewSize; }

  PluginRegistrar& registrarForPlugin(const std::string& key) override;
  // The plugin keys in the order their registrars were first requested.
  const std::vector<std::string>& registrationOrder() const { return registrationOrder_; }

  // The engine's messenger: the table of channel handlers.
  ChannelTable& messenger() { return channels_; }
  // The bridge server, or null when it is not listening.
  platform::bridge::UIBridgeServer* bridge() const { return bridge_.get(); }

 private:
  ChannelTable channels_;
  std::map<std::string, std::unique_ptr<PluginRegistrar>, std::less<>> registrars_;
  std::vector<std::string> registrationOrder_;
  std::unique_ptr<platform::bridge::UIBridgeServer> bridge_;
};

// The UI runtime's application delegate: the base class of an application's delegate. The
// runtime has no application-level behaviour of its own to add on this platform, so it keeps
// AppKit's defaults.
class FlutterAppDelegate : public NSApplicationDelegate {};

}  // namespace flutter
