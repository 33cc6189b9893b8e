// Fuzzes the reply-envelope reader: any input either fails with an error or decodes to an
// envelope whose encoding decodes again and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "platform/codec/StandardCodec.h"

namespace {

std::vector<uint8_t> encode(const flutter::Envelope& envelope) {
  using flutter::StandardMethodCodec;
  if (auto* success = std::get_if<flutter::SuccessEnvelope>(&envelope))
    return StandardMethodCodec::encodeSuccessEnvelope(success->result);
  const auto& error = std::get<flutter::ErrorEnvelope>(envelope);
  return StandardMethodCodec::encodeErrorEnvelope(error.code, error.message, error.details);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using flutter::StandardMethodCodec;
  auto decoded = StandardMethodCodec::decodeEnvelope({data, size});
  if (!decoded)
    return 0;
  const auto encoded = encode(*decoded);
  auto again = StandardMethodCodec::decodeEnvelope(encoded);
  if (!again || encode(*again) != encoded)
    std::abort();
  return 0;
}
