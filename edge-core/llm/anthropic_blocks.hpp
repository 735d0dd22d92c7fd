#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/json/value.hpp"

namespace edge::llm::anthropic {

struct TextBlock {
  std::string text;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

struct ToolUseBlock {
  std::string id;
  std::string name;
  base::json::Value input;  // null when the block has none
  friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};

using ResponseBlock = std::variant<TextBlock, ToolUseBlock>;

// One element of a Messages response's `content` array. Blocks of any other type, and elements that are not
// objects with a string `type`, give none and are skipped. Missing or non-string texts read as empty.
std::optional<ResponseBlock> response_block(const base::json::Value& block);

}  // namespace edge::llm::anthropic
