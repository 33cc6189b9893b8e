// Internal to platform/xpc: reading one reply frame of the helper protocol, as the delivery thread
// does before it looks up the pending message. Split out so the fuzz targets read replies exactly
// as the connection does.
//
// decodeReplyFrame: the payload must decode to the list [id, values], id an integer and values a
// list; anything else is a protocol error (the connection is dropped), described by the error text.
// shapeReplyValues: the values converted for the selector's completion, or nullopt when their
// count or kinds do not match the selector's reply (such a reply is dropped, the connection kept).
//
// Thread: pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/Expected.h"
#include "platform/codec/Value.h"
#include "platform/xpc/NSXPCConnection.h"

namespace platform::xpc {

struct XPCReplyFrame {
  int64_t id = 0;
  flutter::ValueList values;
};

Expected<XPCReplyFrame, std::string> decodeReplyFrame(std::span<const uint8_t> payload);

std::optional<std::vector<XPCReplyValue>> shapeReplyValues(const XPCSelector& selector,
                                                           const flutter::ValueList& values);

}  // namespace platform::xpc
