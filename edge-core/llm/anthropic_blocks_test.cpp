/*
 * Checks response_block against a table of literal JSON elements. Each is parsed by the json
 * helper and compared as a whole optional variant, so a wrong alternative fails just as a wrong
 * field does.
 */
#include "edge-core/llm/anthropic_blocks.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace edge::llm::anthropic {
namespace {

base::json::Value json(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  // EXPECT_TRUE records a failure but does not leave the function, so this return keeps the
  // dereference below from touching an empty result.
  if (!value) return {};
  return std::move(*value);
}

TEST(ResponseBlock, Table) {
  const std::pair<std::string_view, std::optional<ResponseBlock>> cases[] = {
      {R"({"type":"text","text":"Hello"})", TextBlock{"Hello"}},
      {R"({"type":"text"})", TextBlock{""}},
      {R"({"type":"text","text":42})", TextBlock{""}},
      {R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a.txt"}})",
       ToolUseBlock{"toolu_1", "read_file", json(R"({"path":"a.txt"})")}},
      {R"({"type":"tool_use","id":"toolu_2","name":"wait"})", ToolUseBlock{"toolu_2", "wait", base::json::Value()}},
      {R"({"type":"tool_use","id":7,"name":null,"input":[1,"x"]})", ToolUseBlock{"", "", json(R"([1,"x"])")}},
      {R"({"type":"image","source":{}})", std::nullopt},
      {R"({"type":"thinking","thinking":"..."})", std::nullopt},
      {R"({"type":1,"text":"x"})", std::nullopt},
      {R"({"text":"x"})", std::nullopt},
      {R"("text")", std::nullopt},
      {R"(["text"])", std::nullopt},
      {"null", std::nullopt},
  };
  // The last rows parse to a string, an array and null, so find also runs on values that are not
  // objects.
  for (const auto& [text, want] : cases) EXPECT_EQ(response_block(json(text)), want) << text;
}

}  // namespace
}  // namespace edge::llm::anthropic
