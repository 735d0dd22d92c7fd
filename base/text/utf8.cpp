/*
 * Decodes, validates, counts and cuts UTF-8, and converts it to UTF-16. Everything that reads
 * UTF-8 here rests on next_utf8, which judges one character and reports how many bytes to move on,
 * so the functions agree on where an invalid subpart ends. Validation and lossy decoding first
 * pass over ASCII runs with skip_ascii, while counting and UTF-16 conversion go through
 * for_each_scalar. The step length is at least 1, which is what makes these loops end.
 */
#include "base/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace base::text {

namespace detail {

Utf8Step next_utf8(std::string_view bytes) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) {
    return {b0, 1, true, false};
  }
  std::size_t need = 0;
  char32_t cp = 0;
  // The allowed range of the second byte depends on the lead byte (Unicode Table 3-7); later bytes are 80..BF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The narrowed ranges shut out overlong forms after E0 and F0, surrogates after ED and values
    // above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) {
      return {0xFFFD, i, false, true};
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < lo || b > hi) {
      // The offending byte is not consumed, as it may start a character: E2 82 7A gives one U+FFFD
      // and then 'z'.
      return {0xFFFD, i, false, false};
    }
    lo = 0x80;
    hi = 0xBF;
    // Each later byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true, false};
}

}  // namespace detail

namespace {

// Skips a run of ASCII bytes eight at a time; most text the program handles is ASCII.
std::size_t skip_ascii(std::string_view bytes, std::size_t i) {
  while (i + 8 <= bytes.size()) {
    std::uint64_t word;
    // memcpy allows any alignment; the mask tests the top bit of all eight bytes, so byte order
    // does not matter.
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (true) {
    i = skip_ascii(bytes, i);
    if (i >= bytes.size()) return i;
    const auto step = detail::next_utf8(bytes.substr(i));
    if (!step.ok) return i;
    i += step.len;
  }
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::optional<std::size_t> valid_utf8_until_cut(std::string_view bytes) {
  const std::size_t valid = valid_utf8_prefix(bytes);
  if (valid == bytes.size()) return valid;
  // Decodes the failing sequence again to learn why it failed: "ab" E2 82 is cut and gives 2, but
  // with an 'x' after it gives nothing.
  const auto step = detail::next_utf8(bytes.substr(valid));
  if (step.cut && valid + step.len == bytes.size()) return valid;
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replacement comes before the length is chosen, so a replaced value takes the three-byte
  // branch.
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  if (cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t run_end = skip_ascii(bytes, i);
    out.append(bytes.substr(i, run_end - i));
    i = run_end;
    if (i >= bytes.size()) break;
    const auto step = detail::next_utf8(bytes.substr(i));
    if (step.ok) {
      out.append(bytes.substr(i, step.len));
    } else {
      out.append(kReplacementChar);
    }
    i += step.len;
  }
  return out;
}

std::size_t count_scalars(std::string_view utf8) {
  std::size_t n = 0;
  for_each_scalar(utf8, [&](char32_t) { ++n; });
  return n;
}

// The result is a view into the caller's bytes and keeps invalid subparts as they are, each
// counted as one.
std::string_view take_scalars(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < n && i < utf8.size(); ++taken) {
    i += detail::next_utf8(utf8.substr(i)).len;
  }
  return utf8.substr(0, i);
}

std::size_t count_utf16_units(std::string_view utf8) {
  std::size_t n = 0;
  for_each_scalar(utf8, [&](char32_t cp) { n += cp > 0xFFFF ? 2 : 1; });
  return n;
}

std::string encode_utf16le(std::string_view utf8) {
  std::string out;
  // Enough for any input, since no byte needs more than two bytes of output.
  out.reserve(utf8.size() * 2);
  const auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for_each_scalar(utf8, [&](char32_t cp) {
    if (cp > 0xFFFF) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00, stored as 3D D8
      // 00 DE.
      const std::uint32_t v = cp - 0x10000;
      unit(0xD800 | (v >> 10));
      unit(0xDC00 | (v & 0x3FF));
    } else {
      unit(cp);
    }
  });
  return out;
}

std::string truncate_text(std::string_view text, std::size_t max_chars, std::string_view marker) {
  auto kept = base::text::take_scalars(text, max_chars);
  // The marker comes on top of max_chars: "abcd" cut to 3 with "~" gives four characters.
  if (kept.size() == text.size()) return std::string(text);
  std::string out(kept);
  out += marker;
  return out;
}

}  // namespace base::text
