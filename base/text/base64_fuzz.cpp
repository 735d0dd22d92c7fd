// Strict decoders accept exactly one text per byte string: the one the encoders write.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace base::text;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = base64_decode(in); bytes && base64_encode(*bytes) != in) std::abort();
  if (const auto bytes = base64url_decode(in); bytes && base64url_encode(*bytes) != in) std::abort();
  if (base64_decode(base64_encode(in)) != in || base64url_decode(base64url_encode(in)) != in) std::abort();
  return 0;
}
