// Hexadecimal text of bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

// Two lowercase hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
// The same written at `out`, which has room for twice as many bytes; returns the end.
char* hex_lower_to(std::span<const std::uint8_t> bytes, char* out);

namespace detail {
// Indexed by byte: a lookup does not mispredict on random digits as a chain of range tests does.
inline constexpr std::array<std::int8_t, 256> kHexDigitValues = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();
}  // namespace detail

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) { return detail::kHexDigitValues[static_cast<unsigned char>(c)]; }

// Bytes from an even number of hexadecimal digits of either case; nothing for any other text.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace base::text
