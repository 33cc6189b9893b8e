// Internal to platform/bridge: reading one call frame from the UI layer, before the bridge hands
// the call to the main queue. Split out so the fuzz targets read calls exactly as the bridge does.
//
// parseCall: the payload must decode to the list [0, id, channel, message] (id an integer, channel
// a string, message a byte array); anything else is a protocol error that closes the connection,
// described by the error text. The message itself is not decoded here: a message that is not a
// method call is answered with "malformed_call" by the channel's side.
//
// Thread: pure function, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/Expected.h"

namespace platform::bridge {

struct ParsedCall {
  int64_t id;
  std::string channel;
  std::vector<uint8_t> message;
};

Expected<ParsedCall, std::string> parseCall(std::span<const uint8_t> payload);

}  // namespace platform::bridge
