// The UI runtime's in-process core: binary messenger, method channel with the standard method
// codec, the answer-once method result, plugins, registrars and the registry.
//
// Thread: everything here lives on the main thread. The messenger delivers each incoming message
// to its channel's handler on the main thread, one at a time; a MethodResult may be answered from
// any thread, and its sink is responsible for getting the bytes to the UI layer from there.
// Lifetime: a registrar holds the plugins and channels registered with it for as long as the
// registry (the view controller) lives.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/codec/StandardCodec.h"

namespace flutter {

// The not-implemented marker: a reply with no bytes (a null reply on the UI bridge).
struct NotImplemented {
  friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};

// What a handler answers: a success (possibly without a value), an error record, or the marker.
using MethodReply = std::variant<SuccessEnvelope, ErrorEnvelope, NotImplemented>;

// The reply callback of one method call: move-only, answered at most once. Answering a second time
// is a programming error: it is reported on standard error and dropped. Destroying a result that
// was never answered reports it and answers with the error "reply_dropped", so the UI layer is
// never left waiting.
class MethodResult {
 public:
  using Sink = platform::UniqueFunction<void(MethodReply)>;

  MethodResult() = default;
  explicit MethodResult(Sink sink) : sink_(std::move(sink)) {}
  MethodResult(MethodResult&&) noexcept = default;
  MethodResult& operator=(MethodResult&& other) noexcept;
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;
  ~MethodResult();

  void success(Value result = Value());
  void error(std::string code, std::optional<std::string> message = std::nullopt,
             Value details = Value());
  void notImplemented();
  void reply(MethodReply reply);

  // True once answered (or for a moved-from or default-constructed result).
  bool answered() const { return !sink_; }

 private:
  void dropUnanswered();
  Sink sink_;
};

// Raw channel traffic. `reply` receives the encoded envelope, or nullopt for "not implemented".
using BinaryReply = platform::UniqueFunction<void(std::optional<std::vector<uint8_t>>)>;
using BinaryMessageHandler =
    std::function<void(std::span<const uint8_t> message, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  // Installs (or with nullptr removes) the handler of `channel`.
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

// The messenger of the engine: a table of channel handlers. Main thread only.
class ChannelTable final : public BinaryMessenger {
 public:
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;
  // Hands `message` to the handler of `channel`; without one, answers "not implemented" at once.
  void deliver(const std::string& channel, std::span<const uint8_t> message, BinaryReply reply);
  bool hasHandler(const std::string& channel) const;

 private:
  std::map<std::string, BinaryMessageHandler, std::less<>> handlers_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, MethodResult result)>;

// A named channel with the standard method codec. A message that is not a valid method call is
// answered with the error "malformed_call" (message says why, details null) and never reaches the
// handler.
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger& messenger, std::string name);
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }
  void setMethodCallHandler(MethodCallHandler handler);

  // Encodes a reply the way the channel sends it back (nullopt for the not-implemented marker).
  static std::optional<std::vector<uint8_t>> encodeReply(const MethodReply& reply);

 private:
  BinaryMessenger& messenger_;
  std::string name_;
};

// A plugin that answers method calls on a channel it registered.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual void handleMethodCall(const MethodCall& call, MethodResult result) = 0;
};

class PluginRegistrar {
 public:
  PluginRegistrar(std::string key, BinaryMessenger& messenger)
      : key_(std::move(key)), messenger_(messenger) {}
  const std::string& key() const { return key_; }
  BinaryMessenger& messenger() { return messenger_; }
  // Routes the channel's calls to `delegate` and keeps both for the registrar's lifetime.
  void addMethodCallDelegate(std::shared_ptr<Plugin> delegate,
                             std::unique_ptr<MethodChannel> channel);
  const std::vector<std::shared_ptr<Plugin>>& plugins() const { return plugins_; }

 private:
  std::string key_;
  BinaryMessenger& messenger_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  std::vector<std::unique_ptr<MethodChannel>> channels_;
};

class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;
  // The registrar of the plugin with `key`, created on first request. Owned by the registry.
  virtual PluginRegistrar& registrarForPlugin(const std::string& key) = 0;
};

}  // namespace flutter
