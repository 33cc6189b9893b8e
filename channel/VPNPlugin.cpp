// VPNPlugin: construction, registration and the dispatch of the control channel.
#include "channel/VPNPlugin.h"

#include "channel/ArgumentMap.h"
#include "helper/Diagnostics.h"

namespace {

enum class Command {
  print,
  access,
  init,
  getTunnelVersion,
  getStatus,
  on,
  off,
  setHive,
  setToken,
  setForceRouting,
  setRules,
};

struct ProtocolEntry {
  std::string_view method;
  Command command;
};

// Compared exactly, in this order; the first equal name wins.
constexpr ProtocolEntry kProtocol[] = {
    {"print", Command::print},
    {"access", Command::access},
    {"init", Command::init},
    {"get_tunnel_version", Command::getTunnelVersion},
    {"get_status", Command::getStatus},
    {"on", Command::on},
    {"off", Command::off},
    {"set_hive", Command::setHive},
    {"set_token", Command::setToken},
    {"set_force_routing", Command::setForceRouting},
    {"set_rules", Command::setRules},
};

// Searches kProtocol linearly, and an unlisted name gives nullopt, which handleMethodCall answers
// as not implemented. For example, "set_rules" finds the last entry and "SET_RULES" finds nothing.
std::optional<Command> commandFor(std::string_view method) {
  for (const auto& entry : kProtocol) {
    if (entry.method == method)
      return entry.command;
  }
  return std::nullopt;
}

}  // namespace

std::string defaultDylibPath() {
  // Without a private frameworks path the result is just "/core.dylib".
  return NSBundle::mainBundle().privateFrameworksPath().value_or("") + "/core.dylib";
}

VPNPlugin::VPNPlugin(FRWXPC service, std::string dylibPath, HelperSystem system)
    : xpcService(std::move(service)), dylib(std::move(dylibPath)), system_(std::move(system)) {}

VPNPlugin::HelperSystem VPNPlugin::systemHelpers() {
  return HelperSystem{
      [](const std::shared_ptr<VPNPlugin>& plugin) { return plugin->xpcService.getRemote(plugin); },
      &FRWXPC::installHelper,
  };
}

std::shared_ptr<VPNPlugin> VPNPlugin::create() {
  // The production wiring: a default FRWXPC, the bundled library path and the system operations.
  return create(FRWXPC(), defaultDylibPath(), systemHelpers());
}

std::shared_ptr<VPNPlugin> VPNPlugin::create(FRWXPC xpcService, std::string dylib,
                                             HelperSystem system) {
  return std::make_shared<VPNPlugin>(std::move(xpcService), std::move(dylib), std::move(system));
}

void VPNPlugin::registerWithRegistrar(flutter::PluginRegistrar& registrar) {
  auto channel = std::make_unique<flutter::MethodChannel>(registrar.messenger(), kVPNChannelName);
  // The plugin is made through create so that it is owned by a shared pointer, which the handlers
  // need for weak_from_this and shared_from_this. The registrar keeps that pointer.
  registrar.addMethodCallDelegate(create(), std::move(channel));
}

void VPNPlugin::handleMethodCall(const flutter::MethodCall& call, flutter::MethodResult result) {
  const std::optional<Command> command = commandFor(call.method);
  if (!command) {
    result.notImplemented();
    return;
  }
  switch (*command) {
    case Command::print: {
      // A message that ArgumentMap cannot read as text prints an empty line. print never reaches
      // the helper.
      printLine(ArgumentMap::from(call.arguments).text("message").value_or(""));
      result.success();
      return;
    }
    // get_status is a known name but is answered the same way as an unknown one.
    case Command::getStatus:
      result.notImplemented();
      return;
    case Command::access:
      handleAccess(std::move(result));
      return;
    case Command::getTunnelVersion:
      handleGetTunnelVersion(std::move(result));
      return;
    case Command::off:
      // Cleared before the send, so a pending reconnectAfterUpdate does not restore a tunnel the
      // UI turned off.
      vpnOn = false;
      handleOff(std::move(result));
      return;
    case Command::on: {
      // The flag is set even when tlsMode turns out absent, so a later helper replacement still
      // reconnects.
      vpnOn = true;  // before the arguments are looked at
      const ArgumentMap arguments = ArgumentMap::from(call.arguments);
      tlsMode = arguments.text("tlsMode");
      handleOn(std::move(result));
      return;
    }
    case Command::init: {
      const ArgumentMap arguments = ArgumentMap::from(call.arguments);
      // Each setting command replaces its stored fields with this call's arguments, absent ones
      // included. For example, an init without "device_name" clears an earlier name, and
      // tunnelInit then sends an empty text for it.
      deviceApp = arguments.text("app");
      deviceName = arguments.text("device_name");
      deviceBrand = arguments.text("device_brand");
      deviceModel = arguments.text("device_model");
      deviceOsVersion = arguments.text("device_os_version");
      handleInit(std::move(result));
      return;
    }
    case Command::setHive: {
      const ArgumentMap arguments = ArgumentMap::from(call.arguments);
      // Here the clearing matters: a set_hive missing "port" leaves port empty. handleSetHive then
      // answers without contacting the helper, and restoreTunnel skips the whole replay until a
      // complete set_hive arrives.
      ip = arguments.text("ip");
      port = arguments.text("port");
      hive = arguments.text("hive");
      ipv6Enable = arguments.text("ipv6Enable");
      handleSetHive(std::move(result));
      return;
    }
    case Command::setToken: {
      const ArgumentMap arguments = ArgumentMap::from(call.arguments);
      app = arguments.text("app");
      uid = arguments.text("uid");
      token = arguments.text("token");
      device = arguments.text("device");
      version = arguments.text("version");
      handleSetToken(std::move(result));
      return;
    }
    case Command::setForceRouting:
      state = ArgumentMap::from(call.arguments).text("state");
      handleSetForceRouting(std::move(result));
      return;
    case Command::setRules:
      rules = ArgumentMap::from(call.arguments).text("rules");
      handleSetRules(std::move(result));
      return;
  }
}
