// The control channel's dispatch: the protocol table, "print", and the argument-map rules.
#include <gmock/gmock.h>

#include "channel/ArgumentMap.h"
#include "tests/channel/PluginFixture.h"

namespace {

using flutter::Value;
using flutter::ValueList;

// Only names the fixture for this suite; gtest builds a fresh PluginFixture for each TEST_F, so
// plugin state, recorded replies and getRemoteCalls start anew in every test.
class DispatchTest : public PluginFixture {};

TEST(VPNPluginConstruction, FreshPluginHasItsDefaultsAndDylibEndsInCoreDylib) {
  // The test executable is not inside a bundle: no private frameworks folder.
  EXPECT_EQ(defaultDylibPath(), "/core.dylib");
  // Built without the fixture, with a null FRWXPC and an empty last argument, so only construction
  // defaults are checked.
  auto plugin = VPNPlugin::create(FRWXPC(nullptr), defaultDylibPath(), {});
  EXPECT_FALSE(plugin->vpnOn);
  EXPECT_EQ(plugin->remote, nullptr);
  EXPECT_FALSE(plugin->hasUpdate.has_value());
  EXPECT_TRUE(plugin->dylib.ends_with("/core.dylib"));
  EXPECT_EQ(plugin->xpcService.ver(), "");
  EXPECT_EQ(plugin->xpcService.bld(), "");
  // Every optional setting starts absent rather than as empty text; the dispatch rules below treat
  // the two differently, since empty text is stored and sent while an absent field counts as
  // missing or takes a fill-in.
  for (const OptionalText* field :
       {&plugin->tlsMode, &plugin->ip, &plugin->port, &plugin->hive, &plugin->ipv6Enable,
        &plugin->app, &plugin->uid, &plugin->token, &plugin->device, &plugin->version,
        &plugin->state, &plugin->rules, &plugin->deviceApp, &plugin->deviceName,
        &plugin->deviceBrand, &plugin->deviceModel, &plugin->deviceOsVersion}) {
    EXPECT_FALSE(field->has_value());
  }
}

TEST_F(DispatchTest, PrintWritesTheMessageOrAnEmptyLineAndGivesTheEmptyReply) {
  struct Case {
    Value arguments;
    std::string line;
  } cases[] = {
      {map({{"message", "hello world"}}), "hello world\n"},
      {Value(), "\n"},
      {map({}), "\n"},
      {map({{"other", "x"}}), "\n"},
      {map({{"message", Value()}}), "\n"},
      {Value("a bare text"), "\n"},
      {map({{"message", "x"}, {"n", Value(int64_t{1})}}), "\n"},  // one bad entry spoils the map
  };
  // Any defect in the arguments leaves no usable "message": not a map, a null or non-text value,
  // or even one bad entry next to a good "message". Print then writes only a newline, and each
  // case still gets exactly one empty reply.
  for (auto& c : cases) {
    replies.clear();
    ::testing::internal::CaptureStdout();
    call("print", c.arguments);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].reply, kEmpty);
  }
  // Printing needs no helper, so across all cases no remote interface is fetched.
  EXPECT_EQ(getRemoteCalls, 0);
}

TEST_F(DispatchTest, UnknownNamesAndGetStatusAreNotImplementedAndChangeNothing) {
  // Method names match exactly, so a different letter case, a trailing space or an empty name all
  // fall through to not implemented, and so does get_status.
  for (const char* method : {"get_status", "connect", "", "Print", "ON", "set_Hive", "access "}) {
    replies.clear();
    call(method, map({{"tlsMode", "1"}, {"ip", "10.0.0.1"}}));
    ASSERT_EQ(replies.size(), 1u) << method;
    EXPECT_EQ(replies[0].reply, flutter::MethodReply(flutter::NotImplemented{})) << method;
  }
  EXPECT_FALSE(plugin->vpnOn);
  EXPECT_FALSE(plugin->tlsMode.has_value());
  EXPECT_FALSE(plugin->ip.has_value());
  EXPECT_EQ(getRemoteCalls, 0);
}

// A method writes all of its fields on every call, so a later call that omits a field clears it
// instead of keeping the earlier value.
TEST_F(DispatchTest, EveryCallAssignsAllFieldsOfItsMethod) {
  call("set_hive", map({{"ip", "1.2.3.4"}, {"port", "443"}, {"hive", "h"}, {"ipv6Enable", "on"}}));
  EXPECT_EQ(plugin->ipv6Enable, "on");
  // Only "ip" now: the other three become absent.
  call("set_hive", map({{"ip", "5.6.7.8"}}));
  EXPECT_EQ(plugin->ip, "5.6.7.8");
  EXPECT_FALSE(plugin->port || plugin->hive || plugin->ipv6Enable);
}

// Any unusable entry, or arguments that are not a map, make the whole map empty. For set_hive
// every field is then absent, so stored values are cleared and the missing required fields get an
// immediate empty reply.
TEST_F(DispatchTest, OneUnusableEntryMakesTheWholeMapEmpty) {
  struct Case {
    const char* name;
    Value arguments;
  } cases[] = {
      {"bool value", map({{"ip", "1.2.3.4"}, {"port", "1"}, {"hive", "h"}, {"ipv6Enable", true}})},
      {"number value",
       map({{"ip", "1.2.3.4"}, {"port", "1"}, {"hive", "h"}, {"ipv6Enable", Value(int64_t{1})}})},
      {"list value", map({{"ip", "1.2.3.4"}, {"port", Value(ValueList{Value("1")})}})},
      {"non-text key",
       Value(flutter::ValueMap{{Value("ip"), Value("1.2.3.4")}, {Value(int64_t{7}), Value("x")}})},
      {"list arguments", Value(ValueList{Value("ip"), Value("1.2.3.4")})},
      {"text arguments", Value("ip=1.2.3.4")},
      {"number arguments", Value(int64_t{3})},
  };
  for (auto& c : cases) {
    // Seeding "old" shows that the fields are actively reset, not merely left unset.
    plugin->ip = "old";
    call("set_hive", c.arguments);
    EXPECT_FALSE(plugin->ip || plugin->port || plugin->hive || plugin->ipv6Enable) << c.name;
  }
  // Missing required fields: answered at once, nothing contacted.
  EXPECT_EQ(getRemoteCalls, 0);
  for (const auto& r : replies)
    EXPECT_EQ(r.reply, kEmpty);
}

TEST_F(DispatchTest, EmptyTextIsStoredAsTextAndNullAsAbsent) {
  // Empty text for app is kept as text, while null for uid leaves the field absent.
  call("set_token", map({{"app", ""}, {"uid", Value()}, {"token", "t"}}));
  EXPECT_EQ(plugin->app, "");
  EXPECT_FALSE(plugin->uid.has_value());
  EXPECT_EQ(plugin->token, "t");
}

// vpnOn is set before the arguments are read, so even unusable arguments switch on. "on" without
// arguments clears tlsMode by the assign-all rule. "off" takes no fields and leaves tlsMode at
// "2".
TEST_F(DispatchTest, OnSetsVpnOnBeforeItsArgumentsAndOffIgnoresArguments) {
  plugin->tlsMode = "old";
  call("on");
  EXPECT_TRUE(plugin->vpnOn);
  EXPECT_FALSE(plugin->tlsMode.has_value());
  call("on", map({{"tlsMode", "2"}}));
  EXPECT_EQ(plugin->tlsMode, "2");
  call("off", map({{"tlsMode", "9"}}));
  EXPECT_FALSE(plugin->vpnOn);
  EXPECT_EQ(plugin->tlsMode, "2");
  // An "on" with unusable arguments still switches on.
  call("on", Value(int64_t{1}));
  EXPECT_TRUE(plugin->vpnOn);
}

// The key "app" lands in deviceApp for init and in app for set_token, and neither call touches the
// other field.
TEST_F(DispatchTest, AppOfInitAndAppOfSetTokenAreIndependent) {
  call("init", map({{"app", "from-init"}}));
  EXPECT_EQ(plugin->deviceApp, "from-init");
  EXPECT_FALSE(plugin->app.has_value());
  call("set_token", map({{"app", "from-token"}}));
  EXPECT_EQ(plugin->app, "from-token");
  EXPECT_EQ(plugin->deviceApp, "from-init");
}

TEST_F(DispatchTest, AccessAndGetTunnelVersionIgnoreTheirArguments) {
  call("access", map({{"tlsMode", "1"}, {"ip", "x"}}));
  call("get_tunnel_version", map({{"token", "x"}}));
  EXPECT_FALSE(plugin->tlsMode || plugin->ip || plugin->token);
  // The first access of a run sends a version query ahead of its own operation. Neither call
  // copies its arguments into the stored settings.
  EXPECT_THAT(helper().selectors(),
              ::testing::ElementsAre("getVersionWithCompletion:", "access:completion:",
                                     "getTunnelVersion:completion:"));
}

TEST(ArgumentMap, TheLastOfARepeatedKeyWins) {
  // With a repeated key the later entry overrides the earlier one, so "first" then "second" reads
  // as "second".
  auto map = ArgumentMap::from(flutter::Value(
      flutter::ValueMap{{Value("ip"), Value("first")}, {Value("ip"), Value("second")}}));
  EXPECT_EQ(map.text("ip"), "second");
}

}  // namespace
