// Hexadecimal text of bytes.
#pragma once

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

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes from an even number of hexadecimal digits of either case; nothing for any other text.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace base::text
