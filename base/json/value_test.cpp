#include "base/json/value.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>
#include <variant>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "tests/support/python_json.hpp"

namespace base::json {
namespace {

// The members in key order, each key once with the value it was given last.
void expect_members(const Object& o, const std::map<std::string, int>& expected, int n) {
  ASSERT_EQ(o.size(), expected.size()) << n;
  auto it = expected.begin();
  for (const auto& [key, value] : o) {
    EXPECT_EQ(key, it->first) << n;
    EXPECT_EQ(value.as_u64(), static_cast<std::uint64_t>(it->second)) << n << " " << key;
    ++it;
  }
}

TEST(Value, ObjectKeepsKeysInByteOrderAndReplacesRepeats) {
  Object o;
  o.insert_or_assign("models", 1);
  o.insert_or_assign("model", 2);
  o["b"] = 3;
  o.insert_or_assign("b", 4);
  o.insert_or_assign("", 5);
  EXPECT_EQ(to_string(Value(o)), R"({"":5,"b":4,"model":2,"models":1})");
  ASSERT_NE(o.find("model"), nullptr);
  EXPECT_EQ(o.find("model")->as_u64(), 2u);
  EXPECT_EQ(o.find("mode"), nullptr);
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));

  auto built = Object::from_members({{"k", 1}, {"a", 2}, {"k", 3}, {"a", 4}, {"c", 5}});
  EXPECT_EQ(to_string(Value(built)), R"({"a":4,"c":5,"k":3})");
  std::vector<Member> many;
  for (int i = 40; i > 0; --i) many.emplace_back("k" + std::to_string(i % 20), i);
  EXPECT_EQ(Object::from_members(std::move(many)).find("k5")->as_u64(), 5u);

  // Every size up to past the small-object limit, keys in a scrambled order and some given twice: the members
  // come out sorted, each key once with its later value.
  for (int n = 1; n <= 18; ++n) {
    std::vector<Member> members;
    std::map<std::string, int> expected;
    for (int i = 0; i < n; ++i) {
      std::string key = "k" + std::to_string((i * 7 + 3) % 11);
      members.emplace_back(key, i);
      expected[key] = i;
    }
    expect_members(Object::from_members(std::move(members)), expected, n);
  }
}

// The reader builds objects from a range of members, ordering them by their first eight bytes before whole
// keys: keys that share those bytes, that differ only past them, that end in a zero byte or are empty still come
// out in byte order with the later value of a repeated key, at every size on both sides of the small-object path.
TEST(Value, ObjectsFromARangeAreOrderedAndKeepTheLaterRepeat) {
  const std::string keys[] = {"longprefix_b", "longprefix_a", "longprefi", "a", std::string("a\0", 2), "",
                              "longprefix_a", "Z", std::string("longpref\0x", 10), "é", "longprefix"};
  for (int n = 1; n <= 40; ++n) {
    std::vector<Member> members;
    std::map<std::string, int> expected;
    for (int i = 0; i < n; ++i) {
      std::string key = keys[(i * 7 + n) % 11] + (i % 3 == 0 ? "" : std::to_string(i % 5));
      members.emplace_back(key, i);
      expected[key] = i;
    }
    expect_members(Object::from_range(members), expected, n);
  }
}

// A value owns what it holds: copies are deep, a move leaves the source's kind, assigning a value from inside
// itself keeps what is assigned, and asking for the wrong kind throws rather than reading garbage.
TEST(Value, CopiesMovesAndSelfContainedAssignment) {
  Value doc(Object{{"list", Value(Array{Value("a long string that lives on the heap"), Value(2), Value(-3)})},
                   {"inner", Value(Object{{"k", Value(1.5)}})}});
  Value copy = doc;
  copy.as_object()["list"].as_array().push_back(Value(true));
  EXPECT_EQ(doc.find("list")->as_array().size(), 3u);
  EXPECT_NE(copy, doc);

  Value moved = std::move(copy);
  EXPECT_EQ(moved.find("list")->as_array().size(), 4u);
  EXPECT_TRUE(copy.is_object());  // NOLINT(bugprone-use-after-move): a moved-from value is still an object

  // Assigning a value that lives inside the target: the member is taken before the target is emptied.
  Value whole = doc;
  whole = std::move(whole.as_object()["list"]);
  ASSERT_TRUE(whole.is_array());
  EXPECT_EQ(whole.as_array()[0].as_string(), "a long string that lives on the heap");
  Value again = doc;
  again = again.as_object()["inner"];
  EXPECT_EQ(to_string(again), R"({"k":1.5})");

  struct Case {
    Value a, b;
    bool equal;
  };
  const Case cases[] = {
      {Value(), Value(nullptr), true},        {Value(1), Value(1u), true},
      {Value(-1), Value(-1LL), true},         {Value(1), Value(1.0), false},
      {Value(false), Value(0), false},        {Value("x"), Value(std::string("x")), true},
      {Value(Array{}), Value(Object{}), false}, {doc, Value(doc), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << to_string(c.a) << " " << to_string(c.b);

  EXPECT_THROW((void)Value(1).as_string(), std::bad_variant_access);
  EXPECT_THROW((void)Value("x").as_u64(), std::bad_variant_access);
}

// The kind is told by the value's first word, which for a string is the string's own text pointer: strings of
// every length (in place, on the heap, emptied, moved from) stay strings, and every other kind keeps its kind
// and contents, through copies, moves and assignments between kinds.
TEST(Value, EveryKindSurvivesCopiesMovesAndAssignments) {
  std::string moved_from = "a string long enough to live on the heap, then moved out";
  std::string taken = std::move(moved_from);
  const Value values[] = {
      Value(),
      Value(true),
      Value(false),
      Value(0),
      Value(std::numeric_limits<std::uint64_t>::max()),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(-0.0),
      Value(""),
      Value(std::string(15, 'x')),
      Value(std::string(16, 'y')),
      Value(taken),
      Value(std::move(moved_from)),  // NOLINT(bugprone-use-after-move): whatever a moved-from string holds
      Value(Array{}),
      Value(Array{Value(1), Value("two"), Value(Array{Value(std::string(40, 'z'))})}),
      Value(Object{}),
      Value(Object{{"k", Value(Object{{"deep", Value(std::string(32, 'd'))}})}, {"n", Value(nullptr)}}),
  };
  for (const Value& v : values) {
    const std::string text = to_string(v);
    Value copy = v;
    EXPECT_EQ(copy.kind(), v.kind()) << text;
    EXPECT_EQ(copy, v) << text;
    Value moved = std::move(copy);
    EXPECT_EQ(moved, v) << text;
    EXPECT_EQ(copy.kind(), v.kind()) << text;  // NOLINT(bugprone-use-after-move): the kind stays
    for (const Value& other : values) {
      Value target = other;
      target = v;
      EXPECT_EQ(target, v) << to_string(other) << " = " << text;
      Value from = v;
      target = other;
      target = std::move(from);
      EXPECT_EQ(target, v) << to_string(other) << " = move " << text;
    }
  }
  Value s("short");
  s.as_string().assign(100, 'l');
  EXPECT_TRUE(s.is_string());
  s.as_string().clear();
  s.as_string().shrink_to_fit();
  EXPECT_TRUE(s.is_string());
  EXPECT_EQ(to_string(s), "\"\"");
}

// Generic values written back in compact form must agree with Python's json module, which sorts keys by code
// point (the same order as UTF-8 bytes) and escapes the same characters.
TEST(Value, CompactSortedFormMatchesPython) {
  const std::vector<std::string> inputs = {
      R"({"b":1,"a":[true,false,null],"c":{"z":"x","y":[]}})",
      R"({"é":1,"e":2,"z":3,"E":4,"😀":5,"€":6})",
      R"(["\u0001\u001f\u007f","\"\\/\b\f\n\r\t","tab\there"])",
      R"(["\ud83d\ude00","日本語","\u00e9"])",
      R"([0,1,-1,18446744073709551615,-9223372036854775808,1.5,-2.25,0.1,100.0,1e2,123456789.125])",
      R"({"models":0,"model":1,"mode":2,"":3})",
      R"([[[[[{"deep":[{"er":{}}]}]]]]])",
      R"({"k":1,"k":2,"j":{"x":1,"x":[3]}})",
      R"("plain")",
      R"([1e15,0.0001,12.5e-3])",
  };
  const auto python = test_support::python_sorted_json(inputs);
  ASSERT_TRUE(python) << "python3 failed";
  auto expected_line = python->begin();
  for (const auto& s : inputs) {
    const std::string& expected = *expected_line++;
    auto v = parse(s);
    ASSERT_TRUE(v) << s;
    EXPECT_EQ(to_string(*v), expected) << s;
  }
}

}  // namespace
}  // namespace base::json
