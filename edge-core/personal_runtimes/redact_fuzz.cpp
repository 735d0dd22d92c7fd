// Redaction never grows past its cap, keeps valid UTF-8 valid, and is stable: cleaning a cleaned text that
// was not cut changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text/utf8.hpp"
#include "edge-core/personal_runtimes/redact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace redact = edge::personal_runtimes::redact;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = redact::redact(in);
  if (out.size() > redact::kOutputLimit + redact::kTruncationMarker.size()) std::abort();
  if (base::text::is_valid_utf8(in) && !base::text::is_valid_utf8(out)) std::abort();
  if (out.size() <= redact::kOutputLimit && redact::redact(out) != out) std::abort();
  return 0;
}
