/*
 * Writes bytes as lowercase hexadecimal and reads hexadecimal back. Both string-returning encoders
 * end in the pointer writer, which takes blocks of sixteen bytes where SSE2 is compiled in and
 * looks the rest up in a digit table, so the text does not depend on the build. Decoding takes two
 * characters per byte and gives nothing at the first that is not a digit.
 */
#include "base/text/hex.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::text {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

char* hex_lower_to(std::span<const std::uint8_t> bytes, char* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step: their nibbles interleaved high first, each made a digit by adding '0', and 'a' - '0'
  // - 10 more where it is above nine. A digest is two steps.
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  auto digits = [](__m128i n) {
    // Nibble 10 becomes 10 + 48 + 39 = 97, 'a'; nibble 9 fails the comparison and becomes 57, '9'.
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letters);
  };
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    // SSE2 has no shift of single bytes: the 16-bit shift lets in bits of the neighbouring byte,
    // which the mask removes.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble);
    const __m128i lo = _mm_and_si128(v, low_nibble);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits(_mm_unpacklo_epi8(hi, lo)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), digits(_mm_unpackhi_epi8(hi, lo)));
    out += 32;
  }
#endif
  for (const std::uint8_t b : bytes.subspan(i)) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0x0F];
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  hex_lower_to(bytes, out.data());
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace base::text
