// Fuzzes the control channel's argument reading: a method call from the reader, then
// ArgumentMap::from over its arguments. The map must be usable exactly when the arguments are a
// map of texts to texts or null, and then answer each key with its last entry; otherwise it is
// empty and answers nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "channel/ArgumentMap.h"
#include "platform/codec/StandardCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto call = flutter::StandardMethodCodec::decodeMethodCall({data, size});
  if (!call)
    return 0;
  const ArgumentMap map = ArgumentMap::from(call->arguments);

  const auto* entries = call->arguments.getIf<flutter::ValueMap>();
  bool usable = entries != nullptr;
  std::map<std::string, std::optional<std::string>> last;
  for (size_t i = 0; usable && i < entries->size(); ++i) {
    const auto& [key, value] = (*entries)[i];
    const auto* name = key.getIf<std::string>();
    const auto* text = value.getIf<std::string>();
    usable = name != nullptr && (text != nullptr || value.isNull());
    if (usable)
      last[*name] = text ? std::optional<std::string>(*text) : std::nullopt;
  }
  if (!usable) {
    if (!map.empty())
      std::abort();
    last.clear();
  } else if (map.empty() != entries->empty()) {
    std::abort();
  }
  for (const auto& [key, value] : last) {
    if (map.text(key) != value)
      std::abort();
  }
  // A key the sender never used reads as absent.
  if (map.text(std::string("\xff-unused-key")) && !last.count("\xff-unused-key"))
    std::abort();
  return 0;
}
