/*
 * Turns a reply payload into an id and a value list with the standard message codec, then checks
 * those values against the reply kinds a selector declares. decodeReplyFrame checks only the outer
 * shape; shapeReplyValues checks count and kinds. The two are called one after the other, with a
 * pending-message lookup by id in between.
 */
#include "platform/xpc/XPCReply.h"

#include "platform/codec/StandardCodec.h"

namespace platform::xpc {

Expected<XPCReplyFrame, std::string> decodeReplyFrame(std::span<const uint8_t> payload) {
  auto decoded = flutter::StandardMessageCodec::decode(payload);
  if (!decoded) {
    return unexpected("undecodable reply (" + std::string(flutter::describe(decoded.error())) +
                      ")");
  }
  flutter::ValueList* reply = decoded->getIf<flutter::ValueList>();
  // The id is read only from a list of exactly two elements whose first is an integer, so [7,
  // [true]] gives id 7, while [7] or a map leaves id null and the reply is rejected.
  const int64_t* id = reply && reply->size() == 2 ? (*reply)[0].getIf<int64_t>() : nullptr;
  flutter::ValueList* values = id ? (*reply)[1].getIf<flutter::ValueList>() : nullptr;
  if (values == nullptr)
    return unexpected(std::string("a reply is not [id, values]"));
  // The inner list is moved out of the decoded value, which is discarded on return.
  return XPCReplyFrame{*id, std::move(*values)};
}

std::optional<std::vector<XPCReplyValue>> shapeReplyValues(const XPCSelector& selector,
                                                           const flutter::ValueList& values) {
  if (values.size() != selector.reply.size())
    return std::nullopt;
  std::vector<XPCReplyValue> delivered;
  delivered.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const flutter::Value& value = values[i];
    // Every kind other than kBool accepts a string or null. For reply kinds {kBool, kString},
    // [true, null] becomes {true, empty optional}, while [1, "x"] fails at the first value.
    if (selector.reply[i] == XPCValueKind::kBool) {
      const bool* flag = value.getIf<bool>();
      if (flag == nullptr)
        return std::nullopt;
      delivered.emplace_back(*flag);
    } else if (const std::string* text = value.getIf<std::string>()) {
      delivered.emplace_back(std::optional<std::string>(*text));
    } else if (value.isNull()) {
      delivered.emplace_back(std::optional<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return delivered;
}

}  // namespace platform::xpc
