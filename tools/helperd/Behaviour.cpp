/*
 * Turns "key=value" settings into a Behaviour and answers per-selector lookups. apply trims the
 * key and value and dispatches on the key. delay_ms.<selector> and ignore.<selector> fill
 * per-selector tables, and the other keys set single fields. withFile copies a base behaviour and
 * applies a file's lines in order, so later lines override earlier ones and bad lines are
 * collected instead of stopping. delayFor and ignores fall back to the "*" entry when a selector
 * has none of its own.
 */
#include "tools/helperd/Behaviour.h"

#include <charconv>

namespace helperd {
namespace {

constexpr int64_t kMaxDelayMs = 3'600'000;  // an hour: anything longer is a typo

// Only space, tab and CR are stripped, so files with CRLF line endings parse the same as LF files.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The match is exact and case-sensitive, so "True" or "on" is a bad value.
std::optional<bool> parseSwitch(std::string_view value) {
  if (value == "1" || value == "true" || value == "yes")
    return true;
  if (value == "0" || value == "false" || value == "no")
    return false;
  return std::nullopt;
}

// The exact text "null" becomes nullopt, meaning answered as null. Any other text, including the
// empty text, is kept as given.
std::optional<std::string> nullableText(std::string_view value) {
  if (value == "null")
    return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> Behaviour::apply(std::string_view setting) {
  const size_t equals = setting.find('=');
  if (equals == std::string_view::npos)
    return "not a key=value setting: " + std::string(setting);
  const std::string_view key = trim(setting.substr(0, equals));
  const std::string_view value = trim(setting.substr(equals + 1));
  auto badValue = [&] { return "bad value for " + std::string(key) + ": " + std::string(value); };
  auto switchInto = [&](bool& field) -> std::optional<std::string> {
    auto on = parseSwitch(value);
    if (!on)
      return badValue();
    field = *on;
    return std::nullopt;
  };

  // Because "delay_ms." is 9 characters, size > 9 demands a non-empty selector. The value must be
  // a whole decimal from 0 to kMaxDelayMs. 0 removes the entry, so delay_ms.*=0 drops the
  // wildcard; delay_ms.exitHelper=250 stores 250.
  if (key.starts_with("delay_ms.") && key.size() > 9) {
    int64_t ms = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (error != std::errc() || end != value.data() + value.size() || ms < 0 || ms > kMaxDelayMs) {
      return badValue();
    }
    const std::string selector(key.substr(9));
    if (ms == 0) {
      delayMs.erase(selector);
    } else {
      delayMs[selector] = ms;
    }
    return std::nullopt;
  }
  // Because "ignore." is 7 characters, size > 7 demands a non-empty selector. "no" removes only
  // that exact selector, so it cannot cancel a "*" entry for one operation.
  if (key.starts_with("ignore.") && key.size() > 7) {
    auto on = parseSwitch(value);
    if (!on)
      return badValue();
    const std::string selector(key.substr(7));
    if (*on) {
      ignored.insert(selector);
    } else {
      ignored.erase(selector);
    }
    return std::nullopt;
  }
  // An empty value or "0" clears the failure. Otherwise the value splits at the first colon: "c:n"
  // gives code c and name n, "c" alone gives no name, and either part may be null.
  if (key == "fail.access") {
    if (value.empty() || value == "0") {
      accessFailure.reset();
      return std::nullopt;
    }
    const size_t colon = value.find(':');
    AccessFailure failure;
    failure.code = nullableText(value.substr(0, colon));
    failure.name =
        colon == std::string_view::npos ? std::nullopt : nullableText(value.substr(colon + 1));
    accessFailure = failure;
    return std::nullopt;
  }
  // tunnel_version=null stores an inner nullopt (answered as null). This differs from never
  // setting the key, which leaves the outer nullopt.
  if (key == "tunnel_version") {
    tunnelVersion = nullableText(value);
    return std::nullopt;
  }
  if (key == "close_after_read")
    return switchInto(closeAfterRead);
  if (key == "crash_on_start")
    return switchInto(crashOnStart);
  if (key == "stall_reads")
    return switchInto(stallReads);
  return "unknown setting " + std::string(key);
}

// An exact selector entry wins over "*". With neither present the delay is 0.
int64_t Behaviour::delayFor(std::string_view selector) const {
  if (auto found = delayMs.find(selector); found != delayMs.end())
    return found->second;
  if (auto found = delayMs.find("*"); found != delayMs.end())
    return found->second;
  return 0;
}

// A "*" entry makes every selector ignored, whatever its own entry says.
bool Behaviour::ignores(std::string_view selector) const {
  return ignored.count(selector) != 0 || ignored.count("*") != 0;
}

Behaviour withFile(const Behaviour& base, std::string_view text,
                   std::vector<std::string>& problems) {
  Behaviour out = base;
  int lineNumber = 0;
  // Line numbers are 1-based and count blank and comment lines, so reported numbers match the
  // file. A last line without a newline is still applied.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;
    if (line.empty() || line.front() == '#')
      continue;
    if (auto problem = out.apply(line)) {
      problems.push_back("line " + std::to_string(lineNumber) + ": " + *problem);
    }
  }
  return out;
}

}  // namespace helperd
