// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe alphabet without padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base::text {

// Standard alphabet (A-Z a-z 0-9 + /) with "=" padding, section 4.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict: only the canonical padded form is accepted (length a multiple of 4, padding only at the end, no
// white space, no other character, unused bits of the last character zero). Gives the bytes.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _) without padding, section 5.
std::string base64url_encode(std::string_view bytes);
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Strict: padding, characters outside the URL-safe alphabet, an impossible length (4n+1) and non-zero unused
// bits in the last character are all refused. Gives the bytes.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace base::text
