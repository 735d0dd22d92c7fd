#include "base/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json {

namespace {

// 0: written as is; 1: needs an escape.
constexpr std::array<std::uint8_t, 256> make_escape_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}
constexpr auto kEscape = make_escape_table();

// Compact text is written straight into the string's storage: room for each piece is made before it is
// written, and the string is cut back to what was written when the writer goes.
class Cursor {
 public:
  explicit Cursor(std::string& out) : out_(out), at_(out.size()) {}
  ~Cursor() { out_.resize(at_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // At least n bytes to write at; done(end) then says where the writing ended.
  char* room(std::size_t n) {
    if (out_.size() - at_ < n) grow(n);
    return out_.data() + at_;
  }
  void done(const char* end) { at_ = static_cast<std::size_t>(end - out_.data()); }

  void put(char c) {
    *room(1) = c;
    ++at_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    at_ += s.size();
  }

 private:
  // Bytes past at_ are scratch: they are left unset until written.
  void grow(std::size_t n) {
    const std::size_t want = at_ + n;
    const std::size_t size = want <= out_.capacity() ? out_.capacity() : std::max(out_.capacity() * 2, want + 256);
    out_.resize_and_overwrite(size, [](char*, std::size_t k) { return k; });
  }

  std::string& out_;
  std::size_t at_;
};

// The longest text written for one number.
constexpr std::size_t kNumberRoom = 48;

char* write_escape(char* o, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  *o++ = '\\';
  switch (c) {
    case '"': *o++ = '"'; return o;
    case '\\': *o++ = '\\'; return o;
    case '\b': *o++ = 'b'; return o;
    case '\t': *o++ = 't'; return o;
    case '\n': *o++ = 'n'; return o;
    case '\f': *o++ = 'f'; return o;
    case '\r': *o++ = 'r'; return o;
    default:
      *o++ = 'u';
      *o++ = '0';
      *o++ = '0';
      *o++ = hex[c >> 4];
      *o++ = hex[c & 15];
      return o;
  }
}

char* write_double(char* o, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  // Shortest digits and their decimal exponent, then laid out by our own rule.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  if (negative) *o++ = '-';
  const int kk = exp + 1;  // position of the decimal point relative to the digits
  if (n <= kk && kk <= 16) {
    std::memcpy(o, digits, n);
    o += n;
    for (int i = n; i < kk; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (0 < kk && kk <= 16) {
    std::memcpy(o, digits, kk);
    o += kk;
    *o++ = '.';
    std::memcpy(o, digits + kk, n - kk);
    o += n - kk;
  } else if (-5 < kk && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = kk; i < 0; ++i) *o++ = '0';
    std::memcpy(o, digits, n);
    o += n;
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, kk - 1).ptr;
  }
  return o;
}

// A string is escaped a piece at a time, so that the room asked for (six bytes for every byte, should each
// need a \u escape) stays small for long strings.
constexpr std::size_t kStringPiece = 4096;

void write_string(Cursor& c, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  // Room for the quotes and the first piece.
  char* o = c.room(6 * std::min(s.size(), kStringPiece) + 2);
  *o++ = '"';
  for (;;) {
    const char* const piece_end = p + std::min<std::size_t>(kStringPiece, static_cast<std::size_t>(end - p));
#if defined(__SSE2__)
    // Sixteen bytes at a time: stored whole, then the output stops short at the first one to escape. The
    // room asked for leaves space for the stored bytes past it.
    while (piece_end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
      const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
      const unsigned bits =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
      if (bits == 0) {
        p += 16;
        o += 16;
        continue;
      }
      const unsigned k = static_cast<unsigned>(__builtin_ctz(bits));
      p += k;
      o = write_escape(o + k, static_cast<unsigned char>(*p++));
    }
#endif
    // Then eight bytes at a time in the same way. A quote, a backslash or a control character sets the high
    // bit of its byte in m; a borrow can set bits above a byte that matches, never below, so the lowest bit
    // set marks the first byte that needs an escape.
    while (piece_end - p >= 8) {
      constexpr std::uint64_t ones = 0x0101010101010101ULL;
      constexpr std::uint64_t highs = 0x8080808080808080ULL;
      auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      std::memcpy(o, &w, 8);
      const std::uint64_t m =
          zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs);
      if (m == 0) {
        p += 8;
        o += 8;
        continue;
      }
      const auto k = static_cast<unsigned>(__builtin_ctzll(m)) / 8;
      p += k;
      o = write_escape(o + k, static_cast<unsigned char>(*p++));
    }
    // The last few bytes one at a time.
    while (p < piece_end) {
      const auto ch = static_cast<unsigned char>(*p++);
      if (kEscape[ch]) {
        o = write_escape(o, ch);
      } else {
        *o++ = static_cast<char>(ch);
      }
    }
    if (p == end) break;
    c.done(o);
    o = c.room(6 * std::min<std::size_t>(kStringPiece, static_cast<std::size_t>(end - p)) + 1);
  }
  *o++ = '"';
  c.done(o);
}

void write_number(Cursor& c, const Value& v) {
  char* o = c.room(kNumberRoom);
  switch (v.kind()) {
    case Kind::unsigned_integer: o = std::to_chars(o, o + kNumberRoom, v.as_u64()).ptr; break;
    case Kind::signed_integer: o = std::to_chars(o, o + kNumberRoom, v.as_i64()).ptr; break;
    default: o = write_double(o, v.as_double()); break;
  }
  c.done(o);
}

void write_compact(Cursor& c, const Value& v) {
  switch (v.kind()) {
    case Kind::null: c.put("null"); return;
    case Kind::boolean: c.put(v.as_bool() ? std::string_view("true") : std::string_view("false")); return;
    case Kind::unsigned_integer:
    case Kind::signed_integer:
    case Kind::floating: write_number(c, v); return;
    case Kind::string: write_string(c, v.as_string()); return;
    case Kind::array: {
      c.put('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) c.put(',');
        first = false;
        write_compact(c, e);
      }
      c.put(']');
      return;
    }
    case Kind::object: {
      c.put('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) c.put(',');
        first = false;
        write_string(c, k);
        c.put(':');
        write_compact(c, e);
      }
      c.put('}');
      return;
    }
  }
}

void append_compact(std::string& out, const Value& v) {
  Cursor c(out);
  write_compact(c, v);
}

void append_u64(std::string& out, std::uint64_t u) {
  Cursor c(out);
  char* o = c.room(kNumberRoom);
  c.done(std::to_chars(o, o + kNumberRoom, u).ptr);
}

void append_i64(std::string& out, std::int64_t i) {
  Cursor c(out);
  char* o = c.room(kNumberRoom);
  c.done(std::to_chars(o, o + kNumberRoom, i).ptr);
}

void append_double(std::string& out, double d) {
  Cursor c(out);
  c.done(write_double(c.room(kNumberRoom), d));
}

void indent(std::string& out, std::size_t level) {
  out += '\n';
  out.append(level * 2, ' ');
}

void append_pretty(std::string& out, const Value& v, std::size_t level) {
  switch (v.kind()) {
    case Kind::array: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        indent(out, level + 1);
        append_pretty(out, e, level + 1);
      }
      indent(out, level);
      out += ']';
      return;
    }
    case Kind::object: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out += ',';
        first = false;
        indent(out, level + 1);
        append_string(out, k);
        out += ": ";
        append_pretty(out, e, level + 1);
      }
      indent(out, level);
      out += '}';
      return;
    }
    default: append_compact(out, v);
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  Cursor c(out);
  write_string(c, s);
}

std::string format_double(double d) {
  std::string s;
  append_double(s, d);
  return s;
}

void append(std::string& out, const Value& v) { append_compact(out, v); }

std::string to_string(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

std::string to_pretty_string(const Value& v) {
  std::string out;
  append_pretty(out, v, 0);
  return out;
}

// TextOutput

void TextOutput::newline() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

void TextOutput::before_value() {
  if (levels_.empty() || !levels_.back().array) return;  // top level, or right after a key
  if (!levels_.back().empty) out_ += ',';
  levels_.back().empty = false;
  if (pretty_) newline();
}

void TextOutput::null() {
  before_value();
  out_ += "null";
}
void TextOutput::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void TextOutput::u64(std::uint64_t u) {
  before_value();
  append_u64(out_, u);
}
void TextOutput::i64(std::int64_t i) {
  before_value();
  append_i64(out_, i);
}
void TextOutput::f64(double d) {
  before_value();
  append_double(out_, d);
}
void TextOutput::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}
void TextOutput::value(const Value& v) {
  before_value();
  if (pretty_) {
    append_pretty(out_, v, levels_.size());
  } else {
    append_compact(out_, v);
  }
}
void TextOutput::begin_object() {
  before_value();
  out_ += '{';
  levels_.push_back({false, true});
}
void TextOutput::key(std::string_view k) {
  if (!levels_.back().empty) out_ += ',';
  levels_.back().empty = false;
  if (pretty_) newline();
  append_string(out_, k);
  out_ += pretty_ ? ": " : ":";
}
void TextOutput::end_object() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) newline();
  out_ += '}';
}
void TextOutput::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({true, true});
}
void TextOutput::end_array() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) newline();
  out_ += ']';
}

// ValueOutput

void ValueOutput::put(Value v) {
  if (stack_.empty()) {
    result_ = std::move(v);
    return;
  }
  Value& top = stack_.back().value;
  if (top.is_array()) {
    top.as_array().push_back(std::move(v));
  } else {
    top.as_object().insert_or_assign(std::move(key_), std::move(v));
    key_.clear();
  }
}

void ValueOutput::begin_object() { stack_.push_back({Value(Object()), std::move(key_)}); }
void ValueOutput::begin_array() { stack_.push_back({Value(Array()), std::move(key_)}); }

void ValueOutput::close() {
  Level l = std::move(stack_.back());
  stack_.pop_back();
  key_ = std::move(l.key);
  put(std::move(l.value));
}

void ValueOutput::end_object() { close(); }
void ValueOutput::end_array() { close(); }

}  // namespace base::json
