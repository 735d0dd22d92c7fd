#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/json/reader.hpp"

namespace base::json {
namespace {

Value nested_arrays(int depth) {
  Value v = Array{};
  for (int i = 1; i < depth; ++i) v = Array{std::move(v)};
  return v;
}

TEST(Writer, CompactAndPrettyForms) {
  struct Case {
    Value value;
    std::string compact;
    std::string pretty;
  };
  const Case cases[] = {
      {Value(), "null", "null"},
      {Value(true), "true", "true"},
      {Value(1.0), "1.0", "1.0"},
      {Value(std::nan("")), "null", "null"},
      {Value(std::numeric_limits<double>::infinity()), "null", "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null", "null"},
      {Value(Array{}), "[]", "[]"},
      {Value(Object{}), "{}", "{}"},
      {Value(std::string("\x01\x7F\"\\/\b\t\n\f\r\x1f é")), "\"\\u0001\x7F\\\"\\\\/\\b\\t\\n\\f\\r\\u001f é\"",
       "\"\\u0001\x7F\\\"\\\\/\\b\\t\\n\\f\\r\\u001f é\""},
      {Value(Object{{"b", 1}, {"a", Array{1, Value(Object{}), Value(Array{})}}}),
       R"({"a":[1,{},[]],"b":1})",
       "{\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"b\": 1\n}"},
      {Value(Array{Value(Object{{"k", Value(Array{Value(-1)})}})}), R"([{"k":[-1]}])",
       "[\n  {\n    \"k\": [\n      -1\n    ]\n  }\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.value), c.compact);
    EXPECT_EQ(to_pretty_string(c.value), c.pretty);
  }
}

TEST(Writer, EscapesAtEveryPlaceOfALongString) {
  // Long strings are scanned several bytes at a time: each character that needs an escape is found wherever it
  // stands, and the characters around it (also the space right after a control character) are kept as they are.
  struct Case {
    std::string raw;
    std::string escaped;
  };
  const Case cases[] = {
      {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x01 \x02 ", "\\u0001 \\u0002 "},
      {" ", " "},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string before(at, 'a');
      const std::string after(20, 'b');
      std::string out = "x";
      append_string(out, before + c.raw + after);
      EXPECT_EQ(out, "x\"" + before + c.escaped + after + "\"") << at;
    }
  }
}

TEST(Writer, DoublesInShortestRoundTripForm) {
  struct Case {
    double d;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {5.0, "5.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.d), c.text);
    auto back = parse(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->as_double(), c.d) << c.text;
  }
}

// The shortest digits and decimal exponent of a written double, as "digits e exponent" (sign and layout apart),
// so that they can be set beside those of the library's own shortest round-trip conversion.
std::string digits_of(std::string_view text) {
  if (text.front() == '-') text.remove_prefix(1);
  std::string digits;
  int point = -1;
  int exp = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      point = static_cast<int>(digits.size());
    } else if (c == 'e') {
      const std::size_t at = i + 1 + (text[i + 1] == '+' ? 1 : 0);
      std::from_chars(text.data() + at, text.data() + text.size(), exp);
      break;
    } else {
      digits += c;
    }
  }
  if (point < 0) point = static_cast<int>(digits.size());
  // Leading and trailing zeros carry no digit.
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  point -= static_cast<int>(lead);
  digits.erase(0, lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return "0e0";
  return digits + "e" + std::to_string(point - 1 + exp);
}

std::string library_digits(double d) {
  char text[64];
  auto r = std::to_chars(text, text + sizeof text, d, std::chars_format::scientific);
  return digits_of(std::string_view(text, static_cast<std::size_t>(r.ptr - text)));
}

TEST(Writer, DoublesWithFewDigitsMatchTheLibrarysShortestForm) {
  // Doubles of few significant digits take a shorter path than the general one; their digits must be the very
  // ones of the general path, whatever the number.
  std::mt19937_64 rng(11);
  std::vector<double> values = {0.1, 0.2, 0.3, 0.7, 1.5e-1, 12.325, 0.123456, 3.25, 9.999, 99.99, 1e-7, 2.5e-8,
                                0.5, 0.25, 0.125, 2.0, 4.0, 1024.0, 0x1p-20, 0x1p40, 123456789012345.0,
                                999999999999999.0, 1e15 - 0.5, 4503599627370495.5, 0.1 + 0.2, 1.0 / 3.0,
                                2.2250738585072014e-308, 4.9e-324, 1e-5, 123.456e-3, 5e-1, 9.5, 0.95, 0.095};
  // Every power of two: its rounding interval is narrower below than above.
  for (int e = -1074; e <= 1023; ++e) values.push_back(std::ldexp(1.0, e));
  // Decimals of up to 15 digits at every scale, and their neighbours one unit in the last place away.
  for (int i = 0; i < 40000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 15);
    std::uint64_t m = rng() % 1000000000000000ULL;
    for (int k = digits; k < 15; ++k) m /= 10;
    const int exp = static_cast<int>(rng() % 40) - 25;
    const double d = std::stod(std::to_string(m) + "e" + std::to_string(exp));
    values.push_back(d);
    values.push_back(std::nextafter(d, 0.0));
    values.push_back(std::nextafter(d, 1e300));
  }
  // Doubles of any bit pattern.
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  int checked = 0;
  for (double d : values) {
    for (double v : {d, -d}) {
      const std::string text = format_double(v);
      ASSERT_EQ(digits_of(text), library_digits(v)) << text;
      ASSERT_EQ(text.front() == '-', std::signbit(v)) << text;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

// Each byte escaped on its own, one at a time: the plain form the writer's blocks must agree with.
std::string escaped_bytewise(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

TEST(Writer, StringsOfEveryLengthWithEscapesAnywhere) {
  // Strings are written in blocks of sixteen bytes and a last block of fewer, read in place or from a copy:
  // every length, dense and sparse escapes, and runs of them, give the same text as escaping each byte by
  // itself.
  std::mt19937 rng(5);
  const char specials[] = {'"', '\\', '\n', '\t', '\x01', '\x1f', '\0', '\x7f', '\xc3', '\xa9', '/', ' '};
  for (std::size_t len = 0; len <= 70; ++len) {
    for (int density : {0, 2, 6, 16}) {
      for (int round = 0; round < 20; ++round) {
        std::string s;
        for (std::size_t i = 0; i < len; ++i) {
          const bool special = density && rng() % density == 0;
          s += special ? specials[rng() % sizeof specials] : static_cast<char>('a' + rng() % 26);
        }
        std::string out;
        append_string(out, s);
        ASSERT_EQ(out, escaped_bytewise(s)) << len << " " << density;
        // A string value is read from its storage, which may reach past its end.
        Value spare(s);
        spare.as_string().reserve(len + 40);
        EXPECT_EQ(to_string(Value(s)), out);
        EXPECT_EQ(to_string(spare), out);
        EXPECT_EQ(to_string(Value(Object{{s, s}})), "{" + out + ":" + out + "}");
      }
    }
  }
}

TEST(Writer, LargeTextAcrossBlocksAndIntoSpareStorage) {
  // Text larger than the first buffer and than several blocks comes out whole, and so does text appended to a
  // string with room to spare or with text of its own already.
  std::mt19937 rng(9);
  Array items;
  std::string expected = "[";
  for (int i = 0; i < 4000; ++i) {
    std::string s(rng() % 3000, 'x');
    for (auto& c : s)
      if (rng() % 8 == 0) c = '\n';
    Value item = Object{{"n", i}, {"s", s}, {"long", std::string(i % 7 == 0 ? 9000 : 0, '"')}};
    if (i) expected += ',';
    expected += to_string(item);
    items.push_back(std::move(item));
  }
  expected += ']';
  const Value v(std::move(items));
  ASSERT_GT(expected.size(), 4u << 20);
  EXPECT_EQ(to_string(v), expected);

  std::string spare = "prefix ";
  spare.reserve(100000);
  append(spare, v);
  EXPECT_EQ(spare, "prefix " + expected);

  std::string small_then_large = "p";
  append(small_then_large, Value(1.5));
  append(small_then_large, v);
  EXPECT_EQ(small_then_large, "p1.5" + expected);

  // Text of its own in the string, with its storage full or half full: the joined text takes a size between
  // the string's capacity and twice it.
  const std::string long_string(1000, 'b');
  const Value medium = Array(v.as_array().begin(), v.as_array().begin() + 100);
  const std::string medium_text = to_string(medium);
  for (std::size_t before : {1u, 700u, 1009u, 3000u, 5000u}) {
    for (bool reserved : {false, true}) {
      std::string out(before, 'x');
      if (reserved) out.reserve(before * 2);
      append_string(out, long_string);
      EXPECT_EQ(out, std::string(before, 'x') + '"' + long_string + '"') << before << " " << reserved;
      out.resize(before);
      append(out, medium);
      EXPECT_EQ(out, std::string(before, 'x') + medium_text) << before << " " << reserved;
    }
  }
}

TEST(Writer, DeepNestingReadsBackUpToTheLimit) {
  std::string at_limit = to_string(nested_arrays(127));
  ASSERT_TRUE(parse(at_limit));
  auto over = parse(to_string(nested_arrays(128)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "recursion limit exceeded");
}

TEST(Writer, TextOutputMatchesValueWriters) {
  // The event writer used by the record mappings must give the same bytes as the Value writers.
  Value v = Object{{"z", Array{1, "two", Value(Object{{"x", nullptr}}), Value(Array{})}}, {"e", Value(Object{})},
                   {"n", -3}, {"d", 2.0}};
  for (bool pretty : {false, true}) {
    std::string out;
    TextOutput o(out, pretty);
    o.begin_object();
    for (const auto& [k, e] : v.as_object()) {
      o.key(k);
      if (k == "z") {
        o.begin_array();
        o.u64(1);
        o.string("two");
        o.value(e.as_array()[2]);
        o.begin_array();
        o.end_array();
        o.end_array();
      } else if (k == "e") {
        o.begin_object();
        o.end_object();
      } else {
        o.value(e);
      }
    }
    o.end_object();
    EXPECT_EQ(out, pretty ? to_pretty_string(v) : to_string(v));
  }
}

}  // namespace
}  // namespace base::json
