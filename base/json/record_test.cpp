#include "base/json/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/testdata/sample_records.hpp"


namespace base::json {
namespace {

using namespace sample;

// The outcome of reading text as T, then of reading the same text parsed into a Value, written back compact.
template <class T>
std::string from_text(std::string_view text) {
  auto r = read<T>(text);
  if (!r) return r.error().to_string();
  return "ok " + write(*r).value();
}

template <class T>
std::string via_value(std::string_view text) {
  auto v = parse(text);
  if (!v) return "unparsable";
  auto r = from_value<T>(*v);
  if (!r) return r.error().to_string();
  return "ok " + write(*r).value();
}

struct Case {
  std::string input;
  std::string text;   // result of reading from text
  std::string value;  // result of reading from the parsed value; empty: the text result without its position
};

std::string strip_position(const std::string& s) {
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

template <class T>
void check_table(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(from_text<T>(c.input), c.text) << c.input;
    EXPECT_EQ(via_value<T>(c.input), c.value.empty() ? strip_position(c.text) : c.value) << c.input;
  }
}

const std::string kAgent =
    R"(ok {"id":"a","name":"n","system_prompt":"s","model":{"provider":"anthropic","model":"m"},"max_turns":24})";

TEST(Record, ObjectArrayAndValueForms) {
  check_table<AgentSpec>({
      {R"({"id":"a","name":"n","system_prompt":"s","model":{"provider":"anthropic","model":"m"}})", kAgent, ""},
      {R"({"model":{"model":"m","provider":"anthropic"},"system_prompt":"s","name":"n","id":"a"})", kAgent, ""},
      {R"(["a","n","s",["anthropic","m"]])", kAgent, ""},
      {R"(["a","n","s",["anthropic","m",null],24,null,[]])", kAgent, ""},
      {R"({"id":"a","name":"n","system_prompt":"s","model":{"provider":{"anthropic":null},"model":"m","base_url":null},"platform_id":null})",
       kAgent, ""},
      {R"({"id":"a","name":"n","system_prompt":"s","model":["velmor","m","http://x"],"max_turns":0,"platform_id":"p","tools_enabled":["t"]})",
       R"(ok {"id":"a","name":"n","system_prompt":"s","model":{"provider":"velmor","model":"m","base_url":"http://x"},"max_turns":0,"platform_id":"p","tools_enabled":["t"]})",
       ""},
      {R"({"junk":{"a":[1,{"b":null}]},"id":"a","name":"n","system_prompt":"s","model":["open_ai_compat","m"],"junk":2})",
       R"(ok {"id":"a","name":"n","system_prompt":"s","model":{"provider":"open_ai_compat","model":"m"},"max_turns":24})",
       ""},
  });
}

TEST(Record, Failures) {
  check_table<AgentSpec>({
      {"{}", "missing field `id` at line 1 column 2", ""},
      {R"({"Name":"x","id":"i"})", "missing field `name` at line 1 column 21", ""},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14", "missing field `name`"},
      {R"("x")", "invalid type: string \"x\", expected struct AgentSpec at line 1 column 3", ""},
      {"null", "invalid type: null, expected struct AgentSpec at line 1 column 4", ""},
      {"true", "invalid type: boolean `true`, expected struct AgentSpec at line 1 column 4", ""},
      {"[]", "invalid length 0, expected struct AgentSpec with 7 elements at line 1 column 2", ""},
      {R"(["a","n","s"])", "invalid length 3, expected struct AgentSpec with 7 elements at line 1 column 13", ""},
      {R"(["a","n","s",["velmor","m"],1,null,[],9])", "trailing characters at line 1 column 39",
       "invalid length 8, expected fewer elements in array"},
      {R"(["a","n","s",["velmor","m"],1,null,[],])", "trailing comma at line 1 column 39", "unparsable"},
      {R"({"model":"m"})", "invalid type: string \"m\", expected struct ModelRef at line 1 column 12", ""},
      {R"({"model":[]})", "invalid length 0, expected struct ModelRef with 3 elements at line 1 column 11", ""},
      {R"({"model":["velmor"]})", "invalid length 1, expected struct ModelRef with 3 elements at line 1 column 19", ""},
      {R"({"model":["velmor","m",null,1]})", "trailing characters at line 1 column 29",
       "invalid length 4, expected fewer elements in array"},
      {R"({"max_turns":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 15", ""},
      {R"({"max_turns":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 23", ""},
      {R"({"max_turns":10.5})", "invalid type: floating point `10.5`, expected u32 at line 1 column 17", ""},
      {R"({"max_turns":5.0})", "invalid type: floating point `5.0`, expected u32 at line 1 column 16", ""},
      {R"({"max_turns":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 15", ""},
      {R"({"max_turns":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 16", ""},
      {R"({"tools_enabled":null})", "invalid type: null, expected a sequence at line 1 column 21", ""},
      {R"({"tools_enabled":{}})", "invalid type: map, expected a sequence at line 1 column 17", ""},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9", ""},
      {R"({"model":"a\"b\n"})", "invalid type: string \"a\\\"b\\n\", expected struct ModelRef at line 1 column 17", ""},
      {R"({"model":{"provider":"Anthropic"}})",
       "unknown variant `Anthropic`, expected one of `anthropic`, `open_ai_compat`, `velmor` at line 1 column 32", ""},
      {R"({"model":{"provider":{"anthropic":1}}})", "invalid type: integer `1`, expected unit at line 1 column 35", ""},
      {R"({"id":"a","name":"n","system_prompt":"s","model":{"provider":"velmor"}})",
       "missing field `model` at line 1 column 70", ""},
      {R"({"id":"a","junk":"unclosed)", "EOF while parsing a string at line 1 column 26", "unparsable"},
  });
}

TEST(Record, ErrorPathNamesTheNestedValue) {
  struct PathCase {
    std::string input;
    std::string shown;
  };
  const PathCase cases[] = {
      {R"({"model":{"provider":"x"}})",
       "model.provider: unknown variant `x`, expected one of `anthropic`, `open_ai_compat`, `velmor` at line 1 column 24"},
      {R"({"tools_enabled":["a",1]})", "tools_enabled[1]: invalid type: integer `1`, expected a string at line 1 column 23"},
      {R"(["a","n","s",["velmor",2]])", "[3][1]: invalid type: integer `2`, expected a string at line 1 column 24"},
      {R"({"model":{}})", "model: missing field `provider` at line 1 column 11"},
      {"{}", "missing field `id` at line 1 column 2"},
      // A member that the record does not name is skipped under its own key.
      {R"({"junk":{"a":[1,]}})", "junk: expected value at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto r = read<AgentSpec>(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().to_string_with_path(), c.shown);
  }
}

// Callers answer malformed text and text that does not fit differently.
TEST(Record, SyntaxAndDataFaultsAreTold) {
  struct CategoryCase {
    std::string input;
    Category category;
  };
  const CategoryCase cases[] = {
      {R"({"id":)", Category::syntax},
      {"", Category::syntax},
      {R"(["a","n","s",["velmor","m"]] x)", Category::syntax},
      {R"(["a","n","s",["velmor","m"],1,null,[],9])", Category::syntax},
      {R"({"model":{"provider":1}})", Category::syntax},
      {"{}", Category::data},
      {R"({"name":1})", Category::data},
      {"[]", Category::data},
      {R"({"id":"a","id":"a"})", Category::data},
  };
  for (const auto& c : cases) {
    auto r = read<AgentSpec>(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().category, c.category) << c.input << ": " << r.error().to_string();
  }
}

TEST(Record, IntegerWidthsAndNumbers) {
  check_table<Widths>({
      {R"({"u8":255,"i16":-32768,"u64":18446744073709551615,"i64":-9223372036854775808,"f":1,"flag":true})",
       R"(ok {"u8":255,"i16":-32768,"u64":18446744073709551615,"i64":-9223372036854775808,"f":1.0,"flag":true})", ""},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9", ""},
      {R"({"i16":70000})", "invalid value: integer `70000`, expected i16 at line 1 column 12", ""},
      {R"({"i16":-70000})", "invalid value: integer `-70000`, expected i16 at line 1 column 13", ""},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9", ""},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 27", ""},
      {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26",
       ""},
      {R"({"i64":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 10", ""},
      {R"({"f":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 8", ""},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9", ""},
      {R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 14", ""},
      {R"({"flag":tru})", "expected ident at line 1 column 12", "unparsable"},
      {R"({"flag":f)", "EOF while parsing a value at line 1 column 9", "unparsable"},
      {R"({"flag":false,"f":-12.5e-1})", R"(ok {"u8":0,"i16":0,"u64":0,"i64":0,"f":-1.25,"flag":false})", ""},
  });
}

TEST(Record, UnknownMembers) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  check_table<InputContext>({
      {"{}", R"(ok {"text":"","images":[]})", ""},
      {R"(["t"])", R"(ok {"text":"t","images":[]})", ""},
      {R"({"text":"a","x":1})", "unknown field `x`, expected `text` or `images` at line 1 column 15", ""},
  });
  // A skipped member may nest deeper than the limit; reading it into a value may not.
  check_table<AgentSpec>({
      {R"({"id":"a","name":"n","system_prompt":"s","model":["velmor","m"],"junk":)" + deep + "}",
       R"(ok {"id":"a","name":"n","system_prompt":"s","model":{"provider":"velmor","model":"m"},"max_turns":24})",
       "unparsable"},
      {R"({"junk":)" + deep + "]}", "expected `,` or `}` at line 1 column 409", "unparsable"},
  });
  auto nested_value = read<Manifest>(R"({"version":"1","files":{},"extra":)" + deep + "}");
  ASSERT_FALSE(nested_value);
  EXPECT_EQ(nested_value.error().to_string(), "recursion limit exceeded at line 1 column 161");

  // Where the product caps the nesting of the whole input, a skipped member is held to the limit as one read
  // into a value is: the record's own object and 126 levels inside it pass, the next bracket is refused.
  const std::string prefix = R"({"junk":)";
  const std::string rest = R"(,"id":"a","name":"n","system_prompt":"s","model":["velmor","m"]})";
  for (std::size_t levels : {std::size_t{126}, std::size_t{127}, std::size_t{200}}) {
    const std::string text = prefix + std::string(levels, '[') + std::string(levels, ']') + rest;
    auto capped = read<AgentSpec>(text, {.limit_skipped_nesting = true});
    EXPECT_TRUE(read<AgentSpec>(text)) << levels;
    if (levels < kMaxDepth) {
      EXPECT_TRUE(capped) << levels << ": " << capped.error().to_string();
    } else {
      ASSERT_FALSE(capped) << levels;
      EXPECT_EQ(capped.error().to_string(), "recursion limit exceeded at line 1 column " +
                                                std::to_string(prefix.size() + kMaxDepth))
          << levels;
    }
  }
}

// A skipped value is checked as the reader reads it, without building it: after a comma a value (or a key)
// must follow, a control character is placed before itself, and numbers are checked for their form only.
TEST(Record, SkippedMembersAreCheckedForTheirFormOnly) {
  check_table<AgentSpec>({
      {R"({"junk":[1,],"id":"a"})", "expected value at line 1 column 12", "unparsable"},
      {R"({"junk":{"a":1,},"id":"a"})", "key must be a string at line 1 column 16", "unparsable"},
      {"{\"junk\":\"a\x01b\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10",
       "unparsable"},
      {"{\"junk\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10",
       "unparsable"},
      {R"({"junk":[tru,1]})", "expected ident at line 1 column 13", "unparsable"},
      {R"({"junk":[true,falsy]})", "expected ident at line 1 column 19", "unparsable"},
      {R"({"junk":nul)", "EOF while parsing a value at line 1 column 11", "unparsable"},
      {R"({"junk":[null,false,true],"id":"a"})", "missing field `name` at line 1 column 35", ""},
      {R"({"junk":-})", "invalid number at line 1 column 10", "unparsable"},
      {R"({"junk":1.})", "invalid number at line 1 column 11", "unparsable"},
      {R"({"junk":1e99999999999})", "missing field `id` at line 1 column 22", "unparsable"},
      {"{\"id\":\"a\",\n\"id\"\n:\"b\"}", "duplicate field `id` at line 3 column 0", "missing field `name`"},
  });
  check_table<InputContext>({
      {R"({"text":"a","x" :1})", "unknown field `x`, expected `text` or `images` at line 1 column 16", ""},
      {"{\"images\": \n {}}", "invalid type: map, expected a sequence at line 2 column 1", ""},
  });
}

// The key, a string read and a string skipped in the last bytes of the text, each read from the text's own last
// block: after a string full of quotes and backslashes that lies in that block too, in texts on both sides of
// sixteen and thirty-two bytes, each reads as it does with room after it.
TEST(Record, MembersInTheLastBytesReadAsWithRoomAfterThem) {
  const std::string bodies[] = {"",     "a",     "abc\\\"d", "\\u00e9x",         "\xC3\xA9",
                                "\xC3", "a\x01", "\\q",      "0123456789abcdef0"};
  for (std::size_t escapes = 0; escapes < 20; ++escapes) {
    std::string first = "\"";
    for (std::size_t i = 0; i < escapes; ++i) first += "\\\"";
    first += "\"";
    for (const auto& body : bodies) {
      const std::string heads[] = {R"({"provider":"velmor","junk":)" + first + R"(,"model":")",
                                   R"({"provider":"velmor","model":)" + first + R"(,"junk":")"};
      for (const auto& head : heads) {
        const std::string text = head + body + "\"}";
        const std::string roomy = head + body + "\"" + std::string(40, ' ') + "}";
        EXPECT_EQ(from_text<ModelRef>(text), from_text<ModelRef>(roomy)) << testing::PrintToString(text);
      }
    }
  }
}

// Random values, well-formed or with one byte changed, spaced or compact, skipped as an unknown member: the
// skip accepts exactly what the reader accepts, but for the range of numbers, which it does not check (and it
// has no nesting limit, which none reaches here); the member after it is then read from where the skipped
// value ends.
std::string random_value(std::mt19937& rng, int depth) {
  const char* const strings[] = {"",    "a",       "plain text that runs on past the edge of a block of sixty",
                                 "\\n", "\\u00e9", "\\ud83d\\ude00",
                                 "é€😀", "x\\\"y",  "\\/\\b\\f\\r\\t\\\\"};
  const char* const scalars[] = {"0", "-1", "12.5", "1e3", "-0.25E-2", "true", "false", "null", "123456789012"};
  const int kind = static_cast<int>(rng() % (depth < 4 ? 4 : 2));
  if (kind == 0) return std::string("\"") + strings[rng() % std::size(strings)] + "\"";
  if (kind == 1) return scalars[rng() % std::size(scalars)];
  const bool object = kind == 2;
  std::string v(1, object ? '{' : '[');
  const int n = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    if (i) v += ',';
    if (object) v += "\"k" + std::to_string(rng() % 100) + "\":";
    v += random_value(rng, depth + 1);
  }
  v += object ? '}' : ']';
  return v;
}

TEST(Record, SkippedValuesAreAcceptedExactlyWhenTheReaderAcceptsThem) {
  // Near misses of every kind of token first, each after strings of every length, so that it stands at every
  // place of a window of sixty-four bytes.
  const std::string near_misses[] = {
      "01",           "-",           "-x",          "1.",        "1.e5",       "1e",           "1e+",
      ".5",           "+1",          "0x1",         "tru",       "truex",      "nul",          "fals",
      "[1,]",         "[,1]",        "[1 2]",       "{\"a\"1}",  "{\"a\":}",   "{\"a\":1,}",   "{,}",
      "{1:2}",        "{\"a\":1",    "[[]",         "[]]",       "{]",         "[}",           "\"\\x\"",
      "\"\\u12\"",    "\"\\ud800\"", "\"\\udc00\"", "\"a\x01\"", "\"\xC3\"",   "\"\xC3\xA9\"", "\"abc",
      "[\"a\"\"b\"]", "{\"a\":1}",   "[0,-0,1e-2]", "[true]",    "\"\\u00e9\""};
  for (const auto& v : near_misses) {
    for (std::size_t pad = 0; pad < 70; ++pad) {
      const std::string text =
          R"({"provider":"velmor","junk":[")" + std::string(pad, 'p') + R"(",)" + v + R"(],"model":"m"})";
      auto parsed = parse(v);
      ASSERT_EQ(read<ModelRef>(text).has_value(), parsed.has_value()) << testing::PrintToString(text);
    }
  }
  std::mt19937 rng(11);
  const char changes[] = {'"', '\\', ',', ':', '[', ']', '{', '}', ' ', '\x01', '\xC3', 'x', '1', '-', '.', 'e'};
  int accepted = 0, refused = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string v = random_value(rng, 0);
    if (i % 3 == 0) {
      // Spaced: white space after some of the brackets, commas and colons.
      std::string spaced;
      for (char c : v) {
        spaced += c;
        if ((c == ',' || c == ':' || c == '[' || c == '{') && rng() % 2) spaced += " \n";
      }
      v = spaced;
    }
    if (i % 2 == 1) {
      const std::size_t at = rng() % v.size();
      switch (rng() % 3) {
        case 0: v[at] = changes[rng() % std::size(changes)]; break;
        case 1: v.erase(at, 1); break;
        default: v.insert(at, 1, changes[rng() % std::size(changes)]); break;
      }
    }
    for (const bool last : {false, true}) {
      const std::string text = last ? R"({"provider":"velmor","model":"m","junk":)" + v + "}"
                                    : R"({"provider":"velmor","junk":)" + v + R"(,"model":"m"})";
      auto r = read<ModelRef>(text);
      auto parsed = parse(v);
      const bool well_formed = parsed || parsed.error().message == text::number_out_of_range;
      ASSERT_EQ(r.has_value(), well_formed) << testing::PrintToString(text);
      if (r) {
        EXPECT_EQ(r->model, "m") << testing::PrintToString(text);
        ++accepted;
      } else {
        ++refused;
      }
    }
  }
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

// Skipping keeps the kind of every open bracket, beyond the first 64 levels too: a closing bracket of the
// wrong kind is told at the innermost level and at one reached again on the way out.
TEST(Record, SkippedValuesNestDeeplyWithBothKindsOfBracket) {
  const std::string prefix = R"({"junk":)";
  const std::string rest = R"(,"id":"a","name":"n","system_prompt":"s","model":["velmor","m"]})";
  for (int depth : {1, 2, 63, 64, 65, 66, 100}) {
    // Level i (from 1) is an array when i is odd, an object when it is even.
    std::string open;
    std::vector<char> closers;
    for (int i = 1; i <= depth; ++i) {
      open += i % 2 ? "[" : R"({"k":)";
      closers.push_back(i % 2 ? ']' : '}');
    }
    auto text_with = [&](int wrong_level) {
      std::string t = prefix + open + "1";
      for (int i = depth; i >= 1; --i) {
        char c = closers[static_cast<std::size_t>(i - 1)];
        if (i == wrong_level) c = c == ']' ? '}' : ']';
        t += c;
      }
      return t + rest;
    };
    auto ok = read<AgentSpec>(text_with(0));
    EXPECT_TRUE(ok) << depth << ": " << ok.error().to_string();
    for (int level : {depth, std::min(depth, 10)}) {
      auto bad = read<AgentSpec>(text_with(level));
      ASSERT_FALSE(bad) << depth;
      const std::size_t column = prefix.size() + open.size() + 1 + static_cast<std::size_t>(depth - level) + 1;
      EXPECT_EQ(bad.error().to_string_with_path(),
                std::string("junk: expected `,` or `") + (level % 2 ? "]" : "}") + "` at line 1 column " +
                    std::to_string(column))
          << depth << " " << level;
    }
  }
}

// Short numbers are read in one pass; they come out as the full conversion gives them, bit for bit, whether
// read as a double, into a record or into a value.
TEST(Record, ShortNumbersMatchTheFullConversion) {
  std::vector<std::string> texts = {
      "0", "-0", "0.0", "-0.0", "0e0", "-0e-5", "7", "1e22", "1e23", "-1e-22", "1e-23", "1E5", "1e+5", "1e005",
      "1e0005", "0.1", "0.2", "0.3", "123.25e-1", "-999.999e-3", "9007199254740992", "9007199254740993",
      "9007199254740993.0", "9007199254740992.5", "4503599627370497.5", "900719925474099.35", "1234567890123456789",
      "12345678901234567890", "1234567890123456789.0", "0.0000000000000000001", "2.2250738585072014e-308",
      "1.7976931348623157e308", "5e-324", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
  };
  std::mt19937_64 rng(30);
  for (int i = 0; i < 4000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 19);
    std::string m = std::to_string(1 + rng() % 9);
    for (int d = 1; d < digits; ++d) m += static_cast<char>('0' + rng() % 10);
    std::string t = rng() % 2 ? "-" : "";
    const std::size_t point = rng() % (m.size() + 1);
    t += point == 0 || point == m.size() ? m : m.substr(0, point) + "." + m.substr(point);
    if (rng() % 2) t += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    texts.push_back(t);
  }
  auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  for (const auto& t : texts) {
    const double want = std::strtod(t.c_str(), nullptr);
    auto d = read<double>(t);
    ASSERT_TRUE(d) << t;
    EXPECT_EQ(bits(*d), bits(want)) << t;
    auto w = read<Widths>(R"({"f":)" + t + "}");
    ASSERT_TRUE(w) << t;
    EXPECT_EQ(bits(w->f), bits(want)) << t;
    auto v = parse(t);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(bits(v->number_as_double()), bits(want)) << t;
  }
  // Integers keep their kind; minus zero is a double.
  EXPECT_EQ(parse("-0")->kind(), Kind::floating);
  EXPECT_EQ(parse("9223372036854775807")->kind(), Kind::unsigned_integer);
  EXPECT_EQ(parse("-9223372036854775807")->kind(), Kind::signed_integer);
  EXPECT_EQ(parse("-9223372036854775808")->kind(), Kind::signed_integer);
  EXPECT_EQ(parse("-9223372036854775809")->kind(), Kind::floating);
  EXPECT_EQ(parse("9999999999999999999")->as_u64(), 9999999999999999999u);
}

// Names that share their first bytes and have the lengths the key comparison treats apart (under 4, 4-7, 8-16,
// over 16), given in the declared order, backwards and repeated.
struct Lengths {
  int a = 0, name = 0, named = 0, name_long_12 = 0, name_long_123456 = 0, name_long_1234567 = 0;
};
const Record<Lengths>& json_describe(Tag<Lengths>) {
  static const Record<Lengths> r("Lengths", {
                                                field<&Lengths::a>("a"),
                                                field<&Lengths::name>("name"),
                                                field<&Lengths::named>("named"),
                                                field<&Lengths::name_long_12>("name_long_12"),
                                                field<&Lengths::name_long_123456>("name_long_123456"),
                                                field<&Lengths::name_long_1234567>("name_long_1234567").or_default(),
                                            });
  return r;
}

TEST(Record, MembersAreMatchedByTheirWholeName) {
  const std::string all =
      R"(ok {"a":1,"name":2,"named":3,"name_long_12":4,"name_long_123456":5,"name_long_1234567":6})";
  check_table<Lengths>({
      {R"({"a":1,"name":2,"named":3,"name_long_12":4,"name_long_123456":5,"name_long_1234567":6})", all, ""},
      {R"({"name_long_1234567":6,"name_long_123456":5,"name_long_12":4,"named":3,"name":2,"a":1})", all, ""},
      {R"({"a":1,"name":2,"nam":9,"named":3,"name_long_13":9,"name_long_12":4,"name_long_123457":9,)"
       R"("name_long_123456":5,"name_long_1234568":9,"name_long_1234567":6})",
       all, ""},
      {R"({"a":1,"name":2,"named":3,"name":4})", "duplicate field `name` at line 1 column 32",
       "missing field `name_long_12`"},
      // A repeat of the member that would come next in declared order.
      {R"({"name":2,"a":1,"name":4})", "duplicate field `name` at line 1 column 22", "missing field `named`"},
      // Escaped names and white space around the colon.
      {R"({"\u0061" :1, "n\u0061me"
:2,"named":3,"name_long_12"	:4,"name_long_123456":5,"name_long_1234567":6})",
       all, ""},
      {R"({"a":1,"name":2,"named":3,"name_long_12":4})", "missing field `name_long_123456` at line 1 column 43", ""},
  });
  // A fault inside a skipped member is told under its key, decoded, however long the key is.
  auto bad = read<Lengths>(R"({"a":1,"unkn\u006fwn_and_rather_long_key":{"\u0078":[1,]}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string_with_path(), "unknown_and_rather_long_key: expected value at line 1 column 56");
}

// A number named in a message is written in plain decimal notation from its shortest digits, a string in the
// escaped form of diagnostics.
TEST(Record, NumbersAndStringsNamedInMessages) {
  check_table<Widths>({
      {R"({"u8":1e21})", "invalid type: floating point `1000000000000000000000.0`, expected u8 at line 1 column 10", ""},
      {R"({"u8":1e-7})", "invalid type: floating point `0.0000001`, expected u8 at line 1 column 10", ""},
      {R"({"u8":-0.0})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 10", ""},
      {R"({"u8":123.456e5})", "invalid type: floating point `12345600.0`, expected u8 at line 1 column 15", ""},
      {R"({"u8":5e-324})",
       "invalid type: floating point `0." + std::string(323, '0') + "5`, expected u8 at line 1 column 12", ""},
      {R"({"u8":1.7976931348623157e308})",
       "invalid type: floating point `17976931348623157" + std::string(292, '0') + ".0`, expected u8 at line 1 column 28",
       ""},
      {"{\"u8\":\"tab\\there\\r\\n\\\"q\\\" \\\\ \\u0000\\u001f\\u007f\\u00ad\\u0301\\u0378\\ue000\\u2028\\u00e9\xf0\x9f\x98\x80\"}",
       "invalid type: string \"tab\\there\\r\\n\\\"q\\\" \\\\ \\0\\u{1f}\\u{7f}\\u{ad}\\u{301}\\u{378}\\u{e000}\\u{2028}"
       "\xc3\xa9\xf0\x9f\x98\x80\", expected u8 at line 1 column 88",
       ""},
  });
}

TEST(Record, MapsKeyedByText) {
  check_table<Manifest>({
      {R"({"version":"1","files":{"b":"2","a":"1","b":"3"},"extra":{"z":1,"y":2}})",
       R"(ok {"version":"1","files":{"a":"1","b":"3"},"extra":{"y":2,"z":1}})", ""},
      {R"(["1",{}])", R"(ok {"version":"1","files":{},"extra":null})", ""},
      {R"(["1"])", "invalid length 1, expected struct Manifest with 3 elements at line 1 column 5", ""},
      {R"({"version":"1","files":[]})", "invalid type: sequence, expected a map at line 1 column 23", ""},
      {R"({"version":"1","files":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 29", ""},
  });
}

TEST(Record, PrettyAndValueWriting) {
  AgentSpec a{"a", "n", "s", {ProviderKind::velmor, "m", std::nullopt}, 24, std::nullopt, {"x", "y"}};
  EXPECT_EQ(write_pretty(a).value(),
            "{\n  \"id\": \"a\",\n  \"name\": \"n\",\n  \"system_prompt\": \"s\",\n  \"model\": {\n    \"provider\": "
            "\"velmor\",\n    \"model\": \"m\"\n  },\n  \"max_turns\": 24,\n  \"tools_enabled\": [\n    \"x\",\n    "
            "\"y\"\n  ]\n}");
  // Built as a Value, the members come out in key order.
  EXPECT_EQ(to_string(to_value(a).value()),
            R"({"id":"a","max_turns":24,"model":{"model":"m","provider":"velmor"},"name":"n","system_prompt":"s","tools_enabled":["x","y"]})");
  auto back = from_value<AgentSpec>(to_value(a).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(write(*back).value(), write(a).value());
}


TEST(Enum, UnitNames) {
  check_table<ProviderKind>({
      {R"("velmor")", R"(ok "velmor")", ""},
      {R"( {"open_ai_compat" : null} )", R"(ok "open_ai_compat")", ""},
      {R"("Velmor")", "unknown variant `Velmor`, expected one of `anthropic`, `open_ai_compat`, `velmor` at line 1 column 8",
       ""},
      {R"({"velmor":1})", "invalid type: integer `1`, expected unit at line 1 column 11", ""},
      {R"({"bogus":null})", "unknown variant `bogus`, expected one of `anthropic`, `open_ai_compat`, `velmor` at line 1 column 8",
       ""},
      {"{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"({"velmor":null,"anthropic":null})", "expected value at line 1 column 14",
       "invalid value: map, expected map with a single key"},
      {"1", "expected value at line 1 column 1", "invalid type: integer `1`, expected string or map"},
      {"[]", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
      {"{1:null}", "invalid type: integer `1`, expected variant identifier at line 1 column 2", "unparsable"},
      {R"({"velmor")", "EOF while parsing an object at line 1 column 9", "unparsable"},
      {R"({"bogus" 1})", "unknown variant `bogus`, expected one of `anthropic`, `open_ai_compat`, `velmor` at line 1 column 8",
       "unparsable"},
      {R"({"velmor" 1})", "expected `:` at line 1 column 11", "unparsable"},
  });
  check_table<Surface>({{R"("x")", "unknown variant `x`, expected `agent` or `builder` at line 1 column 3", ""}});
  check_table<Only>({{R"("x")", "unknown variant `x`, expected `only` at line 1 column 3", ""}});
}

TEST(Enum, InternallyTagged) {
  check_table<TriggerSpec>({
      {R"({"type":"schedule","cron":"* * * * *"})", R"(ok {"type":"schedule","cron":"* * * * *"})", ""},
      {R"({"cron":"x","extra":[1],"type":"schedule"})", R"(ok {"type":"schedule","cron":"x"})", ""},
      {R"({"type":"folder_watch","path":"/p"})", R"(ok {"type":"folder_watch","path":"/p","debounce_ms":750})", ""},
      {R"({"type":"folder_watch","path":"/p","glob":null})", R"(ok {"type":"folder_watch","path":"/p","debounce_ms":750})",
       ""},
      {R"({"type":"telegram_bot","allowed_chat_ids":[1,-2]})", R"(ok {"type":"telegram_bot","allowed_chat_ids":[1,-2]})",
       ""},
      {R"({"type":"cloud_tasks","x":{"y":1}})", R"(ok {"type":"cloud_tasks"})", ""},
      {R"(["schedule","0 * * * *"])", R"(ok {"type":"schedule","cron":"0 * * * *"})", ""},
      {R"(["folder_watch","/p",null,5])", R"(ok {"type":"folder_watch","path":"/p","debounce_ms":5})", ""},
      {R"(["cloud_tasks"])", R"(ok {"type":"cloud_tasks"})", ""},
      {R"(["telegram_bot"])",
       "invalid length 0, expected struct variant TriggerSpec::TelegramBot with 1 element", ""},
      {R"(["folder_watch"])",
       "invalid length 0, expected struct variant TriggerSpec::FolderWatch with 3 elements", ""},
      {R"(["schedule","a","b"])", "invalid length 2, expected 1 element in sequence", ""},
      {R"(["cloud_tasks",1])", "invalid length 1, expected 0 elements in sequence", ""},
      {"[]", "missing field `type` at line 1 column 2", ""},
      {R"({"type":"bogus"})",
       "unknown variant `bogus`, expected one of `telegram_bot`, `folder_watch`, `schedule`, `cloud_tasks` at line 1 column 15",
       ""},
      {R"({"cron":"x"})", "missing field `type` at line 1 column 12", ""},
      {R"({"type":"schedule","type":"schedule"})", "duplicate field `type` at line 1 column 25", "missing field `cron`"},
      {R"({"type":"schedule","cron":"a","cron":"b"})", "duplicate field `cron`",
       R"(ok {"type":"schedule","cron":"b"})"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9", ""},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12", ""},
      {R"("schedule")", "invalid type: string \"schedule\", expected internally tagged enum TriggerSpec at line 1 column 10",
       ""},
      {R"({"type":"schedule"})", "missing field `cron`", ""},
      {R"({"type":"schedule","cron":5})", "invalid type: integer `5`, expected a string", ""},
      {R"({"type":"folder_watch","path":"/p","debounce_ms":-1})",
       "invalid value: integer `-1`, expected u64", ""},
  });
}

// A tagged value's variant is read from its buffered members, so its faults have no place of their own: the
// record holding it places them where it looks for its next member or its end. A repeated tag is placed at
// the second one's name; a nested value kept for the variant counts towards the nesting limit.
TEST(Enum, InternallyTaggedInsideARecord) {
  const std::string u = R"("6f9619ff8b864d01b42d00c04fc964ff")";
  const std::string head = R"({"seq":1,"ts":"2024-05-06T07:08:09Z",)";
  check_table<Entry>({
      {head + R"("actor":{"type":"agent","run_id":)" + u + R"(,"run_id":)" + u + R"(},"detail":null})",
       "duplicate field `run_id` at line 1 column 149",
       R"(ok {"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"agent","run_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff"},"detail":null})"},
      {head + R"("detail":null,"actor":{"type":"agent","run_id":)" + u + R"(,"run_id":)" + u + "}\n}",
       "duplicate field `run_id` at line 2 column 1",
       R"(ok {"seq":1,"ts":"2024-05-06T07:08:09Z","actor":{"type":"agent","run_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff"},"detail":null})"},
      {head + R"("actor":{"type":"agent" ,"type":"agent"},"detail":null})", "duplicate field `type` at line 1 column 68",
       "missing field `run_id`"},
      {head + R"("actor":{"type":"service","id":)" + u + R"(,"name":7},"detail":null})",
       "invalid type: integer `7`, expected a string at line 1 column 112", ""},
      {R"([1,"2024-05-06T07:08:09Z",{"type":"agent"} , null])", "missing field `run_id` at line 1 column 45", ""},
      {head + R"("actor":{"type":"user","x":)" + std::string(127, '[') + std::string(127, ']') + R"(},"detail":1})",
       "recursion limit exceeded at line 1 column 190", "unparsable"},
  });
  check_table<std::vector<Entry>>({
      {"[" + head + R"("actor":{"type":"agent"},"detail":1} , 2])", "missing field `run_id` at line 1 column 62", ""},
  });
}

TEST(Enum, IntegerTags) {
  check_table<ServiceState>({
      {R"({"state":"running","message":"x"})", R"(ok {"state":"running"})", ""},
      {R"({"message":"m","state":2})", R"(ok {"state":"errored","message":"m"})", ""},
      {R"({"state":0})", R"(ok {"state":"stopped"})", ""},
      {R"({"state":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 10", ""},
      {R"({"state":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 11", ""},
      {R"({"state":1.0})", "invalid type: floating point `1.0`, expected variant identifier at line 1 column 12", ""},
      {R"({"state":"errored"})", "missing field `message`", ""},
  });
}

TEST(Enum, Untagged) {
  check_table<Message>({
      {R"({"role":"user","content":"hi"})", R"(ok {"role":"user","content":"hi"})", ""},
      {R"({"role":"user","content":""})", R"(ok {"role":"user","content":""})", ""},
      {R"({"role":"user","content":[]})", R"(ok {"role":"user","content":[]})", ""},
      {R"({"role":"user","content":[{"content_type":"t","content":"c"},["u","v"]]})",
       R"(ok {"role":"user","content":[{"content_type":"t","content":"c"},{"content_type":"u","content":"v"}]})", ""},
      {R"({"role":"user","content":null})", R"(ok {"role":"user","content":null})", ""},
      {R"({"role":"user"})", R"(ok {"role":"user","content":null})", ""},
      {R"({"role":"user","content":[{"content":"c"}]})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 43", ""},
      {R"({"role":"user","content":5})", "data did not match any variant of untagged enum MessageContent at line 1 column 27",
       ""},
      {R"({"role":"user","content":{}})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 28", ""},
  });
}


TEST(Record, FlattenedMembers) {
  check_table<StatusInfo>({
      {R"({"state":"errored","id":"i","last_event":"e","name":"n","message":"m","other":1})",
       R"(ok {"id":"i","name":"n","state":"errored","message":"m","last_event":"e"})", ""},
      {R"({"id":"i","name":"n","state":"running","message":"dropped"})",
       R"(ok {"id":"i","name":"n","state":"running","last_event":null})", ""},
      {R"({"state":"running"})", "missing field `id` at line 1 column 19", ""},
      {R"({"id":"i","state":"running"})", "missing field `name` at line 1 column 28", ""},
      {R"({"id":"i","name":"n","state":"errored"})", "missing field `message` at line 1 column 39", ""},
      {R"({"id":"i","name":"n"})", "missing field `state` at line 1 column 21", ""},
      {R"({"id":"i","name":"n","state":3})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 31", ""},
      {R"(["i","n","running"])", "invalid type: sequence, expected struct StatusInfo at line 1 column 0", ""},
  });
  check_table<Line>({
      {R"({"hash":"h","detail":null,"action":"a","seq":1})", R"(ok {"seq":1,"action":"a","detail":null,"hash":"h"})",
       ""},
      {R"({"seq":1,"hash":"h"})", "missing field `action` at line 1 column 20", ""},
      {R"({"seq":1,"action":"a","action":"b","hash":"h"})", "duplicate field `action` at line 1 column 46",
       R"(ok {"seq":1,"action":"b","detail":null,"hash":"h"})"},
  });
}

}  // namespace
}  // namespace base::json
