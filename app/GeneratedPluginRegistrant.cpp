/*
 * Registers every plugin the UI runtime uses with one plugin registry. The template looks up each
 * plugin's registrar under that plugin's own key and passes it to the plugin's static
 * registration. Plugins are registered one per line, in the order listed.
 */
#include "app/GeneratedPluginRegistrant.h"

#include <string>

#include "platform/flutter/Plugins.h"

namespace {

template <class PluginClass>
void registerPlugin(flutter::PluginRegistry& registry) {
  // The key is turned into a std::string for the lookup, so kKey only has to be something a
  // std::string can be built from.
  PluginClass::registerWithRegistrar(registry.registrarForPlugin(std::string(PluginClass::kKey)));
}

}  // namespace

void RegisterGeneratedPlugins(flutter::PluginRegistry& registry) {
  using namespace flutter::plugins;
  registerPlugin<DeviceInformationPlugin>(registry);
  registerPlugin<AnalyticsReporterPlugin>(registry);
  registerPlugin<AnalyticsCorePlugin>(registry);
  registerPlugin<SecureStoragePlugin>(registry);
  registerPlugin<PackageInformationPlugin>(registry);
  registerPlugin<StandardPathsPlugin>(registry);
  registerPlugin<ShareSheetPlugin>(registry);
  registerPlugin<PreferencesStorePlugin>(registry);
  registerPlugin<SQLiteDatabasePlugin>(registry);
  registerPlugin<TrayIconPlugin>(registry);
  registerPlugin<LinkOpenerPlugin>(registry);
  registerPlugin<WindowGeometryPlugin>(registry);
}
