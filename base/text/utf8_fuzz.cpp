// Lossy decoding always gives valid UTF-8 that agrees with the validators and counters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text/utf8.hpp"
#include "base/text/whitespace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace base::text;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = decode_lossy(in);
  if (!is_valid_utf8(out)) std::abort();
  // Decoding must change the input exactly when it is invalid; a U+FFFD already present is valid
  // and stays.
  if (is_valid_utf8(in) != (out == in)) std::abort();
  // Holds because each invalid subpart counts as one and becomes one U+FFFD.
  if (count_scalars(in) != count_scalars(out)) std::abort();
  if (count_utf16_units(out) * 2 != encode_utf16le(out).size()) std::abort();
  if (const auto cut = valid_utf8_until_cut(in); cut && !is_valid_utf8(in.substr(0, *cut))) std::abort();
  // Cutting valid text at half its characters must not split one.
  const std::string_view half = take_scalars(out, count_scalars(out) / 2);
  if (!is_valid_utf8(half)) std::abort();
  if (!is_valid_utf8(trim(out))) std::abort();
  return 0;
}
