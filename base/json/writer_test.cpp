#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
