// How the stand-in helper daemon behaves beyond answering: delays, silences, failures and faults
// chosen for tests and demonstrations.
//
// A behaviour is built from "key=value" settings: the daemon's --set arguments first, then the
// lines of its behaviour file (blank lines and lines starting with '#' are skipped). Keys are
// listed at the top of main.cpp.
//
// Thread: plain values, used by the daemon's single thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace helperd {

struct AccessFailure {
  std::optional<std::string> code;  // nullopt: answered as null
  std::optional<std::string> name;
};

struct Behaviour {
  std::map<std::string, int64_t, std::less<>> delayMs;  // by selector, "*" for every operation
  std::set<std::string, std::less<>> ignored;           // by selector, "*" for every operation
  std::optional<AccessFailure> accessFailure;
  // nullopt: the daemon's default text; a nullopt inside: answered as null.
  std::optional<std::optional<std::string>> tunnelVersion;
  bool closeAfterRead = false;
  bool crashOnStart = false;
  bool stallReads = false;

  // Applies one "key=value" setting. Returns an error text for an unknown key or a bad value,
  // leaving the behaviour unchanged.
  std::optional<std::string> apply(std::string_view setting);

  int64_t delayFor(std::string_view selector) const;
  bool ignores(std::string_view selector) const;
};

// `base` with the settings of `text` (a behaviour file's content) applied in order. Problems go
// to `problems`, one text per bad line; good lines still apply.
Behaviour withFile(const Behaviour& base, std::string_view text,
                   std::vector<std::string>& problems);

}  // namespace helperd
