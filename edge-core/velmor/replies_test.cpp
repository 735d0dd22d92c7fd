/*
 * Pins down how the configuration and the search hits read from JSON: accepted forms, defaults and
 * exact error texts. Configurations are read from text, so their errors end in a line and column;
 * hits are read from parsed values, so theirs have no position.
 */
#include "edge-core/velmor/replies.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace edge::velmor {
namespace {

namespace json = base::json;

TEST(AgentRuntimeConfig, ReadsWithDefaultsAndRefusesBadForms) {
  // The unknown member "x" is skipped with its nested content, the four absent lists become empty,
  // and the space after the closing brace is allowed.
  auto bare = AgentRuntimeConfig::from_json(R"({"name": "n", "system_prompt": "p", "model": "m", "x": {"y": []}} )");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(*bare, (AgentRuntimeConfig{"n", "p", "m", {}, {}, {}, {}}));
  // In array form the members go by position; checking the seventh element, skills, shows that
  // none of the earlier ones shifted it.
  auto full = AgentRuntimeConfig::from_json(R"(["n", "p", "m", ["t"], ["c"], ["d"], ["s"]])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->skills, std::vector<std::string>{"s"});

  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1. For {"name": "n"} the missing member is noticed at the closing brace,
  // column 13; the trailing "[" of the last case stands at column 51.
  const Case cases[] = {
      {R"({"name": "n", "system_prompt": "p", "model": {"provider": "anthropic"}})",
       "invalid type: map, expected a string at line 1 column 45"},
      {R"({"name": "n", "system_prompt": "p", "model": "m", "skills": null})",
       "invalid type: null, expected a sequence at line 1 column 64"},
      {R"({"name": "n"})", "missing field `system_prompt` at line 1 column 13"},
      {R"({"name": "n", "name": "n"})", "duplicate field `name` at line 1 column 20"},
      {R"(["n", "p"])", "invalid length 2, expected struct AgentRuntimeConfig with 7 elements at line 1 column 10"},
      {R"({"name": "n", "system_prompt": "p", "model": "m"} [])", "trailing characters at line 1 column 51"},
  };
  for (const auto& c : cases) {
    auto r = AgentRuntimeConfig::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(AgentRuntimeConfig, FieldIndexByExactName) {
  EXPECT_EQ(AgentRuntimeConfig::field_of("name"), 0u);
  EXPECT_EQ(AgentRuntimeConfig::field_of("skills"), 6u);
  // 7 is one past the last index and means that no member has this name; a difference in case is
  // enough for it.
  EXPECT_EQ(AgentRuntimeConfig::field_of("Name"), 7u);
  EXPECT_EQ(AgentRuntimeConfig::field_of(""), 7u);
}

TEST(RagChunk, ReadsHitsFromValues) {
  // The first three elements are one hit in three forms: filename null, filename absent, and an
  // array of three. The integer 3 reads as the double 3.0.
  const json::Value hits = *json::parse(R"([
    {"text": "a", "score": 3, "collection": "c", "filename": null},
    {"text": "a", "score": 3, "collection": "c"},
    ["a", 3, "c"],
    ["b", 0.5, "c", "f.md"]])");
  auto list = RagChunk::list_from_value(hits.as_array());
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0], (RagChunk{"a", 3.0, "c", std::nullopt}));
  EXPECT_EQ((*list)[1], (*list)[0]);
  EXPECT_EQ((*list)[2], (*list)[0]);
  EXPECT_EQ((*list)[3], (RagChunk{"b", 0.5, "c", "f.md"}));

  struct Case {
    const char* text;
    const char* error;
  };
  // Three elements are enough for an array, yet the text for a shorter one names all 4. A score
  // given as the string "1" is refused, not converted.
  const Case cases[] = {
      {R"({"text": "a", "score": 1})", "missing field `collection`"},
      {R"(["a", 1])", "invalid length 2, expected struct RagChunk with 4 elements"},
      {R"(["a", 1, "c", null, 5])", "invalid length 5, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct RagChunk"},
      {R"({"text": "a", "score": "1", "collection": "c"})", "invalid type: string \"1\", expected f64"},
  };
  for (const auto& c : cases) {
    const json::Value v = *json::parse(c.text);
    auto r = RagChunk::from_value(v);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    // In a list, the first hit that fails fails the list.
    const json::Value pair[] = {*json::parse(R"(["ok", 1, "c"])"), v};
    EXPECT_FALSE(RagChunk::list_from_value(pair)) << c.text;
  }
}

}  // namespace
}  // namespace edge::velmor
