#include "base/json/writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json {

namespace {

// The escaped form of each byte: its text (up to six bytes) and its length, 0 for a byte written as is. An entry
// is stored whole (eight bytes) and the output moves on by its length.
struct Escape {
  char text[7];
  std::uint8_t size;
};
constexpr std::array<Escape, 256> make_escapes() {
  std::array<Escape, 256> t{};
  constexpr char hex[] = "0123456789abcdef";
  for (int c = 0; c < 0x20; ++c) t[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]}, 6};
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  t['\b'] = {{'\\', 'b'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  t['\n'] = {{'\\', 'n'}, 2};
  t['\f'] = {{'\\', 'f'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  return t;
}
constexpr auto kEscapes = make_escapes();

// Text is written at a cursor (a char* passed along and handed back by each writing function, so that it stays
// in a register). room() makes space before each piece is written; the text before the cursor is never looked
// at again, so the space need not follow it. The text goes first into the string's spare storage when it has
// plenty, else into a buffer on the stack; what does not fit there goes into blocks of growing size, and
// finish() hands it all to the string at once. A small document so costs one allocation of its exact size, and
// a large one is never copied to make room for more.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), start_(out.size()) {
    if (out.capacity() - start_ >= sizeof stack_) {
      in_string_ = true;
      out.resize_and_overwrite(out.capacity(), [](char*, std::size_t k) { return k; });
      limit_ = out.data() + out.size();
    } else {
      limit_ = stack_ + sizeof stack_;
    }
  }
  // Text not finished (an allocation failed) is taken back out of the string.
  ~Sink() {
    if (!finished_) out_.resize(start_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  char* begin() { return in_string_ ? out_.data() + start_ : stack_; }

  // Where at least n bytes can be written next.
  char* room(char* o, std::size_t n) {
    if (static_cast<std::size_t>(limit_ - o) < n) [[unlikely]]
      return next_block(o, n);
    return o;
  }

  void finish(char* o) {
    if (blocks_.empty()) {
      if (in_string_) {
        out_.resize(static_cast<std::size_t>(o - out_.data()));
      } else {
        out_.append(stack_, static_cast<std::size_t>(o - stack_));
      }
    } else {
      blocks_.back().used = static_cast<std::size_t>(o - blocks_.back().data.get());
      std::size_t total = stack_used_;
      for (const auto& b : blocks_) total += b.used;
      // The size is taken from here, not from the operation's argument: a growing library string may pass its
      // new capacity there instead.
      const std::size_t size = out_.size() + total;
      out_.resize_and_overwrite(size, [this, size](char* p, std::size_t) {
        char* at = p + size;
        for (auto b = blocks_.rbegin(); b != blocks_.rend(); ++b) {
          at -= b->used;
          std::memcpy(at, b->data.get(), b->used);
        }
        std::memcpy(at - stack_used_, stack_, stack_used_);
        return size;
      });
    }
    finished_ = true;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t used = 0;
  };
  static constexpr std::size_t kFirstBlock = 64 * 1024;
  static constexpr std::size_t kLargestBlock = 1024 * 1024;

  [[gnu::noinline]] char* next_block(char* o, std::size_t n) {
    // Each block twice the one before, up to the largest size.
    std::size_t size = std::min(kFirstBlock << std::min<std::size_t>(blocks_.size(), 4), kLargestBlock);
    if (!blocks_.empty()) {
      blocks_.back().used = static_cast<std::size_t>(o - blocks_.back().data.get());
    } else if (in_string_) {
      out_.resize(static_cast<std::size_t>(o - out_.data()));  // the text so far stays where it is
    } else {
      stack_used_ = static_cast<std::size_t>(o - stack_);
    }
    size = std::max(size, n);
    blocks_.push_back({std::unique_ptr<char[]>(new char[size]), 0});
    limit_ = blocks_.back().data.get() + size;
    return blocks_.back().data.get();
  }

  std::string& out_;
  const std::size_t start_;
  char* limit_;
  bool in_string_ = false;
  bool finished_ = false;
  std::size_t stack_used_ = 0;
  std::vector<Block> blocks_;
  char stack_[4096];
};

// The longest text written for one number.
constexpr std::size_t kNumberRoom = 48;

// Room asked for past a string's worst case: the last escape is stored as eight bytes, and a key's ":" goes
// here without a check of its own.
constexpr std::size_t kStringSlack = 16;

char* write_escape(char* o, unsigned char c) {
  std::memcpy(o, kEscapes[c].text, 8);
  return o + kEscapes[c].size;
}

// The shortest digits of a positive finite double and the place of the decimal point among them (kk digits
// before it: 0 or less puts zeros after the point, more than the digits puts zeros before it).
struct Digits {
  char digits[48];  // at most 17 used; the rest lets them be copied in fixed pieces
  int n = 0;
  int kk = 0;
};

// A positive double a with few significant digits: the first k for which a * 10^k, rounded to a whole number
// m below 10^15, reads back as m / 10^k. That division is exact in its rounding (m and 10^k are exact doubles),
// so m / 10^k is what a correct reader makes of the text. No coarser k was passed over: below 10^15 the product
// is within 0.2 of the nearest multiple that reads back, so it rounds to it, and a's rounding interval is
// symmetric (powers of two, whose interval is narrower below, take this path only when whole). The nearest
// multiple is also the one the general path picks among digits of the same length.
bool few_digits(double a, Digits& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr double kLimit = 1e15;
  constexpr double kRound = 4503599627370496.0;  // 2^52: adding and taking it away rounds to a whole number
  const bool power_of_two = (std::bit_cast<std::uint64_t>(a) & ((std::uint64_t{1} << 52) - 1)) == 0;
  for (int k = 0; k <= 22; ++k) {
    const double x = a * kPow10[k];
    if (x >= kLimit) return false;
    const double m = (x + kRound) - kRound;
    // Far from a whole number: no division needed to know it does not read back.
    if (std::fabs(x - m) <= x * 0x1p-50 + 0x1p-60 && m / kPow10[k] == a) {
      if (power_of_two && k > 0) return false;
      auto r = std::to_chars(out.digits, out.digits + sizeof out.digits, static_cast<std::uint64_t>(m));
      const int n = static_cast<int>(r.ptr - out.digits);
      out.kk = n - k;
      out.n = n;
      while (out.n > 1 && out.digits[out.n - 1] == '0') --out.n;
      return true;
    }
    if (power_of_two) return false;
  }
  return false;
}

// The shortest digits as the library's round-trip conversion gives them.
void shortest_digits(double a, Digits& out) {
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific);
  const char* p = sci;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.n++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  out.kk = exp + 1;
}

// The digits and zeros are copied in pieces of a fixed size (past what is kept), which the room for a number
// allows: no piece reaches beyond 42 bytes from where the number starts.
char* write_digits(char* o, const Digits& d) {
  const int n = d.n;
  const int kk = d.kk;
  const char* digits = d.digits;
  if (n <= kk && kk <= 16) {
    std::memcpy(o, digits, 24);
    o += n;
    std::memset(o, '0', 16);
    o += kk - n;
    std::memcpy(o, ".0", 2);
    o += 2;
  } else if (0 < kk && kk <= 16) {
    std::memcpy(o, digits, 16);
    o += kk;
    *o++ = '.';
    std::memcpy(o, digits + kk, 24);
    o += n - kk;
  } else if (-5 < kk && kk <= 0) {
    static constexpr char kPoint[8] = {'0', '.', '0', '0', '0', '0', '0', '0'};
    std::memcpy(o, kPoint, 8);
    o += 2 - kk;
    std::memcpy(o, digits, 24);
    o += n;
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, 24);
      o += n - 1;
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, kk - 1).ptr;
  }
  return o;
}

char* write_double(char* o, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  if (std::signbit(d)) *o++ = '-';
  const double a = std::fabs(d);
  Digits digits;
  if (a == 0 || !few_digits(a, digits)) shortest_digits(a, digits);
  return write_digits(o, digits);
}

// A string is escaped a piece at a time, so that the room asked for (six bytes for every byte, should each
// need a \u escape) stays small for long strings.
constexpr std::size_t kStringPiece = 4096;

#if defined(__SSE2__)
// Bit i set for each of the sixteen bytes of v that needs an escape.
unsigned escape_bits(__m128i v) {
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}

// Writes the first r bytes of v (fewer than sixteen) as escaped text, from the first one to escape, k, on.
// Each round stores sixteen bytes whole and moves on to the next byte to escape, or to the end (marked by a
// bit of its own).
[[gnu::noinline]] char* write_short_escapes(char* o, __m128i v, unsigned r, unsigned k) {
  alignas(16) char copy[32];
  _mm_store_si128(reinterpret_cast<__m128i*>(copy), v);
  const char* q = copy;
  for (;;) {
    o = write_escape(o + k, static_cast<unsigned char>(q[k]));
    q += k + 1;
    r -= k + 1;
    v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    k = static_cast<unsigned>(__builtin_ctz(escape_bits(v) | (1u << r)));
    if (k == r) return o + r;
  }
}

// Writes the first r bytes of v (fewer than sixteen) as escaped text.
inline char* write_short(char* o, __m128i v, unsigned r) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
  const auto k = static_cast<unsigned>(__builtin_ctz(escape_bits(v) | (1u << r)));
  if (k == r) [[likely]]
    return o + r;
  return write_short_escapes(o, v, r, k);
}
#endif

// Writes s quoted; kStringSlack bytes of room are left after it. readable is how many bytes can be read from
// s.data() on (at least s.size()): a std::string's storage holds its capacity and a terminator, which lets a
// short string be read as one block.
[[gnu::noinline]] char* write_string(Sink& sink, char* o, std::string_view s, std::size_t readable) {
  const char* const begin = s.data();
  const char* p = begin;
  const char* const end = p + s.size();
  o = sink.room(o, 6 * std::min(s.size(), kStringPiece) + 2 + kStringSlack);
  *o++ = '"';
  for (;;) {
    const char* const piece_end = p + std::min<std::size_t>(kStringPiece, static_cast<std::size_t>(end - p));
#if defined(__SSE2__)
    // Sixteen bytes at a time: stored whole, then the output stops short at the first one to escape, and the
    // next block starts right after it. The room asked for leaves space for the stored bytes past it.
    while (piece_end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      const unsigned bits = escape_bits(v);
      if (bits == 0) {
        p += 16;
        o += 16;
        continue;
      }
      const auto k = static_cast<unsigned>(__builtin_ctz(bits));
      p += k;
      o = write_escape(o + k, static_cast<unsigned char>(*p++));
    }
    // The last few bytes as one block: read in place when sixteen bytes can be read there, else from a copy
    // of the sixteen bytes they end (or of just them).
    if (p < piece_end) {
      const auto r = static_cast<unsigned>(piece_end - p);
      __m128i v;
      if (static_cast<std::size_t>(p - begin) + 16 <= readable) {
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      } else {
        alignas(16) char copy[32];
        if (piece_end - begin >= 16) {
          std::memcpy(copy, piece_end - 16, 16);
          v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(copy + 16 - r));
        } else {
          std::memcpy(copy, p, r);
          v = _mm_load_si128(reinterpret_cast<const __m128i*>(copy));
        }
      }
      o = write_short(o, v, r);
      p = piece_end;
    }
#else
    (void)readable;
    for (; p < piece_end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (kEscapes[c].size) {
        o = write_escape(o, c);
      } else {
        *o++ = *p;
      }
    }
#endif
    if (p == end) break;
    o = sink.room(o, 6 * std::min<std::size_t>(kStringPiece, static_cast<std::size_t>(end - p)) + 1 + kStringSlack);
  }
  *o++ = '"';
  return o;
}

// A short std::string is read as one block from its storage (which holds at least sixteen bytes).
inline char* write_string(Sink& sink, char* o, const std::string& s) {
#if defined(__SSE2__)
  if (s.size() < 16 && s.capacity() >= 15) {
    o = sink.room(o, 6 * 15 + 2 + kStringSlack);
    *o = '"';
    o = write_short(o + 1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data())),
                    static_cast<unsigned>(s.size()));
    *o = '"';
    return o + 1;
  }
#endif
  return write_string(sink, o, s, s.capacity() + 1);
}

char* write_number(Sink& sink, char* o, const Value& v) {
  o = sink.room(o, kNumberRoom);
  switch (v.kind()) {
    case Kind::unsigned_integer: return std::to_chars(o, o + kNumberRoom, v.as_u64()).ptr;
    case Kind::signed_integer: return std::to_chars(o, o + kNumberRoom, v.as_i64()).ptr;
    default: return write_double(o, v.as_double());
  }
}

char* write_literal(Sink& sink, char* o, std::string_view s) {
  o = sink.room(o, 8);
  std::memcpy(o, s.data(), s.size());
  return o + s.size();
}

char* write_char(Sink& sink, char* o, char c) {
  o = sink.room(o, 1);
  *o = c;
  return o + 1;
}

char* write_container(Sink& sink, char* o, const Value& v);

// A scalar is written in place; a container by the function below, which writes its members this way.
[[gnu::always_inline]] inline char* write_compact(Sink& sink, char* o, const Value& v) {
  switch (v.kind()) {
    case Kind::null: return write_literal(sink, o, "null");
    case Kind::boolean: return write_literal(sink, o, v.as_bool() ? std::string_view("true") : "false");
    case Kind::unsigned_integer:
    case Kind::signed_integer:
    case Kind::floating: return write_number(sink, o, v);
    case Kind::string: return write_string(sink, o, v.as_string());
    case Kind::array:
    case Kind::object: return write_container(sink, o, v);
  }
  return o;
}

// Writes lead (the bracket or the comma before the member), the key quoted and the colon.
inline char* write_key(Sink& sink, char* o, char lead, const std::string& k) {
#if defined(__SSE2__)
  if (k.size() < 16 && k.capacity() >= 15) {
    o = sink.room(o, 6 * 15 + 4 + kStringSlack);
    o[0] = lead;
    o[1] = '"';
    o = write_short(o + 2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.data())),
                    static_cast<unsigned>(k.size()));
    o[0] = '"';
    o[1] = ':';
    return o + 2;
  }
#endif
  o = write_char(sink, o, lead);
  o = write_string(sink, o, k, k.capacity() + 1);
  *o++ = ':';
  return o;
}

[[gnu::noinline]] char* write_container(Sink& sink, char* o, const Value& v) {
  if (v.kind() == Kind::array) {
    const auto& a = v.as_array();
    if (a.empty()) return write_literal(sink, o, "[]");
    char lead = '[';
    for (const auto& e : a) {
      o = write_char(sink, o, lead);
      lead = ',';
      o = write_compact(sink, o, e);
    }
    return write_char(sink, o, ']');
  }
  const auto& members = v.as_object();
  if (members.empty()) return write_literal(sink, o, "{}");
  char lead = '{';
  for (const auto& [k, e] : members) {
    o = write_key(sink, o, lead, k);
    lead = ',';
    o = write_compact(sink, o, e);
  }
  return write_char(sink, o, '}');
}

void append_compact(std::string& out, const Value& v) {
  Sink sink(out);
  sink.finish(write_compact(sink, sink.begin(), v));
}

void append_u64(std::string& out, std::uint64_t u) {
  char text[kNumberRoom];
  out.append(text, std::to_chars(text, text + kNumberRoom, u).ptr);
}

void append_i64(std::string& out, std::int64_t i) {
  char text[kNumberRoom];
  out.append(text, std::to_chars(text, text + kNumberRoom, i).ptr);
}

void append_double(std::string& out, double d) {
  char text[kNumberRoom];
  out.append(text, write_double(text, d));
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
  Sink sink(out);
  sink.finish(write_string(sink, sink.begin(), s, s.size()));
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
