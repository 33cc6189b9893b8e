/*
 * Registers StandInPlugin on a channel with the given name on the registrar's messenger. Each call
 * on that channel is answered with not-implemented.
 */
#include "platform/flutter/Plugins.h"

#include <memory>
#include <string>

namespace flutter::plugins {

void StandInPlugin::handleMethodCall(const MethodCall& /*call*/, MethodResult result) {
  result.notImplemented();
}

void StandInPlugin::registerOn(PluginRegistrar& registrar, std::string_view channel) {
  registrar.addMethodCallDelegate(
      std::make_shared<StandInPlugin>(),
      std::make_unique<MethodChannel>(registrar.messenger(), std::string(channel)));
}

}  // namespace flutter::plugins
