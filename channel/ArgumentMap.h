// ArgumentMap: the arguments of a control-channel call, usable only as a map whose keys are all
// texts and whose values are all texts or null. Anything else (no arguments, a list, a text, a
// number, or a map with one unusable entry) is the empty map: one bad entry makes the whole map
// unusable. A key with null reads as absent; an empty text is a text. When the sender repeats a
// key, the last entry wins.
//
// Thread: a plain value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/codec/Value.h"

class ArgumentMap {
 public:
  static ArgumentMap from(const flutter::Value& arguments);

  // The text under `key`, or absent when the key is missing or null.
  std::optional<std::string> text(std::string_view key) const;
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> entries_;
};
