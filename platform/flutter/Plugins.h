// The UI runtime's platform plugins on this platform: twelve stand-ins, one per plugin kind the
// application registers. Each registers one method channel of its own on the registrar's
// messenger and answers every call on it with the not-implemented marker, which the UI layer
// treats as "this platform has no such service". A message that is not a method call is answered
// "malformed_call" by the channel, as on every channel.
//
// Thread: registration and calls on the main thread.
// Lifetime: the registrar holds each plugin and its channel.
#pragma once

#include <string_view>

#include "platform/flutter/MethodChannel.h"

namespace flutter::plugins {

// What tells one stand-in from another: the plugin key it is registered under and its channel.
struct PluginKind {
  std::string_view key;
  std::string_view channel;
};

// Answers every call with the not-implemented marker.
class StandInPlugin final : public Plugin {
 public:
  void handleMethodCall(const MethodCall& call, MethodResult result) override;
  // Creates a plugin and its channel named `channel` on the registrar's messenger, and hands both
  // to the registrar.
  static void registerOn(PluginRegistrar& registrar, std::string_view channel);
};

// One plugin kind: kKey is its plugin key, registerWithRegistrar its registration operation.
template <const PluginKind& Kind>
struct StandIn {
  static constexpr std::string_view kKey = Kind.key;
  static void registerWithRegistrar(PluginRegistrar& registrar) {
    StandInPlugin::registerOn(registrar, Kind.channel);
  }
};

inline constexpr PluginKind kDeviceInformation{"FRWDeviceInformationPlugin",
                                               "plugins.ferrowan/device_information"};
inline constexpr PluginKind kAnalyticsReporter{"FRWAnalyticsReporterPlugin",
                                               "plugins.ferrowan/analytics_reporter"};
inline constexpr PluginKind kAnalyticsCore{"FRWAnalyticsCorePlugin",
                                           "plugins.ferrowan/analytics_core"};
inline constexpr PluginKind kSecureStorage{"FRWSecureStoragePlugin",
                                           "plugins.ferrowan/secure_storage"};
inline constexpr PluginKind kPackageInformation{"FRWPackageInformationPlugin",
                                                "plugins.ferrowan/package_information"};
inline constexpr PluginKind kStandardPaths{"FRWStandardPathsPlugin",
                                           "plugins.ferrowan/standard_paths"};
inline constexpr PluginKind kShareSheet{"FRWShareSheetPlugin", "plugins.ferrowan/share_sheet"};
inline constexpr PluginKind kPreferencesStore{"FRWPreferencesStorePlugin",
                                              "plugins.ferrowan/preferences_store"};
inline constexpr PluginKind kSQLiteDatabase{"FRWSQLiteDatabasePlugin",
                                            "plugins.ferrowan/sqlite_database"};
inline constexpr PluginKind kTrayIcon{"FRWTrayIconPlugin", "plugins.ferrowan/tray_icon"};
inline constexpr PluginKind kLinkOpener{"FRWLinkOpenerPlugin", "plugins.ferrowan/link_opener"};
inline constexpr PluginKind kWindowGeometry{"FRWWindowGeometryPlugin",
                                            "plugins.ferrowan/window_geometry"};

using DeviceInformationPlugin = StandIn<kDeviceInformation>;    // device information
using AnalyticsReporterPlugin = StandIn<kAnalyticsReporter>;    // analytics reporter
using AnalyticsCorePlugin = StandIn<kAnalyticsCore>;            // analytics core
using SecureStoragePlugin = StandIn<kSecureStorage>;            // secure storage
using PackageInformationPlugin = StandIn<kPackageInformation>;  // package information
using StandardPathsPlugin = StandIn<kStandardPaths>;            // path provider
using ShareSheetPlugin = StandIn<kShareSheet>;                  // share sheet
using PreferencesStorePlugin = StandIn<kPreferencesStore>;      // shared preferences
using SQLiteDatabasePlugin = StandIn<kSQLiteDatabase>;          // SQLite database
using TrayIconPlugin = StandIn<kTrayIcon>;                      // system tray
using LinkOpenerPlugin = StandIn<kLinkOpener>;                  // URL launcher
using WindowGeometryPlugin = StandIn<kWindowGeometry>;          // window size

}  // namespace flutter::plugins
