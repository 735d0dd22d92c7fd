#include "base/json/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/json/utf8.hpp"
#include "base/json/writer.hpp"

namespace base::json {
namespace {

std::string error_of(std::string_view text) {
  auto v = parse(text);
  if (v) return "ok: " + to_string(*v);
  return v.error().to_string();
}

std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Each of the reader's texts at least once. The column is that of the byte at which the fault was found,
// counted in bytes from the start of its line; at the end of the text, that of the last byte.
TEST(Reader, ErrorTextsAndPositions) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1\n", "EOF while parsing an object at line 2 column 0"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12\"]", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      // Invalid UTF-8 is found at the closing quote; an earlier fault of another kind in the string wins.
      {"\"a\xC3\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xF4\x90\x80\x80\\n\"", "invalid unicode code point at line 1 column 8"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      {"\"\xFF\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\\q\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,\n  ]", "trailing comma at line 2 column 3"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"0.001e312", "number out of range at line 1 column 9"},
      {std::string(400, '9'), "number out of range at line 1 column 400"},
      {"1e99999999999999999999", "number out of range at line 1 column 12"},
      {"[0.5e2147483648]", "number out of range at line 1 column 15"},
      {"[\n1,\n\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 4 column 0"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;
}

TEST(Reader, AcceptsWhatTheGrammarAllows) {
  struct Case {
    std::string input;
    std::string compact;
  };
  const Case cases[] = {
      {" \t\r\n{\"b\":1,\"a\":[true,false,null]} \n\t\r ", R"({"a":[true,false,null],"b":1})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00")", "\"\\\"\\\\/\\b\\f\\n\\r\\tAé€😀\""},
      {"\"\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9\"", "\"😀 € é\""},
      {"\"\x7F\"", "\"\x7F\""},
      {nested(127, "1"), nested(127, "1")},
      {"[0,-0,1.5,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
       "[0,-0.0,1.5,-1,18446744073709551615,1.8446744073709552e19,-9223372036854775808,-9.223372036854776e18]"},
      {"[1e2,1E-2,0.5e+1,1e-400,-1e-400,0." + std::string(400, '0') + "1,1" + std::string(400, '0') + "e-800]",
       "[100.0,0.01,5.0,0.0,-0.0,0.0,0.0]"},
      {"[0e99999999999,1e-99999999999,-5e-99999999999]", "[0.0,0.0,-0.0]"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), "ok: " + c.compact) << c.input;
}

TEST(Reader, NumberKinds) {
  auto v = parse("[7,-7,7.0,-0,18446744073709551616,9223372036854775807,-9223372036854775808]");
  ASSERT_TRUE(v);
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].kind(), Kind::unsigned_integer);
  EXPECT_EQ(a[1].kind(), Kind::signed_integer);
  EXPECT_EQ(a[2].kind(), Kind::floating);
  ASSERT_EQ(a[3].kind(), Kind::floating);
  EXPECT_TRUE(std::signbit(a[3].as_double()));
  EXPECT_EQ(a[4].kind(), Kind::floating);
  EXPECT_EQ(a[5].kind(), Kind::unsigned_integer);
  EXPECT_EQ(a[6].as_i64(), INT64_MIN);
}

TEST(Reader, ObjectsAreOrderedByKeyBytes) {
  auto v = parse(R"({"models":1,"b":2,"model":3,"a":4,"é":5,"Z":6})");
  ASSERT_TRUE(v);
  std::string keys;
  for (const auto& [k, _] : v->as_object()) keys += k + ",";
  EXPECT_EQ(keys, "Z,a,b,model,models,é,");
}

// Objects of one shape are read on a guess at their layout, taken from the last one alike: whatever the guess,
// each reads as its members taken in the order of the text, a later key replacing an earlier one. Random objects
// that share their first keys, in arrays and one per document, with members added, dropped, moved and given
// twice, keys with escapes and objects of more members than a guess holds.
TEST(Reader, ObjectsOfOneShapeReadAsTheirMembersInOrder) {
  std::mt19937 rng(11);
  const std::string_view names[] = {"a", "b", "id", "name", "on", "é", "z", "role", "content", "k2", "\\u0061"};
  const std::string_view decoded[] = {"a", "b", "id", "name", "on", "é", "z", "role", "content", "k2", "a"};
  // Text and the value that it must read as, built apart from the reader.
  std::function<void(int, std::string&, Value&)> value = [&](int depth, std::string& text, Value& expected) {
    const unsigned pick = rng() % 8;
    if (depth > 2 || pick < 3) {
      const auto n = static_cast<std::uint64_t>(rng() % 100);
      text += std::to_string(n);
      expected = Value(n);
      return;
    }
    if (pick == 3) {
      text += '[';
      Array a;
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
        if (i) text += ',';
        Value e;
        value(depth + 1, text, e);
        a.push_back(std::move(e));
      }
      text += ']';
      expected = Value(std::move(a));
      return;
    }
    // An object whose first key is one of two, so that shapes repeat, and whose other keys vary.
    Object o;
    text += '{';
    const int n = 1 + static_cast<int>(rng() % (pick == 7 ? 20 : 5));
    for (int i = 0; i < n; ++i) {
      const std::size_t key = i == 0 ? rng() % 2 : rng() % std::size(names);
      if (i) text += ',';
      text += '"';
      text += names[key];
      text += "\":";
      Value v;
      value(depth + 1, text, v);
      o.insert_or_assign(std::string(decoded[key]), std::move(v));
    }
    text += '}';
    expected = Value(std::move(o));
  };
  std::function<bool(const Value&)> ordered = [&](const Value& v) {
    if (v.is_array()) return std::all_of(v.as_array().begin(), v.as_array().end(), ordered);
    if (!v.is_object()) return true;
    const auto& m = v.as_object().members();
    for (std::size_t i = 1; i < m.size(); ++i)
      if (!(m[i - 1].first < m[i].first)) return false;
    return std::all_of(m.begin(), m.end(), [&](const Member& e) { return ordered(e.second); });
  };
  for (int doc = 0; doc < 500; ++doc) {
    std::string text = "[";
    std::vector<std::string> objects;
    Array expected;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) {
      Value e;
      std::string one;
      while (!e.is_object()) {
        one.clear();
        value(0, one, e);
      }
      if (i) text += ',';
      text += one;
      objects.push_back(std::move(one));
      expected.push_back(std::move(e));
    }
    text += ']';
    auto got = parse(text);
    ASSERT_TRUE(got) << text << ": " << got.error().to_string();
    ASSERT_EQ(*got, Value(expected)) << text;
    ASSERT_TRUE(ordered(*got)) << text;
    // The same objects one per document, and a document cut short, which leaves no guess behind that misleads.
    for (std::size_t i = 0; i < objects.size(); ++i) {
      auto alone = parse(objects[i]);
      ASSERT_TRUE(alone) << objects[i];
      ASSERT_EQ(*alone, expected[i]) << objects[i];
      ASSERT_TRUE(ordered(*alone)) << objects[i];
    }
    if (text.size() > 2) {
      ASSERT_FALSE(parse(std::string_view(text).substr(0, text.size() / 2))) << text;
    }
  }
}

// Records of one kind in two layouts, one after the other in no order (an optional member present or not),
// and objects that fit a layout's first keys and then depart from it: each reads as its members in order.
TEST(Reader, ObjectsOfTwoLayoutsAlternating) {
  auto record = [](const char* role, std::initializer_list<Member> rest) {
    Object o{{"role", Value(role)}};
    for (const auto& m : rest) o.insert_or_assign(m.first, m.second);
    return Value(std::move(o));
  };
  const struct {
    std::string_view text;
    Value value;
  } objects[] = {
      {R"({"role":"a","content":"x","name":"n","created":1,"weight":2})",
       record("a", {{"content", "x"}, {"name", "n"}, {"created", 1}, {"weight", 2}})},
      {R"({"role":"b","content":"y","created":3,"weight":4})", record("b", {{"content", "y"}, {"created", 3}, {"weight", 4}})},
      {R"({"role":"c","content":"z","name":"m","created":5,"weight":6})",
       record("c", {{"content", "z"}, {"name", "m"}, {"created", 5}, {"weight", 6}})},
      // The other layout, then a key more; one key fewer; a key twice, of which the later stays; a key whose
      // length and first byte are those of the layout's, another key all the same.
      {R"({"role":"e","content":"v","created":9,"zeta":0,"weight":10})",
       record("e", {{"content", "v"}, {"created", 9}, {"zeta", 0}, {"weight", 10}})},
      {R"({"role":"f","content":"u","name":"l","created":11})", record("f", {{"content", "u"}, {"name", "l"}, {"created", 11}})},
      {R"({"role":"g","content":"t","created":12,"weight":13,"weight":14})",
       record("g", {{"content", "t"}, {"created", 12}, {"weight", 14}})},
      {R"({"role":"h","content":"s","nome":"k","created":17,"weight":18})",
       record("h", {{"content", "s"}, {"nome", "k"}, {"created", 17}, {"weight", 18}})},
  };
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::string text = "[";
    Array expected;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; ++i) {
      // The first three, the plain two layouts, come most often.
      const auto& one = objects[rng() % 2 ? rng() % 3 : rng() % std::size(objects)];
      if (i) text += ',';
      text += one.text;
      expected.push_back(one.value);
    }
    text += ']';
    auto got = parse(text);
    ASSERT_TRUE(got) << text;
    ASSERT_EQ(*got, Value(expected)) << text;
    for (const Value& e : got->as_array()) {
      const auto& m = e.as_object().members();
      for (std::size_t i = 1; i < m.size(); ++i) ASSERT_LT(m[i - 1].first, m[i].first) << text;
    }
  }
}

// Large outermost arrays leave room behind for the next document, and one that wastes little of it becomes
// that document's array: documents of other sizes, of other kinds, and one cut short read whole and alike.
TEST(Reader, LargeArraysOneDocumentAfterAnother) {
  auto document = [](std::size_t n, bool objects) {
    std::string text = "[";
    Array expected;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) text += ',';
      if (objects) {
        text += R"({"id":)" + std::to_string(i) + R"(,"name":"n)" + std::to_string(i) + R"("})";
        expected.push_back(Value(Object{{"id", Value(i)}, {"name", Value("n" + std::to_string(i))}}));
      } else {
        text += std::to_string(i);
        expected.push_back(Value(i));
      }
    }
    text += ']';
    return std::pair(text, Value(std::move(expected)));
  };
  const struct {
    std::size_t n;
    bool objects;
  } cases[] = {{5000, true}, {5000, true}, {4500, false}, {3, true}, {5000, false}, {9000, true}, {1025, false}, {0, false}};
  for (const auto& c : cases) {
    const auto [text, expected] = document(c.n, c.objects);
    auto got = parse(text);
    ASSERT_TRUE(got) << c.n << ": " << got.error().to_string();
    EXPECT_EQ(*got, expected) << c.n;
    EXPECT_FALSE(parse(std::string_view(text).substr(0, text.size() - 1))) << c.n;
    auto nested = parse("{\"a\":" + text + ",\"b\":" + text + "}");
    ASSERT_TRUE(nested) << c.n;
    EXPECT_EQ(*nested->find("b"), expected) << c.n;
  }
}

TEST(Reader, LongStringsWithEscapesAndNonAsciiAcrossWordBoundaries) {
  // The string scanner looks at sixteen or eight bytes at a time, and takes up to four blocks of plain bytes at
  // once; put every kind of special byte at every offset of them, and end plain strings at each.
  for (int offset = 0; offset < 70; ++offset) {
    std::string pad(offset, 'x');
    auto plain = parse("[\"" + pad + "\",\"" + pad + "\"]");
    ASSERT_TRUE(plain) << offset;
    EXPECT_EQ(plain->as_array()[0].as_string(), pad);
    std::string text = "\"" + pad + "\\n" + pad + "é" + pad + "\\\"" + pad + "\"";
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->as_string(), pad + "\n" + pad + "é" + pad + "\"" + pad);
    auto bad = parse("\"" + pad + "\x01" + pad + "\"");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().column, static_cast<std::uint32_t>(offset + 2));
  }
}

// Strings in the last bytes of a text are scanned from the text's own last block, the bytes before them left
// out: after a string full of quotes and backslashes that lies in that block too, and in texts on both sides of
// sixteen and thirty-two bytes, each reads as it does with room after it.
TEST(Reader, StringsInTheLastBytesReadAsWithRoomAfterThem) {
  const std::string bodies[] = {"",     "a",     "abc\\\"d", "\\u00e9x",   "\xC3\xA9",
                                "\xC3", "a\x01", "\\q",      "\\ud800\\n", "0123456789abcdef01234"};
  for (std::size_t escapes = 0; escapes < 20; ++escapes) {
    std::string first = "\"";
    for (std::size_t i = 0; i < escapes; ++i) first += "\\\"";
    first += "\"";
    for (const auto& body : bodies) {
      const std::string text = "[" + first + ",\"" + body + "\"]";
      const std::string roomy = "[" + first + ",\"" + body + "\"" + std::string(40, ' ') + "]";
      EXPECT_EQ(error_of(text), error_of(roomy)) << testing::PrintToString(text);
    }
    // Cut short within the last block.
    const std::string cut = "[" + first + ",\"abc\\\"d";
    EXPECT_EQ(error_of(cut), "EOF while parsing a string at line 1 column " + std::to_string(cut.size()));
  }
}

// Decoded strings are built in a buffer that the reader grows and keeps between strings: a long string full of
// escapes, then a short one, then one that ends right at the end of the text, each decode whole.
TEST(Reader, EscapedStringsOfEveryLengthDecodeWhole) {
  // Escaped code points of every UTF-8 length, at both ends of each length's range, among plain pieces.
  struct Piece {
    std::string in, out;
  };
  // Sixteen of them, so that the stride of 5 below goes through all.
  const Piece pieces[] = {
      {"\\n", "\n"},
      {"ab", "ab"},
      {"\\u00e9", "é"},
      {"\\ud83d\\ude00", "😀"},
      {"\\\"", "\""},
      {"€", "€"},
      {"xyz0123456789", "xyz0123456789"},
      {"\\u0041", "A"},
      {"\\u0000", std::string(1, '\0')},
      {"\\u007f", "\x7F"},
      {"\\u07ff", "\xDF\xBF"},
      {"\\u0800", "\xE0\xA0\x80"},
      {"\\uffff", "\xEF\xBF\xBF"},
      {"\\u20ac", "€"},
      {"\\ud800\\udc00", "\xF0\x90\x80\x80"},
      {"\\udbff\\udfff", "\xF4\x8F\xBF\xBF"},
  };
  std::string text = "[";
  std::vector<std::string> want;
  for (int len : {1, 7, 15, 16, 17, 40, 300, 5000, 3}) {
    std::string in, out;
    for (int i = 0; i < len; ++i) {
      const Piece& piece = pieces[static_cast<std::size_t>(i * 5 + len) % std::size(pieces)];
      in += piece.in;
      out += piece.out;
    }
    text += (want.empty() ? "\"" : ",\"") + in + "\"";
    want.push_back(out);
  }
  text += "]";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().to_string();
  ASSERT_EQ(v->as_array().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(v->as_array()[i].as_string(), want[i]) << i;
  // The same strings alone, so that each one's last bytes are the text's last.
  for (const auto& w : want) {
    auto one = parse(to_string(Value(w)));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->as_string(), w);
  }
}

// Well-formed UTF-8 as the standard defines it, byte by byte: the oracle for the reader's block-wise check.
bool well_formed_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      n = 0;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      lo = b == 0xE0 ? 0xA0 : 0x80;
      hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      lo = b == 0xF0 ? 0x90 : 0x80;
      hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    for (std::size_t j = 1; j <= n; ++j) {
      if (i + j >= s.size()) return false;
      const auto c = static_cast<unsigned char>(s[i + j]);
      if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

// Every lead byte alone and before representative followers, in sequences of up to four bytes.
std::vector<std::string> utf8_sequences() {
  const unsigned char followers[] = {0x20, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                     0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xF0, 0xFF};
  std::vector<std::string> sequences;
  for (int b = 0x80; b <= 0xFF; ++b) {
    sequences.push_back(std::string(1, static_cast<char>(b)));
    for (unsigned char f : followers) {
      const std::string two{static_cast<char>(b), static_cast<char>(f)};
      sequences.push_back(two);
      if (b < 0xE0) continue;
      for (unsigned char g : {0x41, 0x80, 0xBF, 0xC0}) {
        sequences.push_back(two + static_cast<char>(g));
        if (b < 0xF0) continue;
        for (unsigned char h : {0x7F, 0x80, 0xBF, 0xC3})
          sequences.push_back(two + static_cast<char>(g) + static_cast<char>(h));
      }
    }
  }
  return sequences;
}

// A string is read in steps of thirty-two bytes and, when it holds bytes of 0x80 and above, checked as UTF-8
// whole once it has closed: every sequence at both sides of the step edges, before the closing quote, an
// escape, a plain byte or another sequence, and after an escape (when the string is being decoded).
TEST(Reader, Utf8IsCheckedAtEveryBlockEdge) {
  const std::vector<std::string> sequences = utf8_sequences();
  const std::string prefixes[] = {"", "\\t"};
  const std::string tails[] = {"", "x", "\\n", "\xC3\xA9"};
  for (const auto& prefix : prefixes) {
    for (int offset : {0, 1, 14, 15, 16, 31, 32, 47, 63}) {
      for (const auto& tail : tails) {
        for (const auto& seq : sequences) {
          const std::string raw = prefix + std::string(static_cast<std::size_t>(offset), 'x') + seq + tail;
          const std::string text = "\"" + raw + "\"";
          auto v = parse(text);
          if (well_formed_utf8(seq + (tail == "\xC3\xA9" ? tail : ""))) {
            ASSERT_TRUE(v) << testing::PrintToString(text) << ": " << v.error().to_string();
            std::string want = raw;
            if (prefix == "\\t") want.replace(0, 2, "\t");
            if (tail == "\\n") want.replace(want.size() - 2, 2, "\n");
            ASSERT_EQ(v->as_string(), want) << testing::PrintToString(text);
          } else {
            ASSERT_FALSE(v) << testing::PrintToString(text);
            ASSERT_EQ(v.error().to_string(),
                      "invalid unicode code point at line 1 column " + std::to_string(text.size()))
                << testing::PrintToString(text);
          }
        }
      }
    }
  }
  // A long run of multi-byte characters of every length, plain and after an escape.
  std::string many;
  for (int i = 0; i < 200; ++i) many += i % 3 == 0 ? "\xE6\x97\xA5" : i % 3 == 1 ? "\xF0\x9F\x98\x80" : "\xC3\xBC";
  for (const std::string& text : {"\"" + many + "\"", "\"\\n" + many + "\""}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->as_string(), (text[1] == '\\' ? "\n" : "") + many);
  }
}

// Each width of the block-wise check says what the byte-wise rule says, with a sequence at every place
// around the edges of sixteen- and thirty-two-byte blocks, after ASCII and after multi-byte characters, and
// on random bytes of the kinds that matter.
TEST(Utf8Check, EveryWidthAgreesWithTheByteWiseRule) {
  struct Width {
    const char* name;
    bool present;
    bool (*valid)(const char*, std::size_t, std::size_t);
  };
  const Width widths[] = {{"sse2", detail::have_sse2(), detail::utf8_valid_sse2},
                          {"avx2", detail::have_avx2(), detail::utf8_valid_avx2},
                          {"chosen", true, detail::utf8_valid}};
  const std::vector<std::string> sequences = utf8_sequences();
  std::vector<std::string> texts;
  for (int offset : {0, 1, 2, 13, 14, 15, 16, 17, 29, 30, 31, 32, 33, 47, 48, 61, 62, 63, 64}) {
    std::string accented(static_cast<std::size_t>(offset % 2), 'x');
    for (int i = 0; i < offset / 2; ++i) accented += "\xC3\xA9";
    for (const std::string& lead : {std::string(static_cast<std::size_t>(offset), 'x'), accented}) {
      for (const char* tail : {"", "x", "\xE6\x97\xA5"})
        for (const auto& seq : sequences) texts.push_back(lead + seq + tail);
    }
  }
  std::mt19937 rng(11);
  const unsigned char kinds[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 80, '\0');
    for (auto& c : s) c = static_cast<char>(kinds[rng() % sizeof kinds]);
    texts.push_back(std::move(s));
  }
  for (const auto& w : widths) {
    if (!w.present) continue;
    for (const auto& t : texts) {
      const bool want = well_formed_utf8(t);
      ASSERT_EQ(w.valid(t.data(), t.size(), t.size()), want) << w.name << " " << testing::PrintToString(t);
      // With more bytes to read than to check: those past the text, lead bytes all, are not taken in.
      const std::string more = t + std::string(40, '\xF0');
      ASSERT_EQ(w.valid(more.data(), t.size(), more.size()), want) << w.name << " " << testing::PrintToString(t);
    }
  }
}

}  // namespace
}  // namespace base::json
