#include "base/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

// The end of the run of bytes from p that are written as they are. Eight bytes are tested at a time: a quote, a
// backslash or a control character sets the high bit of its byte in m. A borrow can set bits above a byte
// that matches, never below, so the lowest bit set marks the first byte that needs an escape.
const char* plain_run_end(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t m =
        zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs);
    if (m != 0) return p + __builtin_ctzll(m) / 8;
    p += 8;
  }
  while (p < end && !kEscape[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(buf, 6);
    }
  }
}

void append_u64(std::string& out, std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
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
  char buf[48];
  char* o = buf;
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
    o = std::to_chars(o, buf + sizeof buf, kk - 1).ptr;
  }
  out.append(buf, o);
}

void append_compact(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Kind::unsigned_integer: append_u64(out, v.as_u64()); return;
    case Kind::signed_integer: append_i64(out, v.as_i64()); return;
    case Kind::floating: append_double(out, v.as_double()); return;
    case Kind::string: append_string(out, v.as_string()); return;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, e);
      }
      out += ']';
      return;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        append_string(out, k);
        out += ':';
        append_compact(out, e);
      }
      out += '}';
      return;
    }
  }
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
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* run = p;
    p = plain_run_end(p, end);
    out.append(run, p);
    if (p == end) break;
    append_escape(out, static_cast<unsigned char>(*p++));
  }
  out += '"';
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
