// Fuzzes the message codec's reader: any input either fails with an error or decodes to a value
// whose encoding decodes again and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/codec/StandardCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using flutter::StandardMessageCodec;
  auto decoded = StandardMessageCodec::decode({data, size});
  if (!decoded)
    return 0;
  const auto encoded = StandardMessageCodec::encode(*decoded);
  auto again = StandardMessageCodec::decode(encoded);
  // Bytes rather than values are compared, so NaN payloads compare equal to themselves.
  if (!again || StandardMessageCodec::encode(*again) != encoded)
    std::abort();
  return 0;
}
