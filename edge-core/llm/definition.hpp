// What a tool says about itself to the model. Recomputed for every model request: the computer tool's
// native form follows the window it last captured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace edge::llm {

// A provider-native tool form; only the Anthropic client sends it.
struct NativeToolSpec {
  std::string type;  // the provider's tool type, such as "computer_20251124"
  std::uint32_t display_width_px = 0;
  std::uint32_t display_height_px = 0;
  bool enable_zoom = false;
};

struct ToolDefinition {
  std::string name;  // unique within a registry
  std::string description;
  std::optional<NativeToolSpec> native;
  base::json::Value parameters;  // the JSON Schema object of the call's arguments
};

}  // namespace edge::llm
