/*
 * Turns one element of a reply's content array into a typed block. The type member alone decides
 * which block comes out; the other members are read leniently, so a malformed known block still
 * yields a value.
 */
#include "edge-core/llm/anthropic_blocks.hpp"

namespace edge::llm::anthropic {

namespace {

std::string string_member(const base::json::Value& object, std::string_view key) {
  const auto* member = object.find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

}  // namespace

std::optional<ResponseBlock> response_block(const base::json::Value& block) {
  const auto* type = block.find("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  if (type->as_string() == "text") return TextBlock{string_member(block, "text")};
  if (type->as_string() == "tool_use") {
    // The input keeps whatever JSON kind it has, so an array passes through unchanged.
    const auto* input = block.find("input");
    return ToolUseBlock{string_member(block, "id"), string_member(block, "name"),
                        input != nullptr ? *input : base::json::Value()};
  }
  return std::nullopt;
}

}  // namespace edge::llm::anthropic
