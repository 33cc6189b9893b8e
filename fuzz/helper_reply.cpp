// Fuzzes the application's reading of the helper's replies: the frame reader over a chunked
// stream, each payload through the connection's reply reader ([id, values]), and the values
// against the reply shape of every selector of the helper protocol. A shaped reply must have the
// selector's count and kinds; a read reply must encode back to one that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/FrameStream.h"
#include "helper/FRWHelperProtocol.h"
#include "platform/codec/StandardCodec.h"
#include "platform/xpc/XPCReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using flutter::Value;
  static const XPCProtocol& protocol = frwHelperProtocolDescription();
  for (const auto& payload : fuzzing::checkedFrames(data, size)) {
    auto reply = platform::xpc::decodeReplyFrame(payload);
    if (!reply)
      continue;
    const auto encoded = flutter::StandardMessageCodec::encode(
        Value(flutter::ValueList{Value(reply->id), Value(reply->values)}));
    // Bytes rather than values are compared, so NaN payloads compare equal to themselves.
    auto again = platform::xpc::decodeReplyFrame(encoded);
    if (!again || again->id != reply->id ||
        flutter::StandardMessageCodec::encode(Value(again->values)) !=
            flutter::StandardMessageCodec::encode(Value(reply->values))) {
      std::abort();
    }
    for (const XPCSelector& selector : protocol.selectors) {
      if (!selector.hasReply)
        continue;
      const auto shaped = platform::xpc::shapeReplyValues(selector, reply->values);
      if (!shaped)
        continue;
      if (shaped->size() != selector.reply.size())
        std::abort();
      for (size_t i = 0; i < shaped->size(); ++i) {
        const bool isBool = std::holds_alternative<bool>((*shaped)[i]);
        if (isBool != (selector.reply[i] == XPCValueKind::kBool))
          std::abort();
      }
    }
  }
  return 0;
}
