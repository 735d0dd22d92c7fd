#include "base/json/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/input.hpp"
#include "base/json/utf8.hpp"
#include "base/text/hex.hpp"

namespace base::json {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the four hexadecimal digits at p, negative when any of them is not one. The four are looked up
// at once and tested together: the digits of escapes seldom fail.
inline std::int32_t hex4_value(const char* p) {
  return base::text::hex_digit_value(p[0]) * 4096 | base::text::hex_digit_value(p[1]) * 256 |
         base::text::hex_digit_value(p[2]) * 16 | base::text::hex_digit_value(p[3]);
}

// The same, or -1 with `bad` at the first byte that is not a digit.
inline std::int32_t hex4(const char* p, const char*& bad) {
  const std::int32_t v = hex4_value(p);
  if (v >= 0) [[likely]]
    return v;
  for (int i = 0;; ++i) {
    if (base::text::hex_digit_value(p[i]) < 0) {
      bad = p + i;
      return -1;
    }
  }
}

// Writes the UTF-8 form of a code point into four bytes of room, of which it keeps one to four; returns the
// end. Without branches: the code points of escapes in one text come in every length, in no order.
inline char* put_utf8(char* o, std::uint32_t cp) {
  const std::uint32_t c1 = 0x80 | ((cp >> 12) & 0x3F);
  const std::uint32_t c2 = 0x80 | ((cp >> 6) & 0x3F);
  const std::uint32_t c3 = 0x80 | (cp & 0x3F);
  const std::uint32_t two = (0xC0 | (cp >> 6)) | c3 << 8;
  const std::uint32_t three = (0xE0 | (cp >> 12)) | c2 << 8 | c3 << 16;
  const std::uint32_t four = (0xF0 | (cp >> 18)) | c1 << 8 | c2 << 16 | c3 << 24;
  const unsigned len = 1u + (cp >= 0x80) + (cp >= 0x800) + (cp >= 0x10000);
  // Selected by masks rather than conditions, which the compiler may turn into branches.
  auto when = [](bool c) { return std::uint32_t{0} - static_cast<std::uint32_t>(c); };
  std::uint32_t bytes =
      (cp & when(len == 1)) | (two & when(len == 2)) | (three & when(len == 3)) | (four & when(len == 4));
  // Little-endian order in memory: the lead byte first.
  if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap32(bytes);
  std::memcpy(o, &bytes, 4);
  return o + len;
}

// The single-character escapes after a backslash, by the byte that follows it; 0 for none.
constexpr std::array<char, 256> make_simple_escapes() {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}
constexpr auto kSimpleEscape = make_simple_escapes();

// First byte among the next eight that is a quote, a backslash, a control character or non-ASCII; 8 if none.
inline unsigned first_special(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t m = zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) |
                    ((w - ones * 0x20) & ~w & highs) | (w & highs);
  if (m == 0) return 8;
  return static_cast<unsigned>(__builtin_ctzll(m)) / 8;
}

// The decimal exponent of the leading digit of a well-formed number without its sign (0 for zero).
std::int64_t decimal_magnitude(const char* p, const char* end) {
  std::int64_t int_digits = 0, leading_fraction_zeros = 0;
  bool nonzero = false;
  for (; p < end && is_digit(*p); ++p) {
    if (nonzero || *p != '0') {
      nonzero = true;
      ++int_digits;
    }
  }
  if (p < end && *p == '.') {
    for (++p; p < end && is_digit(*p); ++p) {
      if (!nonzero) {
        if (*p == '0') {
          ++leading_fraction_zeros;
        } else {
          nonzero = true;
        }
      }
    }
  }
  if (!nonzero) return 0;
  std::int64_t exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    for (; p < end && is_digit(*p); ++p) exp = std::min<std::int64_t>(exp * 10 + (*p - '0'), 1'000'000'000);
    if (negative) exp = -exp;
  }
  return (int_digits > 0 ? int_digits - 1 : -(leading_fraction_zeros + 1)) + exp;
}

}  // namespace

namespace {

// The members and elements of the containers being read, shared by the readers of a thread. A container
// takes the entries above those of the containers around it and gives them back when it closes (or fails), so
// that the finished container is allocated once, at its size, and every entry is moved once into it.
struct OpenContainers {
  std::vector<Member> members;
  std::vector<Value> elements;
};
thread_local OpenContainers open_containers;

template <class T>
struct OpenEntries {
  // Room kept between documents; a larger stack is given back once its outermost container closes.
  static constexpr std::size_t kKept = 1024;

  // The entries of the last outermost container, when more than are kept: the next document, often one like
  // it, takes that room at once rather than growing into it step by step, moving every entry each time.
  static inline thread_local std::size_t next_room = 0;

  explicit OpenEntries(std::vector<T>& s) : stack(s), base(s.size()) {
    if (base == 0 && next_room > stack.capacity()) stack.reserve(next_room);
  }
  OpenEntries(const OpenEntries&) = delete;
  OpenEntries& operator=(const OpenEntries&) = delete;
  ~OpenEntries() {
    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
    if (base == 0 && stack.capacity() > kKept) std::vector<T>().swap(stack);
  }
  std::span<T> open() { return std::span<T>(stack).subspan(base); }
  // The outermost container of many entries takes the stack itself when it wastes little room; any other
  // is moved out into a vector of its size.
  template <class C>
  C take() {
    if (base == 0) {
      const std::size_t n = stack.size();
      next_room = n > kKept ? n : 0;
      if constexpr (std::is_same_v<C, std::vector<T>>) {
        if (n > kKept && stack.capacity() - n <= n / 4) return C(std::move(stack));
      }
    }
    return C(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(base)),
             std::make_move_iterator(stack.end()));
  }

  std::vector<T>& stack;
  std::size_t base;
};

}  // namespace

struct TextInput::NumberSpan {
  const char* start;
  bool negative;
  bool integer;  // no fraction and no exponent
  bool zero;     // an exponent so small that the number is zero
};

TextInput::TextInput(std::string_view text, bool limit_skipped_nesting)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()),
      limit_skipped_nesting_(limit_skipped_nesting) {
  text_ = this;
}

// Errors are placed where the reader stands: the line holds the next byte to read and the column counts the
// bytes taken on that line. A fault found at a byte is placed once that byte is taken, so a fault found right
// after a line feed lies at the start of the next line, column 0.
void TextInput::place_after(Error& e, const char* consumed) const {
  if (consumed > end_) consumed = end_;
  if (consumed < begin_) consumed = begin_;
  std::uint32_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < consumed;) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(consumed - q));
    if (!nl) break;
    ++line;
    q = static_cast<const char*>(nl) + 1;
    line_start = q;
  }
  e.line = line;
  e.column = static_cast<std::uint32_t>(consumed - line_start);
}

Error TextInput::error_at(const char* where, std::string_view message) const {
  Error e = syntax_error(message);
  place_after(e, where < end_ ? where + 1 : end_);
  return e;
}

Error TextInput::error_at_end(std::string_view message) const { return error_at(end_, message); }

Error TextInput::locate(Error e) {
  if (!e.has_position()) place_after(e, p_);
  return e;
}

Error TextInput::locate_key(Error e) {
  if (!e.has_position()) place_after(e, key_end_ ? key_end_ + 1 : p_);
  return e;
}

Error TextInput::locate_next(Error e) {
  if (!e.has_position()) {
    skip_ws();
    place_after(e, p_);
  }
  return e;
}

Error TextInput::locate_peek(Error e) {
  if (!e.has_position()) {
    skip_ws();
    place_after(e, p_ + 1);
  }
  return e;
}

// p_ is just past the opening quote. Returns a view into the text when the string has no escapes, otherwise
// into scratch_ (whose size is its room: the decoded length is never more than the bytes read). Invalid UTF-8
// is reported once the string has closed, at its closing quote, so that any other fault earlier in the same
// string (an escape, a control character, the end of the text) wins. A string being skipped is checked the same
// way but not decoded, and places a control character before it rather than on it.
[[gnu::always_inline]] inline TextInput::Str TextInput::parse_str(bool skipping) {
  // Most strings (keys, names, times, identifiers) end plainly within their first few blocks.
  const char* p = p_;
  if (const char* quote = scan_plain(p)) {
    const Str s{p_, static_cast<std::size_t>(quote - p_)};
    p_ = quote + 1;
    return s;
  }
  // The bytes passed are plain ASCII: the rest of the string is read from where the scan stopped.
  return parse_str_slow(skipping, p);
}

#if defined(__SSE2__)
namespace {

// Positions of the bytes that end a run of plain string bytes: the quote, the backslash and the control
// characters. Bytes of 0x80 and above belong to the run; a string that has any is checked as UTF-8 whole once
// it has closed.
inline unsigned stop_bits(__m128i v) {
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}

// A run is read thirty-two bytes a step, as two blocks.
struct Block32 {
  __m128i lo, hi;
};

inline Block32 load32(const char* p) {
  return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))};
}

// The last bytes of the text, fewer than thirty-two, filled up with zero bytes (which read as a control
// character, so the run stops at the end of the text).
inline Block32 tail32(const char* p, const char* end) {
  alignas(16) char block[32] = {};
  std::memcpy(block, p, static_cast<std::size_t>(end - p));
  return {_mm_load_si128(reinterpret_cast<const __m128i*>(block)),
          _mm_load_si128(reinterpret_cast<const __m128i*>(block + 16))};
}

}  // namespace
#endif

// from is where the plain ASCII bytes after the opening quote end (p_ when nothing was looked at yet).
TextInput::Str TextInput::parse_str_slow(bool skipping, const char* from) {
  const char* p = from;
  const char* const end = end_;
  const char* const start = p_;
  char* out = nullptr;  // the decoded output, from the first escape on (never while skipping)
  char* room_end = nullptr;
#if defined(__SSE2__)
  __m128i high = _mm_setzero_si128();  // the bytes read in runs, ORed: its top bit tells that one was not ASCII
#else
  bool high = false;  // whether a byte read in a run was not ASCII
#endif

  // Room for n more output bytes plus a step of thirty-two that may be stored past them.
  auto reserve = [&](std::size_t n) {
    if (static_cast<std::size_t>(room_end - out) >= n + 32) return;
    const std::size_t used = static_cast<std::size_t>(out - scratch_.data());
    scratch_.resize(std::max({scratch_.size() * 2, used + n + 32, std::size_t{256}}));
    out = scratch_.data() + used;
    room_end = scratch_.data() + scratch_.size();
  };
  auto fail = [&](const char* at, std::string_view message) {
    p_ = p;
    failure_ = error_at(at, message);
    return Str{};
  };
  auto fail_eof = [&] {
    p_ = end;
    failure_ = error_at_end(text::eof_string);
    return Str{};
  };

  for (;;) {
    // A run of plain bytes, up to the next quote, backslash or control character.
#if defined(__SSE2__)
    // While decoding, each step is stored whole and the output then stops short at the end of the run; the room
    // kept past a step also holds the four bytes an escape after it may write.
    for (;;) {
      unsigned k;
      Block32 b;
      if (end - p >= 32 || end - begin_ < 32) {
        b = end - p >= 32 ? load32(p) : tail32(p, end);
        if (out) {
          reserve(4);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b.lo);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b.hi);
        }
        const std::uint32_t bits = stop_bits(b.lo) | stop_bits(b.hi) << 16;
        k = bits == 0 ? 32 : static_cast<unsigned>(std::countr_zero(bits));
      } else {
        // The last bytes of a text of thirty-two or more: its last thirty-two are read, those before p left out,
        // and the end of the text stops the run (a copy into a block of its own would stall the load after it).
        const char* const last = end - 32;
        b = load32(last);
        const std::uint64_t bits =
            std::uint64_t{stop_bits(b.lo) | stop_bits(b.hi) << 16} >> (p - last) | std::uint64_t{1} << (end - p);
        k = static_cast<unsigned>(std::countr_zero(bits));
        if (out) {
          reserve(4);
          std::memcpy(out, p, k);
        }
      }
      // Bytes outside the run may count here too: they only cause the string's bytes to be checked whole.
      high = _mm_or_si128(high, _mm_or_si128(b.lo, b.hi));
      p += k;
      if (out) out += k;
      if (k < 32) break;
    }
#else
    {
      const char* run = p;
      for (;;) {
        while (end - p >= 8) {
          const unsigned k = first_special(p);
          p += k;
          if (k < 8) break;
        }
        if (p >= end) break;
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c >= 0x80;
        ++p;
      }
      if (out) {
        reserve(static_cast<std::size_t>(p - run));
        std::memcpy(out, run, static_cast<std::size_t>(p - run));
        out += p - run;
      }
    }
#endif
    if (p >= end) return fail_eof();
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
#if defined(__SSE2__)
      const bool any_high = _mm_movemask_epi8(high) != 0;
#else
      const bool any_high = high;
#endif
      // Escapes and the bytes that end runs are ASCII, so checking the string's bytes whole is checking each of
      // its runs: a sequence cut short by one of them fails either way.
      if (any_high &&
          !detail::utf8_valid(start, static_cast<std::size_t>(p - start), static_cast<std::size_t>(end - start)))
        return fail(p, text::invalid_code_point);
      p_ = p + 1;
      if (out) return Str{scratch_.data(), static_cast<std::size_t>(out - scratch_.data())};
      return Str{start, static_cast<std::size_t>(p - start)};
    }
    if (c != '\\') return fail(skipping ? p - 1 : p, text::control_character);
    if (!skipping && !out) {
      // The first escape: the output starts with the plain bytes before it.
      out = scratch_.data();
      room_end = out + scratch_.size();
      reserve(static_cast<std::size_t>(p - start));
      std::memcpy(out, start, static_cast<std::size_t>(p - start));
      out += p - start;
    }
    ++p;
    if (p >= end) return fail_eof();
    const char e = *p++;
    // The kind of escape is told by the byte itself, before any lookup: the two kinds come in no order, and a
    // wrong guess costs less the sooner it is known.
    if (e == 'u') {
      // Four hexadecimal digits must remain; a digit that is not one is placed where it stands.
      const char* bad = nullptr;
      if (end - p < 4) return fail_eof();
      std::int32_t cp = hex4(p, bad);
      if (cp < 0) return fail(bad, text::invalid_escape);
      p += 4;
      if ((cp & 0xFC00) == 0xDC00) return fail(p - 1, text::lone_leading_surrogate);
      if ((cp & 0xFC00) == 0xD800) {
        if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') [[likely]] {
          p += 2;
        } else {
          if (p >= end) return fail_eof();
          if (*p++ != '\\') return fail(p - 1, text::unexpected_end_of_hex_escape);
          if (p >= end) return fail_eof();
          if (*p++ != 'u') return fail(p - 1, text::unexpected_end_of_hex_escape);
          if (end - p < 4) return fail_eof();
        }
        const std::int32_t lo = hex4(p, bad);
        if (lo < 0) return fail(bad, text::invalid_escape);
        p += 4;
        if ((lo & 0xFC00) != 0xDC00) return fail(p - 1, text::lone_leading_surrogate);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      if (out) out = put_utf8(out, static_cast<std::uint32_t>(cp));
    } else if (const char simple = kSimpleEscape[static_cast<unsigned char>(e)]) {
      if (out) *out++ = simple;
    } else {
      return fail(p - 1, text::invalid_escape);
    }
  }
}

Result<TextInput::NumberSpan> TextInput::scan_number() {
  NumberSpan n{p_, false, true, false};
  bool nonzero = false;
  if (*p_ == '-') {
    n.negative = true;
    ++p_;
  }
  if (p_ >= end_) return std::unexpected(error_at_end(text::eof_value));
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) return std::unexpected(error_at(p_, text::invalid_number));
  } else if (is_digit(*p_)) {
    nonzero = true;
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return std::unexpected(error_at(p_, text::invalid_number));
  }
  if (p_ < end_ && *p_ == '.') {
    n.integer = false;
    ++p_;
    if (p_ >= end_) return std::unexpected(error_at_end(text::eof_value));
    if (!is_digit(*p_)) return std::unexpected(error_at(p_, text::invalid_number));
    for (; p_ < end_ && is_digit(*p_); ++p_) nonzero |= *p_ != '0';
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    n.integer = false;
    ++p_;
    bool negative_exponent = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
    if (p_ >= end_) return std::unexpected(error_at_end(text::eof_value));
    if (!is_digit(*p_)) return std::unexpected(error_at(p_, text::invalid_number));
    // An exponent beyond 32 bits makes the number zero or too large, decided at the digit that overflows.
    std::int64_t exponent = 0;
    for (; p_ < end_ && is_digit(*p_); ++p_) {
      exponent = exponent * 10 + (*p_ - '0');
      if (exponent > std::numeric_limits<std::int32_t>::max()) {
        if (nonzero && !negative_exponent) return std::unexpected(error_at(p_, text::number_out_of_range));
        n.zero = true;
        while (p_ < end_ && is_digit(*p_)) ++p_;
        break;
      }
    }
  }
  return n;
}

// A number inside a skipped value is checked for its form only, never for its range.
Status TextInput::skip_number() {
  if (*p_ == '-') ++p_;
  if (p_ >= end_) return std::unexpected(error_at_end(text::invalid_number));
  const char first = *p_++;
  if (first == '0') {
    if (p_ < end_ && is_digit(*p_)) return std::unexpected(error_at(p_, text::invalid_number));
  } else if (first >= '1' && first <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return std::unexpected(error_at(p_ - 1, text::invalid_number));
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return std::unexpected(error_at(p_, text::invalid_number));
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return std::unexpected(error_at_end(text::invalid_number));
    if (!is_digit(*p_++)) return std::unexpected(error_at(p_ - 1, text::invalid_number));
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return {};
}

namespace {

constexpr std::uint64_t kPow10Integer[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Appends the decimal digits at p to m, eight bytes at a time while eight remain; returns the byte after them.
// m wraps beyond 19 digits, which callers refuse by their count.
[[gnu::always_inline]] inline const char* take_digits(const char* p, const char* end, std::uint64_t& m) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t x = w ^ 0x3030303030303030ULL;  // a digit's byte becomes its value
    // The bytes above 9; a carry out of one only reaches the bytes after it, which no longer count.
    const std::uint64_t over = (x | (x + 0x7676767676767676ULL)) & 0x8080808080808080ULL;
    const unsigned k = over ? static_cast<unsigned>(__builtin_ctzll(over)) / 8 : 8;
    if (k == 0) return p;
    // The k digits at the top, each pair, then each four, then all eight combined (the first is the highest).
    std::uint64_t v = x << (8 * (8 - k));
    v = ((v * 2561) >> 8) & 0x00FF00FF00FF00FFULL;
    v = ((v * 6553601) >> 16) & 0x0000FFFF0000FFFFULL;
    v = (v * 42949672960001ULL) >> 32;
    m = m * kPow10Integer[k] + v;
    p += k;
    if (k < 8) return p;
  }
  while (p < end && is_digit(*p)) m = m * 10 + static_cast<std::uint64_t>(*p++ - '0');
  return p;
}

}  // namespace

// Powers of ten that a double holds exactly.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Most numbers are short: an integer of up to 19 digits, or at most 19 significant digits with a small
// exponent, read in one pass. A mantissa below 2^53 and a power of ten up to 10^22 are both exact doubles, so
// one multiplication or division gives the correctly rounded value, as the full conversion would. Anything else
// (a long mantissa, a large exponent, a malformed number) is left to the full path, from the number's first
// byte.
[[gnu::always_inline]] inline TextInput::QuickNumber TextInput::quick_number() const {
  QuickNumber q;
  const char* p = p_;
  if (p >= end_) return q;
  const bool negative = *p == '-';
  p += negative;
  const char* const digits = p;
  std::uint64_t m = 0;
  p = take_digits(p, end_, m);
  std::ptrdiff_t count = p - digits;
  if (count == 0 || count > 19 || (*digits == '0' && count > 1)) return q;
  if (p >= end_ || (*p != '.' && *p != 'e' && *p != 'E')) {
    if (!negative) {
      q.kind = Kind::unsigned_integer;
      q.u = m;
    } else if (m == 0) {
      q.kind = Kind::floating;
      q.d = -0.0;
    } else if (m <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      q.kind = Kind::signed_integer;
      q.i = -static_cast<std::int64_t>(m);
    } else {
      return q;
    }
    q.end = p;
    return q;
  }
  int exponent = 0;
  if (*p == '.') {
    const char* const fraction = ++p;
    p = take_digits(p, end_, m);
    exponent = -static_cast<int>(p - fraction);
    count += p - fraction;
    if (p == fraction || count > 19) return q;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative_exponent = false;
    if (p < end_ && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    const char* const e = p;
    int written = 0;
    while (p < end_ && is_digit(*p) && p - e < 3) written = written * 10 + (*p++ - '0');
    if (p == e || (p < end_ && is_digit(*p))) return q;
    exponent += negative_exponent ? -written : written;
  }
  if (m > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return q;
  double d = static_cast<double>(m);
  d = exponent < 0 ? d / kExactPow10[-exponent] : d * kExactPow10[exponent];
  q.kind = Kind::floating;
  q.d = negative ? -d : d;
  q.end = p;
  return q;
}

bool TextInput::take_unsigned(std::uint64_t max, std::uint64_t& out) {
  skip_ws();
  const QuickNumber q = quick_number();
  if (q.kind != Kind::unsigned_integer || q.u > max) return false;
  p_ = q.end;
  out = q.u;
  return true;
}

bool TextInput::take_signed(std::int64_t min, std::int64_t max, std::int64_t& out) {
  skip_ws();
  const QuickNumber q = quick_number();
  if (q.kind == Kind::unsigned_integer && q.u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(q.u);
  } else if (q.kind == Kind::signed_integer && q.i >= min && q.i <= max) {
    out = q.i;
  } else {
    return false;
  }
  p_ = q.end;
  return true;
}

bool TextInput::take_double(double& out) {
  skip_ws();
  const QuickNumber q = quick_number();
  switch (q.kind) {
    case Kind::unsigned_integer: out = static_cast<double>(q.u); break;
    case Kind::signed_integer: out = static_cast<double>(q.i); break;
    case Kind::floating: out = q.d; break;
    default: return false;
  }
  p_ = q.end;
  return true;
}

Result<Value> TextInput::parse_number() {
  const QuickNumber q = quick_number();
  if (q.kind == Kind::null) return parse_number_in_full();
  p_ = q.end;
  // Made in place: a Value moved into the result would copy storage that numbers leave unset.
  if (q.kind == Kind::unsigned_integer) return Result<Value>(std::in_place, q.u);
  if (q.kind == Kind::signed_integer) return Result<Value>(std::in_place, q.i);
  return Result<Value>(std::in_place, q.d);
}

Result<Value> TextInput::parse_number_in_full() {
  auto n = scan_number();
  if (!n) return std::unexpected(n.error());
  if (n->zero) return Value(n->negative ? -0.0 : 0.0);
  const char* digits = n->start + (n->negative ? 1 : 0);
  if (n->integer && p_ - digits <= 20) {
    std::uint64_t u = 0;
    bool overflow = false;
    for (const char* q = digits; q < p_; ++q) {
      std::uint64_t d = static_cast<std::uint64_t>(*q - '0');
      if (u > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      u = u * 10 + d;
    }
    if (!overflow) {
      if (!n->negative) return Value(u);
      if (u == 0) return Value(-0.0);
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(-static_cast<std::int64_t>(u));
      }
      if (u == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return Value(std::numeric_limits<std::int64_t>::min());
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(n->start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Either too large for a double or so small that it rounds to zero; only the first is an error.
    if (decimal_magnitude(digits, p_) > 0) return std::unexpected(error_at(p_ - 1, text::number_out_of_range));
    return Value(n->negative ? -0.0 : 0.0);
  }
  if (std::isinf(d)) return std::unexpected(error_at(p_ - 1, text::number_out_of_range));
  return Value(d);
}

// p_ is at the literal's first byte; rest is what must follow it.
Status TextInput::parse_literal(std::string_view rest) {
  ++p_;
  for (char c : rest) {
    if (p_ >= end_) return std::unexpected(error_at_end(text::eof_value));
    if (*p_ != c) return std::unexpected(error_at(p_, text::expected_ident));
    ++p_;
  }
  return {};
}

namespace {

// Whether key a comes before key b in byte order: most keys of an object differ in their first byte.
inline bool key_before(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

bool TextInput::fail(Error e) {
  failure_ = std::move(e);
  return false;
}

bool TextInput::parse_number_into(Value& out) {
  const QuickNumber q = quick_number();
  if (q.kind == Kind::null) {
    auto v = parse_number_in_full();
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return true;
  }
  p_ = q.end;
  if (q.kind == Kind::unsigned_integer) {
    std::construct_at(&out, q.u);
  } else if (q.kind == Kind::signed_integer) {
    std::construct_at(&out, q.i);
  } else {
    std::construct_at(&out, q.d);
  }
  return true;
}

// `out` holds null on entry, so that a value can be made in its place (std::construct_at) with nothing to
// destroy first.
bool TextInput::parse_into(Value& out) {
  skip_ws();
  if (p_ >= end_) return fail(error_at_end(text::eof_value));
  switch (*p_) {
    case '"': {
      ++p_;
      const Str s = parse_str(false);
      if (!s) return false;
      std::construct_at(&out, s.view());
      return true;
    }
    case '[': return parse_array_into(out);
    case '{': return parse_object_into(out);
    case 't':
      if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
        p_ += 4;
      } else if (auto st = parse_literal("rue"); !st) {
        return fail(std::move(st.error()));
      }
      std::construct_at(&out, true);
      return true;
    case 'f':
      if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
        p_ += 5;
      } else if (auto st = parse_literal("alse"); !st) {
        return fail(std::move(st.error()));
      }
      std::construct_at(&out, false);
      return true;
    case 'n':
      if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
        p_ += 4;
      } else if (auto st = parse_literal("ull"); !st) {
        return fail(std::move(st.error()));
      }
      return true;
    default:
      if (*p_ == '-' || is_digit(*p_)) return parse_number_into(out);
      return fail(error_at(p_, text::expected_value));
  }
}

bool TextInput::parse_array_into(Value& out) {
  if (auto st = enter(p_); !st) return fail(std::move(st.error()));
  ++p_;
  skip_ws();
  if (p_ >= end_) return fail(error_at_end(text::eof_list));
  if (*p_ == ']') {
    ++p_;
    --depth_;
    std::construct_at(&out, Array());
    return true;
  }
  OpenEntries<Value> elements(open_containers.elements);
  for (;;) {
    skip_ws();
    if (p_ < end_ && *p_ != '[' && *p_ != '{') {
      // A scalar is read in its place: it cannot move the stack as a nested container can.
      elements.stack.emplace_back();
      if (!parse_into(elements.stack.back())) return false;
    } else {
      Value v;
      if (!parse_into(v)) return false;
      elements.stack.push_back(std::move(v));
    }
    skip_ws();
    if (p_ >= end_) return fail(error_at_end(text::eof_list));
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (p_ < end_ && *p_ == ']') return fail(error_at(p_, text::trailing_comma));
      continue;
    }
    if (*p_ == ']') {
      ++p_;
      break;
    }
    return fail(error_at(p_, text::expected_list_comma));
  }
  --depth_;
  std::construct_at(&out, elements.take<Array>());
  return true;
}

// Where the members of the last object of a shape went: objects that open at the same depth with the same
// first key tend to be alike (the elements of one array, records of one kind, in one document and the next),
// with their keys in the same order. A table per thread of the last few shapes; two shapes that share a slot
// only cost each other the guess.
// A slot keeps the last two layouts of its shape, when they differ: records of one kind often come in two
// forms (with and without an optional member), one after the other in no order.
struct ShapeLayout {
  std::uint8_t size = 0;  // members of the object, at most Object::kPlaced; 0 for none
  bool in_order = false;  // each member in the place of its position: the keys stood in order
  std::array<std::uint8_t, Object::kPlaced> place{};  // the place in the object of the member at each position
  std::array<std::uint16_t, Object::kPlaced> sign{};  // the key at each position: its length and first byte
};
struct ObjectShape {
  std::uint64_t tag = 0;
  ShapeLayout last;
  ShapeLayout other;
};

namespace {

thread_local std::array<ObjectShape, 64> object_shapes;

inline ObjectShape& shape_of(std::string_view first_key, int depth, std::uint64_t& tag) {
  std::uint64_t prefix = 0;
  std::memcpy(&prefix, first_key.data(), std::min<std::size_t>(first_key.size(), 8));
  tag = (prefix ^ (first_key.size() << 8 | static_cast<std::uint64_t>(depth))) * 0x9E3779B97F4A7C15ULL;
  return object_shapes[tag >> 58];
}

// What tells the layouts of one shape apart at a position: the key's length and first byte.
inline std::uint16_t key_sign(const char* data, std::size_t size) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(size, 255) << 8 | (size ? static_cast<unsigned char>(data[0]) : 0));
}

}  // namespace

// After a member's key: white space and the colon.
[[gnu::always_inline]] inline bool TextInput::member_colon() {
  skip_ws();
  if (p_ >= end_) return fail(error_at_end(text::eof_object));
  if (*p_ != ':') return fail(error_at(p_, text::expected_colon));
  ++p_;
  return true;
}

// After a member's value: the comma and the next key, read into k, or the closing brace.
[[gnu::always_inline]] inline TextInput::MemberEnd TextInput::after_member(Str& k) {
  auto fault = [this](Error e) {
    fail(std::move(e));
    return MemberEnd::fault;
  };
  skip_ws();
  if (p_ >= end_) return fault(error_at_end(text::eof_object));
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ >= end_) return fault(error_at_end(text::eof_value));
    if (*p_ == '}') return fault(error_at(p_, text::trailing_comma));
    if (*p_ != '"') return fault(error_at(p_, text::key_must_be_string));
    ++p_;
    k = parse_str(false);
    return k ? MemberEnd::next : MemberEnd::fault;
  }
  if (*p_ == '}') {
    ++p_;
    return MemberEnd::close;
  }
  return fault(error_at(p_, text::expected_object_comma));
}

bool TextInput::parse_object_into(Value& out) {
  if (auto st = enter(p_); !st) return fail(std::move(st.error()));
  ++p_;
  skip_ws();
  if (p_ >= end_) return fail(error_at_end(text::eof_object));
  if (*p_ == '}') {
    ++p_;
    --depth_;
    std::construct_at(&out, Object());
    return true;
  }
  if (*p_ != '"') return fail(error_at(p_, text::key_must_be_string));
  ++p_;
  Str k = parse_str(false);
  if (!k) return false;
  // An object of a shape seen before is read straight into its vector, at the size and with each member in
  // the place that the last one of its shape had; the values are read into their places. When the guess was
  // right, the keys stand in order and the object takes the vector as it is. One of a new shape (or one that
  // the guess did not fit) goes through the stack of open members and is ordered from there.
  std::uint64_t tag;
  ObjectShape& shape = shape_of(k.view(), depth_, tag);
  if (shape.tag != tag || shape.last.size == 0) return parse_members_on_stack(out, k, tag);
  // What the guess needs is copied: a nested object may take the slot.
  const bool in_order = shape.last.in_order;
  std::size_t n = shape.last.size;
  std::array<std::uint8_t, Object::kPlaced> place;
  // Of a shape with two layouts out of order, each key is checked against the guess at its position; at the
  // first that differs the other layout is taken, when it fits the keys so far.
  bool may_switch = false;
  bool switched = false;
  std::vector<Member> members;
  // Members in order are appended as they come; others are put in the places made for them.
  if (in_order) {
    members.reserve(n);
  } else {
    place = shape.last.place;
    may_switch = shape.other.size != 0 && !shape.other.in_order;
    members.resize(n);
  }
  std::size_t count = 0;
  for (;;) {
    // The key is copied before the value is read, which may overwrite the key's decoded bytes.
    Member* m;
    if (!in_order && count < n) {
      if (may_switch) {
        // The signs are looked up in the slot, which a nested object of another shape may have taken: they
        // only choose the guess, which the order of the keys at the end confirms.
        const ObjectShape& now = object_shapes[tag >> 58];
        const std::uint16_t sign = key_sign(k.data, k.size);
        if (now.tag != tag) {
          may_switch = false;
        } else if (sign != now.last.sign[count]) {
          may_switch = false;
          const ShapeLayout& other = now.other;
          if (count < other.size && other.sign[count] == sign &&
              std::equal(now.last.sign.begin(), now.last.sign.begin() + static_cast<std::ptrdiff_t>(count),
                         other.sign.begin())) {
            std::vector<Member> placed(other.size);
            for (std::size_t i = 0; i < count; ++i) placed[other.place[i]] = std::move(members[place[i]]);
            members.swap(placed);
            place = other.place;
            n = other.size;
            switched = true;
          }
        }
      }
      m = &members[place[count]];
      // The place holds an empty key, whose end frees nothing: the key is made in it afresh.
      std::construct_at(&m->first, k.data, k.size);
    } else {
      m = &members.emplace_back(std::piecewise_construct, std::forward_as_tuple(k.data, k.size),
                                std::forward_as_tuple());
    }
    ++count;
    if (!member_colon()) return false;
    if (!parse_into(m->second)) return false;
    const MemberEnd end = after_member(k);
    if (end == MemberEnd::fault) return false;
    if (end == MemberEnd::close) break;
  }
  --depth_;
  bool ordered = in_order || count == n;
  for (std::size_t i = 1; ordered && i < members.size(); ++i) {
    ordered = key_before(members[i - 1].first, members[i].first);
  }
  if (ordered) {
    ObjectShape& now = object_shapes[tag >> 58];
    if (count != n) {
      // Keys in order, as many as they were not: the next of the shape is guessed at this size.
      if (now.tag != tag) now.other.size = 0;
      now.tag = tag;
      now.last.size = count <= Object::kPlaced ? static_cast<std::uint8_t>(count) : 0;
      now.last.in_order = true;
      for (std::size_t i = 0; i < Object::kPlaced; ++i) now.last.place[i] = static_cast<std::uint8_t>(i);
      // An object larger than the guess grew its vector: it gives back the room it does not use.
      if (members.capacity() - members.size() > members.size() / 4) members.shrink_to_fit();
    } else if (switched && now.tag == tag) {
      // The other layout fitted: it is the next one guessed.
      std::swap(now.last, now.other);
    }
    std::construct_at(&out, Object::from_ordered(std::move(members)));
    return true;
  }
  if (in_order) return finish_object(out, members, tag);
  // Another layout after all: the members go back into the order of the text to be ordered as any are.
  OpenEntries<Member> in_text(open_containers.members);
  for (std::size_t i = 0; i < count; ++i) in_text.stack.push_back(std::move(members[i < n ? place[i] : i]));
  members.clear();
  return finish_object(out, in_text.open(), tag);
}

// The members are gathered on the stack of open members, in the order of the text, and the object is made
// from them at its size. `k` is the first key, already read.
bool TextInput::parse_members_on_stack(Value& out, Str k, std::uint64_t tag) {
  OpenEntries<Member> members(open_containers.members);
  for (;;) {
    // The member is made in its place with its key, before the value overwrites the key's decoded bytes;
    // a scalar is read into it there, a container by position, since members of nested objects may move the
    // stack.
    const std::size_t at = members.stack.size();
    members.stack.emplace_back(std::piecewise_construct, std::forward_as_tuple(k.data, k.size),
                               std::forward_as_tuple());
    if (!member_colon()) return false;
    skip_ws();
    if (p_ < end_ && *p_ != '[' && *p_ != '{') {
      if (!parse_into(members.stack[at].second)) return false;
    } else {
      Value v;
      if (!parse_into(v)) return false;
      members.stack[at].second = std::move(v);
    }
    const MemberEnd end = after_member(k);
    if (end == MemberEnd::fault) return false;
    if (end == MemberEnd::close) break;
  }
  --depth_;
  return finish_object(out, members.open(), tag);
}

// The object of members in the order of the text; its shape is kept for the next object that opens alike.
bool TextInput::finish_object(Value& out, std::span<Member> members, std::uint64_t tag) {
  // The keys' signs are taken before the members move into the object.
  std::array<std::uint16_t, Object::kPlaced> signs{};
  for (std::size_t i = 0; i < members.size() && i < Object::kPlaced; ++i)
    signs[i] = key_sign(members[i].first.data(), members[i].first.size());
  Object::Places places;
  std::construct_at(&out, Object::from_range(members, places));
  ObjectShape& shape = object_shapes[tag >> 58];
  // The layout that was guessed last stays as the other one of its shape.
  if (shape.tag == tag) {
    shape.other = shape.last;
  } else {
    shape.other.size = 0;
  }
  shape.tag = tag;
  ShapeLayout& last = shape.last;
  last.size = places.placed ? static_cast<std::uint8_t>(members.size()) : 0;
  last.place = places.place;
  last.sign = signs;
  last.in_order = true;
  for (std::size_t i = 0; i < members.size() && last.in_order; ++i) last.in_order = places.place[i] == i;
  return true;
}

Result<Value> TextInput::parse_value() {
  Value v;
  if (!parse_into(v)) return std::unexpected(std::move(failure_));
  return Result<Value>(std::in_place, std::move(v));
}

Result<Value> TextInput::parse_document() {
  auto v = parse_value();
  if (!v) return v;
  if (auto st = finish(); !st) return std::unexpected(st.error());
  return v;
}

Status TextInput::finish() {
  skip_ws();
  if (p_ < end_) return std::unexpected(error_at(p_, text::trailing_characters));
  return {};
}

Result<Token> TextInput::peek() {
  skip_ws();
  if (p_ >= end_) return std::unexpected(error_at_end(text::eof_value));
  switch (*p_) {
    case '"': return Token::string;
    case '[': return Token::array;
    case '{': return Token::object;
    case 't':
    case 'f': return Token::boolean;
    case 'n': return Token::null;
    default:
      if (*p_ == '-' || is_digit(*p_)) return Token::number;
      return std::unexpected(error_at(p_, text::expected_value));
  }
}

Status TextInput::read_null() {
  skip_ws();
  return parse_literal("ull");
}

Result<bool> TextInput::read_bool() {
  skip_ws();
  bool b = *p_ == 't';
  if (auto st = parse_literal(b ? "rue" : "alse"); !st) return std::unexpected(st.error());
  return b;
}

Result<Value> TextInput::read_number() {
  skip_ws();
  return parse_number();
}

Result<std::string_view> TextInput::read_string() {
  skip_ws();
  ++p_;
  const Str s = parse_str(false);
  if (!s) return std::unexpected(std::move(failure_));
  return s.view();
}

Result<Value> TextInput::read_value() { return parse_value(); }

// The usual case read straight away; anything else (another kind, the end of the text) as any input does.
Result<Value> TextInput::read_number_for(std::string_view expected) {
  skip_ws();
  if (p_ < end_ && (*p_ == '-' || is_digit(*p_))) return parse_number();
  return Input::read_number_for(expected);
}

Status TextInput::read_bool_into(bool& out) {
  skip_ws();
  if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
    out = true;
    return {};
  }
  if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    out = false;
    return {};
  }
  return Input::read_bool_into(out);
}

Status TextInput::read_string_into_slow(std::string& out) {
  skip_ws();
  if (p_ < end_ && *p_ == '"') {
    ++p_;
    const Str s = parse_str(false);
    if (!s) return std::unexpected(std::move(failure_));
    out.assign(s.data, s.size);
    return {};
  }
  return Input::read_string_into(out);
}

namespace {

// The brackets open in a skipped value, innermost last: the first 64 as bits of one word (set for a brace),
// any deeper ones in a list, so that skipping the usual value allocates nothing.
class OpenBrackets {
 public:
  bool empty() const { return depth_ == 0; }
  void push(bool brace) {
    if (depth_ < 64) {
      const std::uint64_t bit = std::uint64_t{1} << depth_;
      bits_ = brace ? bits_ | bit : bits_ & ~bit;
    } else {
      deeper_.push_back(brace);
    }
    ++depth_;
  }
  void pop() {
    --depth_;
    if (depth_ >= 64) deeper_.pop_back();
  }
  bool brace_on_top() const { return depth_ > 64 ? deeper_.back() : ((bits_ >> (depth_ - 1)) & 1) != 0; }
  std::size_t depth() const { return depth_; }

 private:
  std::uint64_t bits_ = 0;
  std::size_t depth_ = 0;
  std::vector<bool> deeper_;
};

}  // namespace

#if defined(__SSE2__)
namespace {

// The quotes among sixty-four bytes, and the bytes that keep a string from being plain: the backslash, and
// (by a signed compare with 0x20) the control characters and the bytes of 0x80 and above.
struct StringBits {
  std::uint64_t quotes = 0;
  std::uint64_t specials = 0;
};

inline StringBits string_bits64(const char* at) {
  StringBits b;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * i));
    const auto q = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    const auto s = static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)))));
    b.quotes |= std::uint64_t{q} << (16 * i);
    b.specials |= std::uint64_t{s} << (16 * i);
  }
  return b;
}

}  // namespace
#endif

// The usual skipped value in one pass over a local position, without telling faults apart: true when the
// value is well-formed and was skipped (p_ then after it); false when it holds anything else, a fault or
// brackets nested more than 64 deep (or deeper than the nesting limit leaves room for, where it covers skipped
// values), which the full reading then tells from the value's start. The strings
// in a window of sixty-four bytes are found from one look at its quotes, so that a string's end is known
// without reading it again; a string with anything but plain ASCII in it is read in full.
bool TextInput::skip_well_formed() {
  const char* p = p_;
  const char* const end = end_;
  std::uint64_t braces = 0;  // a bit for each open bracket, innermost highest: set for a brace
  unsigned depth = 0;
  const unsigned deepest =
      limit_skipped_nesting_ ? std::min(64u, static_cast<unsigned>(kMaxDepth - depth_)) : 64u;
#if defined(__SSE2__)
  const char* window = nullptr;  // the sixty-four bytes whose bits are known
  StringBits bits;
#endif
  // The next byte after white space, or -1 at the end of the text. Compact text has no white space, and every
  // byte that may stand here lies above the space, so one comparison tells.
  auto next = [&]() -> int {
    if (p >= end) return -1;
    if (static_cast<unsigned char>(*p) <= ' ') {
      while (p < end && is_ws(*p)) ++p;
      if (p >= end) return -1;
    }
    return static_cast<unsigned char>(*p);
  };
  auto digits = [&] {
    while (p < end && is_digit(*p)) ++p;
  };
  // p at the opening quote.
  auto string = [&] {
    const char* from = p + 1;  // where the bytes known to be plain ASCII or short escapes end
#if defined(__SSE2__)
    if (window == nullptr || p + 1 - window >= 64) {
      // The window starts at the string; near the end of the text it is the text's last sixty-four bytes.
      window = end - (p + 1) >= 64 ? p + 1 : end - begin_ >= 64 ? end - 64 : nullptr;
      if (window) bits = string_bits64(window);
    }
    if (window && p + 1 - window < 64) {
      // The string's stops in order: the closing quote ends it and an escape is stepped over; at anything else
      // (a control character, a byte of 0x80 and above, the end of the window) it is read in full from there.
      std::uint64_t after = ~std::uint64_t{0} << (p + 1 - window);
      for (;;) {
        const std::uint64_t quotes = bits.quotes & after;
        const std::uint64_t specials = bits.specials & after;
        const int quote = quotes ? std::countr_zero(quotes) : 64;
        const int special = specials ? std::countr_zero(specials) : 64;
        if (quote < special) {
          p = window + quote + 1;
          return true;
        }
        if (special >= 62 || window[special] != '\\') {
          from = window + special;
          break;
        }
        const char e = window[special + 1];
        if (kSimpleEscape[static_cast<unsigned char>(e)]) {
          after = ~std::uint64_t{0} << (special + 2);
          continue;
        }
        // A \u escape of four digits that is not half of a surrogate pair; a pair, or anything else, is read in
        // full.
        if (e != 'u' || special > 57) {
          from = window + special;
          break;
        }
        const std::int32_t cp = hex4_value(window + special + 2);
        if (cp < 0 || (cp & 0xF800) == 0xD800) {
          from = window + special;
          break;
        }
        after = ~std::uint64_t{0} << (special + 6);
      }
    }
#endif
    p_ = p + 1;
    if (!(from == p + 1 ? parse_str(true) : parse_str_slow(true, from))) return false;
    p = p_;
    return true;
  };
  auto literal = [&](std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    return true;
  };
  bool brace = false;  // whether the innermost open bracket is a brace
  for (;;) {
    // A value starts here.
    const int c = next();
    bool key_next = false;
    if (c == '"') {
      if (!string()) return false;
    } else if (c == '{' || c == '[') {
      if (depth == deepest) return false;
      const std::uint64_t bit = std::uint64_t{1} << depth;
      brace = c == '{';
      braces = brace ? braces | bit : braces & ~bit;
      ++depth;
      ++p;
      if (next() == (brace ? '}' : ']')) {
        ++p;
        --depth;
        if (depth != 0) brace = (braces >> (depth - 1) & 1) != 0;
      } else if (brace) {
        key_next = true;
      } else {
        continue;  // the first element
      }
    } else if (c == 't') {
      if (!literal("true")) return false;
    } else if (c == 'f') {
      if (!literal("false")) return false;
    } else if (c == 'n') {
      if (!literal("null")) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      p += c == '-';
      if (p >= end) return false;
      if (*p == '0') {
        ++p;
        if (p < end && is_digit(*p)) return false;
      } else if (is_digit(*p)) {
        digits();
      } else {
        return false;
      }
      if (p < end && *p == '.') {
        ++p;
        if (p >= end || !is_digit(*p)) return false;
        digits();
      }
      if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || !is_digit(*p)) return false;
        digits();
      }
    } else {
      return false;
    }
    // After a value: close brackets until a comma.
    while (!key_next) {
      if (depth == 0) {
        p_ = p;
        return true;
      }
      const int d = next();
      if (d == ',') {
        ++p;
        if (!brace) break;  // the next element
        key_next = true;
      } else if (d == (brace ? '}' : ']')) {
        ++p;
        --depth;
        if (depth != 0) brace = (braces >> (depth - 1) & 1) != 0;
      } else {
        return false;
      }
    }
    if (key_next) {
      if (next() != '"' || !string() || next() != ':') return false;
      ++p;
    }
  }
}

// Skipped values are checked for well-formed JSON with an explicit stack of open brackets, so that no
// nesting depth can exhaust the call stack; the nesting limit applies to them only where the input was made so. The order of the checks,
// and so which fault is reported where, is that of the value reader, except that after a comma a value (or,
// in an object, a key) must follow: "[1,]" is "expected value" and {"a":1,} is "key must be a string" here.
// The usual value is taken by skip_well_formed(); only one it refuses is read here, again from its start.
Status TextInput::skip() {
  // A string or a number is read as the loop below would read it.
  skip_ws();
  if (p_ < end_ && *p_ == '"') {
    ++p_;
    if (parse_str(true)) return {};
    return std::unexpected(std::move(failure_));
  }
  if (p_ < end_ && (*p_ == '-' || is_digit(*p_))) return skip_number();
  const char* const start = p_;
  if (skip_well_formed()) return {};
  p_ = start;
  OpenBrackets open;
  for (;;) {
    // A value starts here.
    skip_ws();
    if (p_ >= end_) return std::unexpected(error_at_end(text::eof_value));
    const char c = *p_;
    bool opened = false;
    if (c == '[' || c == '{') {
      if (limit_skipped_nesting_ && static_cast<std::size_t>(depth_) + open.depth() + 1 > kMaxDepth) [[unlikely]]
        return std::unexpected(error_at(p_, text::recursion_limit));
      open.push(c == '{');
      ++p_;
      opened = true;
    } else if (c == '"') {
      ++p_;
      if (!parse_str(true)) return std::unexpected(std::move(failure_));
    } else if (c == 't') {
      if (auto st = parse_literal("rue"); !st) return st;
    } else if (c == 'f') {
      if (auto st = parse_literal("alse"); !st) return st;
    } else if (c == 'n') {
      if (auto st = parse_literal("ull"); !st) return st;
    } else if (c == '-' || is_digit(c)) {
      if (auto st = skip_number(); !st) return st;
    } else {
      return std::unexpected(error_at(p_, text::expected_value));
    }
    if (open.empty()) return {};
    // After a value or an opening bracket: close brackets until a comma or a new element.
    bool accept_comma = !opened;
    for (;;) {
      skip_ws();
      const bool brace = open.brace_on_top();
      if (p_ >= end_) return std::unexpected(error_at_end(brace ? text::eof_object : text::eof_list));
      if (*p_ == ',' && accept_comma) {
        ++p_;
        break;
      }
      if (*p_ == (brace ? '}' : ']')) {
        ++p_;
        open.pop();
        if (open.empty()) return {};
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return std::unexpected(error_at(p_, brace ? text::expected_object_comma : text::expected_list_comma));
      }
      break;
    }
    if (open.brace_on_top()) {
      skip_ws();
      if (p_ >= end_) return std::unexpected(error_at_end(text::eof_object));
      if (*p_ != '"') return std::unexpected(error_at(p_, text::key_must_be_string));
      ++p_;
      if (!parse_str(true)) return std::unexpected(std::move(failure_));
      skip_ws();
      if (p_ >= end_) return std::unexpected(error_at_end(text::eof_object));
      if (*p_ != ':') return std::unexpected(error_at(p_, text::expected_colon));
      ++p_;
    }
  }
}

Status TextInput::begin_array() { return open_container(); }

Result<bool> TextInput::next_element() {
  skip_ws();
  if (p_ >= end_) return std::unexpected(error_at_end(text::eof_list));
  if (*p_ == ']') return false;
  if (counts_[open_ - 1]++ == 0) return true;
  if (*p_ != ',') return std::unexpected(error_at(p_, text::expected_list_comma));
  ++p_;
  skip_ws();
  if (p_ < end_ && *p_ == ']') return std::unexpected(error_at(p_, text::trailing_comma));
  return true;
}

Status TextInput::end_array() {
  skip_ws();
  if (p_ >= end_) return std::unexpected(error_at_end(text::eof_list));
  if (*p_ == ']') {
    ++p_;
    --depth_;
    --open_;
    return {};
  }
  if (*p_ == ',' && counts_[open_ - 1] != 0) {
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') return std::unexpected(error_at(p_, text::trailing_comma));
  }
  return std::unexpected(error_at(p_, text::trailing_characters));
}

Result<bool> TextInput::next_key(std::string_view& key) {
  auto more = next_key_before_colon(key);
  if (!more || !*more) return more;
  if (auto st = colon(); !st) return std::unexpected(std::move(st.error()));
  return true;
}

TextInput::KeyStep TextInput::key_fault(const char* at, std::string_view message) {
  failure_ = at < end_ ? error_at(at, message) : error_at_end(message);
  return KeyStep::failed;
}

// Read from a local copy of the position, stored back at each way out.
TextInput::KeyStep TextInput::member_key_slow(std::string_view& key, const KeyPattern* expected) {
  const char* p = p_;
  const char* const end = end_;
  std::uint32_t& count = counts_[open_ - 1];
  if (count != 0 && end - p >= 2 && p[0] == ',' && p[1] == '"') {
    // The usual step between members of compact text.
    ++count;
    p += 2;
  } else {
    while (p < end && is_ws(*p)) ++p;
    p_ = p;
    if (p >= end) return key_fault(end, text::eof_object);
    if (*p == '}') return KeyStep::end;
    if (count++ != 0) {
      if (*p != ',') return key_fault(p, text::expected_object_comma);
      ++p;
      while (p < end && is_ws(*p)) ++p;
      p_ = p;
      if (p >= end) return key_fault(end, text::eof_value);
      if (*p == '}') return key_fault(p, text::trailing_comma);
    }
    if (*p != '"') return key_fault(p, text::key_must_be_string);
    ++p;
  }
  // The name the reader expects here, compared in place: it stands for itself, as it needs no escape.
  if (expected && expected->mask != 0 && end - p > expected->size) {
#if defined(__SSE2__)
    const bool match =
        end - p >= 16 ? expected->matches16(p) : std::memcmp(p, expected->bytes.data(), expected->size + 1u) == 0;
#else
    const bool match = std::memcmp(p, expected->bytes.data(), expected->size + 1u) == 0;
#endif
    if (match) {
      key = std::string_view(p, expected->size);
      p += expected->size;
      key_end_ = p++;
      // The white space before the colon: an error placed before the colon (an unknown or repeated member)
      // would take it too.
      while (p < end && is_ws(*p)) ++p;
      p_ = p;
      return KeyStep::expected;
    }
  }
  p_ = p;
  const Str k = parse_str(false);
  if (!k) return KeyStep::failed;
  key_end_ = p_ - 1;
  key = k.view();
  skip_ws();
  return KeyStep::key;
}

Result<bool> TextInput::next_key_before_colon(std::string_view& key) {
  switch (member_key_slow(key, nullptr)) {
    case KeyStep::key:
    case KeyStep::expected: return true;
    case KeyStep::end: return false;
    case KeyStep::failed: break;
  }
  return std::unexpected(std::move(failure_));
}

Status TextInput::colon() {
  if (take_colon()) return {};
  skip_ws();
  if (p_ >= end_) return std::unexpected(error_at_end(text::eof_object));
  if (*p_ != ':') return std::unexpected(error_at(p_, text::expected_colon));
  ++p_;
  return {};
}

Status TextInput::end_single_member_object() {
  skip_ws();
  if (p_ >= end_) return std::unexpected(error_at_end(text::eof_object));
  if (*p_ != '}') {
    Error e = syntax_error(text::expected_value);
    place_after(e, p_);
    return std::unexpected(std::move(e));
  }
  ++p_;
  --depth_;
  --open_;
  return {};
}

Error TextInput::locate_at_close(Error e, bool array) {
  if (e.has_position()) return e;
  skip_ws();
  if (p_ < end_ && *p_ == (array ? ']' : '}')) {
    ++p_;
  } else if (array && p_ < end_ && *p_ == ',') {
    ++p_;
    skip_ws();
  }
  place_after(e, p_);
  return e;
}

Result<Value> parse(std::string_view text) {
  TextInput in(text);
  return in.parse_document();
}

}  // namespace base::json
