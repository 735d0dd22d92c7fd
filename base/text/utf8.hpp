// UTF-8 validation, lossy decoding, counting and cutting by Unicode scalar values, and UTF-16 conversion.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

// The replacement character U+FFFD as UTF-8.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Byte length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

// For reads that stopped at a byte limit: when `bytes` is well-formed except that its last multi-byte character
// is cut short, gives the length of the part before that character (the whole length when nothing is cut).
// Gives nothing when an invalid sequence occurs anywhere else.
std::optional<std::size_t> valid_utf8_until_cut(std::string_view bytes);

// Decodes `bytes`, replacing each maximal invalid subpart with one U+FFFD (the W3C/Unicode practice).
std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value. A surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// Number of Unicode scalar values in UTF-8 text. Each maximal invalid subpart counts as one, as decode_lossy
// would turn it into one U+FFFD.
std::size_t count_scalars(std::string_view utf8);

// The longest prefix of `utf8` that holds at most `n` Unicode scalar values; never splits a character.
std::string_view take_scalars(std::string_view utf8, std::size_t n);

// The first `max_chars` characters (Unicode scalar values) of `text` followed by `marker`, or the text itself
// when it is no longer. Never splits a character.
std::string truncate_text(std::string_view text, std::size_t max_chars, std::string_view marker);

// Number of UTF-16 code units that the text needs (2 for every character above U+FFFF); invalid subparts count
// as the one unit of their U+FFFD.
std::size_t count_utf16_units(std::string_view utf8);

// The text as UTF-16 little-endian bytes, without a byte order mark or a terminator; invalid subparts become
// U+FFFD.
std::string encode_utf16le(std::string_view utf8);

// Calls `f(char32_t cp)` for each scalar value of `utf8` in order, invalid subparts as U+FFFD.
template <typename F>
void for_each_scalar(std::string_view utf8, F&& f);

namespace detail {
struct Utf8Step {
  char32_t cp;        // the scalar value, U+FFFD when !ok
  std::size_t len;    // bytes consumed: the character, or the maximal invalid subpart
  bool ok;
  bool cut;           // invalid only because the input ended inside the character
};
// Decodes the character at the start of `bytes`, which must not be empty.
Utf8Step next_utf8(std::string_view bytes);
}  // namespace detail

template <typename F>
void for_each_scalar(std::string_view utf8, F&& f) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto step = detail::next_utf8(utf8.substr(i));
    f(step.cp);
    i += step.len;
  }
}

}  // namespace base::text
