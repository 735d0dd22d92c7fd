/*
 * Quotes text in two independent ways. The diagnostic form walks the text by code point: ASCII is
 * handled directly, longer sequences are decoded and looked up in a table of ranges, and bytes
 * that do not decode pass through. The shell form works on single bytes and needs no decoding.
 */
#include "base/text/quote.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace base::text {

namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

constexpr Range kEscaped[] = {
#include "base/text/debug_escapes.inc"
};

// The search finds the first range that starts above cp, so only the range before it can hold cp.
// This needs the table sorted and without overlaps; both ends of a range are inclusive.
bool escaped(std::uint32_t cp) {
  auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                             [](std::uint32_t c, const Range& r) { return c < r.first; });
  return it != std::begin(kEscaped) && cp <= std::prev(it)->last;
}

// Length and code point of the well-formed UTF-8 sequence at the start of s; 0 when there is none.
unsigned decode(std::string_view s, std::uint32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  unsigned n;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they are refused here, as are ASCII
  // and stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (unsigned i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 has the right shape but
  // gives 0, below 0x800.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const unsigned n = decode(text.substr(i), cp);
    if (n == 0) {
      // Not UTF-8: the byte is kept as it is.
      out.push_back(static_cast<char>(c));
      // Only one byte is skipped, so a good sequence right after a bad byte is still decoded.
      ++i;
      continue;
    }
    if (escaped(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string shell_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace base::text
