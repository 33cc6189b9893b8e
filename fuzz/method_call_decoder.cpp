// Fuzzes the method-call reader: any input either fails with an error or decodes to a call whose
// encoding decodes again and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/codec/StandardCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using flutter::StandardMethodCodec;
  auto decoded = StandardMethodCodec::decodeMethodCall({data, size});
  if (!decoded)
    return 0;
  const auto encoded = StandardMethodCodec::encodeMethodCall(*decoded);
  auto again = StandardMethodCodec::decodeMethodCall(encoded);
  if (!again || StandardMethodCodec::encodeMethodCall(*again) != encoded)
    std::abort();
  return 0;
}
