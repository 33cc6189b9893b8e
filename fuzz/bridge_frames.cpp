// Fuzzes the UI bridge's reading of its socket: the frame reader over a chunked stream, then each
// payload through the bridge's call parser, then the call's message through the method-call
// reader, as the channel reads it. A parsed call must encode back to a payload that parses to the
// same call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/FrameStream.h"
#include "platform/bridge/BridgeCall.h"
#include "platform/codec/StandardCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using flutter::Value;
  for (const auto& payload : fuzzing::checkedFrames(data, size)) {
    auto call = platform::bridge::parseCall(payload);
    if (!call)
      continue;
    const auto encoded = flutter::StandardMessageCodec::encode(Value(flutter::ValueList{
        Value(int64_t{0}), Value(call->id), Value(call->channel), Value(call->message)}));
    auto again = platform::bridge::parseCall(encoded);
    if (!again || again->id != call->id || again->channel != call->channel ||
        again->message != call->message) {
      std::abort();
    }
    // The channel's side reads the message; its round trip is fuzz_method_call_decoder's.
    auto method = flutter::StandardMethodCodec::decodeMethodCall(call->message);
    if (method && method->method.size() > call->message.size())
      std::abort();
  }
  return 0;
}
