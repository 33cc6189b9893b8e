/*
 * Copies each usable entry into a vector in the sender's order. Lookups scan that vector linearly,
 * so their cost grows with the number of entries.
 */
#include "channel/ArgumentMap.h"

ArgumentMap ArgumentMap::from(const flutter::Value& arguments) {
  ArgumentMap map;
  const auto* entries = arguments.getIf<flutter::ValueMap>();
  if (entries == nullptr)
    return map;
  map.entries_.reserve(entries->size());
  for (const auto& [key, value] : *entries) {
    const auto* name = key.getIf<std::string>();
    if (name == nullptr)
      return ArgumentMap();
    if (value.isNull()) {
      map.entries_.emplace_back(*name, std::nullopt);
    } else if (const auto* text = value.getIf<std::string>()) {
      map.entries_.emplace_back(*name, *text);
    } else {
      return ArgumentMap();
    }
  }
  return map;
}

std::optional<std::string> ArgumentMap::text(std::string_view key) const {
  // Scanning from the back makes the last entry win: for entries a:"x" then a:null, text("a")
  // returns absent, not "x".
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (entry->first == key)
      return entry->second;
  }
  return std::nullopt;
}
