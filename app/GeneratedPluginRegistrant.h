// Registers the UI runtime's plugins with a plugin registry, each under its own plugin key, in a
// fixed order.
//
// Thread: main thread.
#pragma once

#include "platform/flutter/MethodChannel.h"

void RegisterGeneratedPlugins(flutter::PluginRegistry& registry);
