#include "base/text/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/crypto/digest.hpp"
#include "base/crypto/random.hpp"
#include "base/text/hex.hpp"
#include "base/text/utf8.hpp"

namespace base::text {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

void set_version_and_variant(Uuid& u, int version) {
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | (version << 4));
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
}

// The character at byte `at` of `text` (a whole UTF-8 character, so the message stays readable) and its
// 1-based position counted in characters.
std::string invalid_character(std::string_view text, std::size_t at, std::string_view expected) {
  const std::size_t position = count_scalars(text.substr(0, at)) + 1;
  const std::string ch = decode_lossy(take_scalars(text.substr(at), 1));
  return fmt::format("invalid character: expected {}, found `{}` at position {}", expected, ch, position);
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  crypto::fill_random(u.bytes);
  set_version_and_variant(u, 4);
  return u;
}

Uuid Uuid::new_v5(const Uuid& ns, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(ns.bytes.data()), ns.bytes.size());
  input.append(name);
  const auto digest = crypto::sha1(input);
  Uuid u;
  std::copy_n(digest.begin(), u.bytes.size(), u.bytes.begin());
  set_version_and_variant(u, 5);
  return u;
}

namespace {

// The hyphenated form in either case, the one every record writes: read straight into the bytes. Nothing for
// any other text, which the general reader below then reads or describes.
std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  Uuid u;
  std::size_t at = 0;
  for (auto& byte : u.bytes) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    const int hi = hex_digit_value(text[at]);
    const int lo = hex_digit_value(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    byte = static_cast<std::uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return u;
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  if (auto u = parse_hyphenated(text)) return *u;
  // `body` is the part that holds the digits; `offset` is where it starts in `text`, for positions in messages.
  std::string_view body = text;
  std::size_t offset = 0;
  if (body.starts_with(kUrnPrefix)) {
    body.remove_prefix(kUrnPrefix.size());
    offset = kUrnPrefix.size();
  } else if (body.starts_with('{')) {
    if (!body.ends_with('}') || body.size() < 2) {
      if (body.size() == 38) return std::unexpected(invalid_character(text, 37, "`}` closing the brace"));
      return std::unexpected(fmt::format(
          "invalid length: expected 32, 36, 38 or 45 characters, found {}", count_scalars(text)));
    }
    body = body.substr(1, body.size() - 2);
    offset = 1;
  }

  const bool hyphenated = body.find('-') != std::string_view::npos;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (hex_digit_value(c) >= 0 || (c == '-' && hyphenated)) continue;
    return std::unexpected(invalid_character(
        text, offset + i, hyphenated ? "a hexadecimal digit or `-`" : "a hexadecimal digit"));
  }

  std::string digits;
  if (hyphenated) {
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    while (true) {
      const std::size_t dash = body.find('-', start);
      groups.push_back(body.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (groups.size() != 5) {
      return std::unexpected(fmt::format("invalid group count: expected 5, found {}", groups.size()));
    }
    for (std::size_t g = 0; g < 5; ++g) {
      if (groups[g].size() != kGroupLengths[g]) {
        return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}", g + 1,
                                           kGroupLengths[g], groups[g].size()));
      }
      digits.append(groups[g]);
    }
    // A braced or prefixed form must wrap the hyphenated form exactly; the groups above already ensure that.
  } else {
    if (body.size() != 32 || offset != 0) {
      return std::unexpected(fmt::format(
          "invalid length: expected 32, 36, 38 or 45 characters, found {}", count_scalars(text)));
    }
    digits.assign(body);
  }

  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    u.bytes[i] = static_cast<std::uint8_t>(hex_digit_value(digits[2 * i]) << 4 | hex_digit_value(digits[2 * i + 1]));
  }
  return u;
}

std::string Uuid::to_simple() const { return hex_lower(bytes); }

bool Uuid::is_canonical(std::string_view text) {
  if (text.size() != 36) return false;
#if defined(__SSE2__)
  // Sixteen bytes a look, three looks (the last overlaps the second): which bytes are digits and which are
  // hyphens, against where the form has them. A byte of 0x80 and above is negative and neither.
  auto kinds = [&text](std::size_t at, unsigned hyphens) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    auto between = [&v](char lo, char hi) {
      return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                           _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    const auto digit = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(between('0', '9'), between('a', 'f'))));
    const auto hyphen = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
    return digit == (0xFFFFu & ~hyphens) && hyphen == hyphens;
  };
  // Hyphens at 8, 13, 18 and 23: bits 8 and 13 of the first look, 2 and 7 of the second, 3 of the third.
  return kinds(0, 1u << 8 | 1u << 13) && kinds(16, 1u << 2 | 1u << 7) && kinds(20, 1u << 3);
#else
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = i == 8 || i == 13 || i == 18 || i == 23 ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
#endif
}

std::string Uuid::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

void Uuid::append_to(std::string& out) const {
  static constexpr char digits[] = "0123456789abcdef";
  char text[36];
  std::size_t at = 0;
  for (const std::uint8_t byte : bytes) {
    if (at == 8 || at == 13 || at == 18 || at == 23) text[at++] = '-';
    text[at++] = digits[byte >> 4];
    text[at++] = digits[byte & 0xf];
  }
  out.append(text, sizeof text);
}

bool Uuid::is_nil() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace base::text
