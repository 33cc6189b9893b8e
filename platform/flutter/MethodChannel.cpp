/*
 * Carries a method call from raw bytes to a plugin and its answer back. ChannelTable::deliver
 * finds the handler by channel name. The handler that MethodChannel installs decodes the bytes
 * into a MethodCall and wraps the binary reply in a MethodResult whose sink encodes the
 * MethodReply. PluginRegistrar's handler then forwards the call to its plugin through a weak_ptr.
 */
#include "platform/flutter/MethodChannel.h"

#include <cstdio>

namespace flutter {

MethodResult& MethodResult::operator=(MethodResult&& other) noexcept {
  // The overwritten result is answered before it takes the other's sink, so its pending call is
  // not left without a reply.
  if (this != &other) {
    dropUnanswered();
    sink_ = std::move(other.sink_);
  }
  return *this;
}

MethodResult::~MethodResult() {
  dropUnanswered();
}

void MethodResult::dropUnanswered() {
  // An empty sink means the result was answered, moved from or default-constructed.
  if (!sink_)
    return;
  std::fputs("MethodResult destroyed without an answer; answering reply_dropped\n", stderr);
  reply(ErrorEnvelope{"reply_dropped", "The handler finished without answering", Value()});
}

void MethodResult::reply(MethodReply answer) {
  if (!sink_) {
    std::fputs("MethodResult answered twice; the second answer is dropped\n", stderr);
    return;
  }
  Sink sink = std::move(sink_);
  // The sink is cleared explicitly before it is called, so answered() is true and a reply made
  // from inside the sink is dropped.
  sink_ = nullptr;
  sink(std::move(answer));
}

void MethodResult::success(Value result) {
  reply(SuccessEnvelope{std::move(result)});
}

void MethodResult::error(std::string code, std::optional<std::string> message, Value details) {
  reply(ErrorEnvelope{std::move(code), std::move(message), std::move(details)});
}

void MethodResult::notImplemented() {
  reply(NotImplemented{});
}

void ChannelTable::setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  // A null handler erases the entry, so hasHandler() becomes false.
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

bool ChannelTable::hasHandler(const std::string& channel) const {
  return handlers_.find(channel) != handlers_.end();
}

void ChannelTable::deliver(const std::string& channel, std::span<const uint8_t> message,
                           BinaryReply reply) {
  auto found = handlers_.find(channel);
  if (found == handlers_.end()) {
    // nullopt is the binary form of "not implemented".
    reply(std::nullopt);
    return;
  }
  // A copy keeps the handler alive even if it replaces itself while running.
  BinaryMessageHandler handler = found->second;
  handler(message, std::move(reply));
}

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
  // Clears the handler stored under this name, so its closure is not called once the channel is
  // gone.
  messenger_.setMessageHandler(name_, nullptr);
}

std::optional<std::vector<uint8_t>> MethodChannel::encodeReply(const MethodReply& reply) {
  if (const auto* success = std::get_if<SuccessEnvelope>(&reply)) {
    return StandardMethodCodec::encodeSuccessEnvelope(success->result);
  }
  if (const auto* error = std::get_if<ErrorEnvelope>(&reply)) {
    return StandardMethodCodec::encodeErrorEnvelope(error->code, error->message, error->details);
  }
  // The NotImplemented marker is the only case left.
  return std::nullopt;
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    messenger_.setMessageHandler(name_, nullptr);
    return;
  }
  messenger_.setMessageHandler(
      name_, [handler = std::move(handler)](std::span<const uint8_t> message, BinaryReply reply) {
        auto call = StandardMethodCodec::decodeMethodCall(message);
        if (!call) {
          const std::string why =
              "The message is not a method call: " + std::string(describe(call.error()));
          reply(StandardMethodCodec::encodeErrorEnvelope("malformed_call", why, Value()));
          return;
        }
        // The MethodResult owns the binary reply; answering encodes the MethodReply and sends the
        // bytes.
        handler(*call, MethodResult([reply = std::move(reply)](MethodReply answer) mutable {
          reply(encodeReply(answer));
        }));
      });
}

void PluginRegistrar::addMethodCallDelegate(std::shared_ptr<Plugin> delegate,
                                            std::unique_ptr<MethodChannel> channel) {
  // The channel's closure holds only a weak reference, and plugins_ holds the strong one. Once the
  // plugin is gone, calls are answered "not implemented".
  std::weak_ptr<Plugin> weak = delegate;
  channel->setMethodCallHandler([weak](const MethodCall& call, MethodResult result) {
    if (auto plugin = weak.lock()) {
      plugin->handleMethodCall(call, std::move(result));
    } else {
      result.notImplemented();
    }
  });
  plugins_.push_back(std::move(delegate));
  channels_.push_back(std::move(channel));
}

}  // namespace flutter
