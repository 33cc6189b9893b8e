// A VPNPlugin on a manual-clock main queue, with a fake helper behind getRemote and a fake
// installer, and every answer recorded with the time it reached the UI.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "channel/VPNPlugin.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/channel/FakeHelper.h"

using namespace std::chrono_literals;

struct RecordedReply {
  flutter::MethodReply reply;
  std::chrono::milliseconds at;  // since the fixture started
};

inline const flutter::MethodReply kEmpty = flutter::SuccessEnvelope{};

class PluginFixture : public ::testing::Test {
 public:
  static constexpr char kDylib[] = "/Applications/Ferrowan.app/Contents/Frameworks/core.dylib";

 protected:
  PluginFixture() { makePlugin(); }
  // Every guarded call still waiting answers through its timeout before the fixture goes away.
  ~PluginFixture() override { advance(std::chrono::minutes(1)); }

  // A fresh plugin carrying `carriedBuild`.
  void makePlugin() {
    plugin = VPNPlugin::create(
        FRWXPC("1.0.0", carriedBuild), kDylib,
        VPNPlugin::HelperSystem{
            [this](const std::shared_ptr<VPNPlugin>&) -> std::shared_ptr<FRWHelperProtocol> {
              ++getRemoteCalls;
              if (connectFailure)
                throw *connectFailure;
              auto next = std::make_shared<FakeHelper>();
              helpers.push_back(next);
              return next;
            },
            [this] {
              ++installs;
              if (installFailure)
                throw *installFailure;
            }});
  }

  // Calls `method` on the plugin as the channel would; the answer is recorded.
  void call(const std::string& method, flutter::Value arguments = flutter::Value()) {
    plugin->handleMethodCall(flutter::MethodCall{method, std::move(arguments)},
                             flutter::MethodResult([this](flutter::MethodReply reply) {
                               replies.push_back({std::move(reply), elapsed()});
                             }));
  }

  static flutter::Value map(std::initializer_list<std::pair<const char*, flutter::Value>> pairs) {
    flutter::ValueMap out;
    for (const auto& [key, value] : pairs)
      out.emplace_back(flutter::Value(key), value);
    return flutter::Value(std::move(out));
  }

  // Moves the clock forward and runs whatever fell due.
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    queue.runDueTasks();
  }
  void runPending() { queue.runDueTasks(); }

  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  }

  FakeHelper& helper(size_t index = 0) { return *helpers.at(index); }

  std::vector<RecordedReply> replies;
  std::string carriedBuild = "100";
  ManualDispatchClock clock;
  DispatchTime start = clock.now();
  DispatchQueue queue{clock};
  ScopedMainQueue scoped{queue};
  std::vector<std::shared_ptr<FakeHelper>> helpers;
  int getRemoteCalls = 0;
  int installs = 0;
  std::optional<XPCError> connectFailure;
  std::optional<XPCError> installFailure;
  std::shared_ptr<VPNPlugin> plugin;
};
