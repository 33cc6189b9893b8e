/*
 * Defines the helper daemon's request protocol: a fixed table of operations, decoding of frames
 * into Requests, and one-line log descriptions. parseRequest decodes a frame, checks the [id,
 * selector, args] shape and looks the selector up in operations(). It then checks the argument
 * count, the id rule and that every argument is a string. Request.operation points into the
 * function-local static table, which is built on first use and lasts for the rest of the program.
 * describeRequest relies on parseRequest having matched the argument count to the argument names.
 */
#include "tools/helperd/Protocol.h"

#include <cstdio>

#include "platform/codec/StandardCodec.h"

namespace helperd {
namespace {

// Values longer than this many bytes are cut in log lines.
constexpr size_t kMaxLoggedValue = 256;

// Empty values are quoted so they show as "" rather than nothing. Space, quote and '=' force
// quotes because they would otherwise break the key=value reading of a log line.
bool needsQuotes(std::string_view value) {
  if (value.empty())
    return true;
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '=')
      return true;
  }
  return false;
}

// Backslash and quote are backslash-escaped, and control bytes and DEL become \xNN. Bytes of 0x80
// and above pass unchanged. A 300-byte value needing quotes logs its first 256 bytes, then "...",
// the closing quote and "(300 bytes)".
std::string loggable(std::string_view value) {
  const bool quoted = needsQuotes(value);
  std::string out;
  if (quoted)
    out.push_back('"');
  const std::string_view shown = value.substr(0, kMaxLoggedValue);
  for (char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  if (shown.size() < value.size())
    out += "...";
  if (quoted)
    out.push_back('"');
  if (shown.size() < value.size())
    out += "(" + std::to_string(value.size()) + " bytes)";
  return out;
}

}  // namespace

// Each entry lists a selector, its argument names in order and the completion it answers with.
// kNone marks a one-way operation whose id must be 0.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"exitHelper", {}, Completion::kNone},
      {"getVersionWithCompletion:", {}, Completion::kVersion},
      {"access:completion:", {"dylib"}, Completion::kAccess},
      {"tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
       {"dylib", "deviceApp", "deviceName", "deviceBrand", "deviceModel", "deviceOsVersion"},
       Completion::kEmpty},
      {"getTunnelVersion:completion:", {"dylib"}, Completion::kTunnelVersion},
      {"iosOn::completion:", {"dylib", "tlsMode"}, Completion::kEmpty},
      {"iosOff:completion:", {"dylib"}, Completion::kEmpty},
      {"setHive:ip:port:hive:ipv6Enable:completion:",
       {"dylib", "ip", "port", "hive", "ipv6Enable"},
       Completion::kEmpty},
      {"setToken:app:uid:token:device:version:completion:",
       {"dylib", "app", "uid", "token", "device", "version"},
       Completion::kEmpty},
      {"setForce:state:completion:", {"dylib", "state"}, Completion::kEmpty},
      {"setRule:rules:completion:", {"dylib", "rules"}, Completion::kEmpty},
  };
  return all;
}

platform::Expected<Request, std::string> parseRequest(std::span<const uint8_t> payload) {
  using platform::unexpected;
  auto decoded = flutter::StandardMessageCodec::decode(payload);
  if (!decoded) {
    return unexpected("undecodable frame (" + std::string(flutter::describe(decoded.error())) +
                      ")");
  }
  const auto* fields = decoded->getIf<flutter::ValueList>();
  if (fields == nullptr || fields->size() != 3) {
    return unexpected(std::string("a request is not a list of [id, selector, args]"));
  }
  const auto* id = (*fields)[0].getIf<int64_t>();
  const auto* selector = (*fields)[1].getIf<std::string>();
  const auto* args = (*fields)[2].getIf<flutter::ValueList>();
  if (id == nullptr)
    return unexpected(std::string("the request id is not an integer"));
  if (selector == nullptr)
    return unexpected(std::string("the selector is not a string"));
  if (args == nullptr)
    return unexpected(std::string("the arguments are not a list"));

  Request request;
  request.id = *id;
  // A linear scan where a later match would replace an earlier one. Each selector appears once in
  // the table, so at most one matches.
  for (const Operation& operation : operations()) {
    if (operation.selector == *selector)
      request.operation = &operation;
  }
  if (request.operation == nullptr) {
    return unexpected("unknown selector " + loggable(*selector));
  }
  // The argument count is checked before the id rule. A request with both faults therefore reports
  // the count.
  if (args->size() != request.operation->argumentNames.size()) {
    return unexpected(*selector + " takes " +
                      std::to_string(request.operation->argumentNames.size()) + " arguments, got " +
                      std::to_string(args->size()));
  }
  const bool oneWay = request.operation->completion == Completion::kNone;
  // One-way operations must carry id 0 and all others a positive id. For example, exitHelper with
  // id 3 is rejected, and so is getVersionWithCompletion: with id 0.
  if (oneWay ? request.id != 0 : request.id <= 0) {
    return unexpected(*selector + " with the id " + std::to_string(request.id) +
                      (oneWay ? " (must be 0)" : " (must be > 0)"));
  }
  // Every argument must be a string, including ones named port or ipv6Enable.
  for (const flutter::Value& arg : *args) {
    const auto* text = arg.getIf<std::string>();
    if (text == nullptr)
      return unexpected(*selector + " with an argument that is not a string");
    request.arguments.push_back(*text);
  }
  return request;
}

std::string describeRequest(const Request& request) {
  std::string line(request.operation->selector);
  // One-way operations log no id because theirs is always 0. Argument names pair with values by
  // index.
  if (request.operation->completion != Completion::kNone) {
    line += " id=" + std::to_string(request.id);
  }
  for (size_t i = 0; i < request.arguments.size(); ++i) {
    const std::string_view name = request.operation->argumentNames[i];
    line += " ";
    line += name;
    line += "=";
    // The token is a credential: it never reaches a log.
    const bool secret = name == "token" && request.operation->selector.starts_with("setToken:");
    line += secret ? std::string("<redacted>") : loggable(request.arguments[i]);
  }
  return line;
}

}  // namespace helperd
