// The helper daemon's side of the helper protocol: which operations exist, what a valid request
// looks like, and how a request is written to the log.
//
// A request is one frame holding the list [id, selector, args]: `id` an integer, > 0 for an
// operation with a completion and 0 for exitHelper; `selector` one of the operations below; `args`
// a list of exactly the operation's number of strings. A reply is [id, values].
//
// Thread: stateless functions, used by the daemon's single thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Expected.h"

namespace helperd {

enum class Completion {
  kNone,           // exitHelper: no reply at all
  kEmpty,          // []
  kVersion,        // [version, build]
  kAccess,         // [granted, code, name]
  kTunnelVersion,  // [text or null]
};

struct Operation {
  std::string_view selector;
  std::vector<std::string_view> argumentNames;  // for the log; the count is checked on requests
  Completion completion;
};

// Every operation of the protocol.
const std::vector<Operation>& operations();

struct Request {
  int64_t id = 0;
  const Operation* operation = nullptr;
  std::vector<std::string> arguments;
};

// Decodes and validates one frame's payload; the error says what was wrong, for the log.
platform::Expected<Request, std::string> parseRequest(std::span<const uint8_t> payload);

// The request as one log line (without the "helperd[pid] " prefix): the selector, the id and the
// named arguments, with the token of setToken replaced by "<redacted>" and control characters
// escaped so that a value cannot start a line of its own.
std::string describeRequest(const Request& request);

}  // namespace helperd
