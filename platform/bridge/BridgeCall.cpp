/*
 * Turns one payload from the UI layer into a ParsedCall: the standard message codec decodes it,
 * then the result must be a four-element list of kind 0, an integer id, a string channel and a
 * byte-array message; any other shape becomes an error text.
 */
#include "platform/bridge/BridgeCall.h"

#include "platform/codec/StandardCodec.h"

namespace platform::bridge {

Expected<ParsedCall, std::string> parseCall(std::span<const uint8_t> payload) {
  auto decoded = flutter::StandardMessageCodec::decode(payload);
  if (!decoded) {
    return unexpected("undecodable frame (" + std::string(flutter::describe(decoded.error())) +
                      ")");
  }
  flutter::ValueList* list = decoded->getIf<flutter::ValueList>();
  if (list == nullptr || list->size() != 4) {
    return unexpected(std::string("a frame that is not the list [0, id, channel, message]"));
  }
  const int64_t* kind = (*list)[0].getIf<int64_t>();
  const int64_t* id = (*list)[1].getIf<int64_t>();
  std::string* channel = (*list)[2].getIf<std::string>();
  std::vector<uint8_t>* message = (*list)[3].getIf<std::vector<uint8_t>>();
  // Only kind 0 passes, so a reply-shaped frame such as [1, id, reply] is refused.
  if (kind == nullptr || *kind != 0 || id == nullptr || channel == nullptr || message == nullptr) {
    return unexpected(std::string("a frame that is not the list [0, id, channel, message]"));
  }
  // Moving out of the list is fine because `decoded` is local and dropped on return.
  return ParsedCall{*id, std::move(*channel), std::move(*message)};
}

}  // namespace platform::bridge
