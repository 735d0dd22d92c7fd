#include "edge-core/personal_runtimes/acp.hpp"

namespace edge::personal_runtimes::acp {

std::string join_block_texts(std::span<const base::json::Value> blocks) {
  std::string out;
  for (const auto& block : blocks) {
    const auto* text = block.find("text");
    if (text != nullptr && text->is_string()) out += text->as_string();
  }
  return out;
}

}  // namespace edge::personal_runtimes::acp
