/*
 * Builds the engine. Unless listening is turned off, it starts a UI bridge server on the main
 * queue that hands each incoming message to the channel table. It also hands out one registrar per
 * plugin key and records the order of first requests.
 */
#include "platform/flutter/FlutterViewController.h"

#include <cstdio>

#include "platform/dispatch/DispatchQueue.h"

namespace flutter {

FlutterViewController::FlutterViewController() : FlutterViewController(FlutterEngineOptions{}) {}

FlutterViewController::FlutterViewController(FlutterEngineOptions options) {
  // With listening off, bridge_ stays null and channels are reached only in-process.
  if (!options.listen)
    return;
  platform::bridge::UIBridgeOptions bridgeOptions;
  if (options.socketPath)
    bridgeOptions.socketPath = std::move(*options.socketPath);
  bridgeOptions.acceptPeer = std::move(options.acceptPeer);
  const std::string path = bridgeOptions.socketPath;
  auto server = platform::bridge::UIBridgeServer::start(
      std::move(bridgeOptions),
      [this](const std::string& channel, std::span<const uint8_t> message,
             platform::bridge::BridgeReply reply) {
        channels_.deliver(channel, message, std::move(reply));
      },
      DispatchQueue::main());
  if (server) {
    bridge_ = std::move(*server);
  } else {
    // A failed start is only reported; bridge() then returns null.
    std::fprintf(stderr, "ui bridge: not listening: %s\n", server.error().c_str());
  }
}

FlutterViewController::~FlutterViewController() {
  // The bridge goes first, so no call reaches a channel that is being torn down.
  bridge_.reset();
  registrars_.clear();
}

PluginRegistrar& FlutterViewController::registrarForPlugin(const std::string& key) {
  auto found = registrars_.find(key);
  if (found == registrars_.end()) {
    // The order is recorded only when the key is first seen, so repeat requests return the same
    // registrar.
    found = registrars_.emplace(key, std::make_unique<PluginRegistrar>(key, channels_)).first;
    registrationOrder_.push_back(key);
  }
  return *found->second;
}

}  // namespace flutter
