// The agent records of "node.json": an agent and the model it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/describe.hpp"
#include "base/text/uuid.hpp"

namespace edge::records {

// Which kind of model service an agent talks to. Written as "anthropic", "open_ai_compat" or "velmor".
enum class ProviderKind : std::uint8_t { anthropic, open_ai_compat, velmor };

// The name printed in messages: "Anthropic", "OpenAiCompat" or "Velmor".
std::string_view debug_name(ProviderKind kind);

struct ModelRef {
  ProviderKind provider = ProviderKind::velmor;
  std::string model;
  // The endpoint to use instead of the provider's default one.
  std::optional<std::string> base_url;

  friend bool operator==(const ModelRef&, const ModelRef&) = default;
};

struct AgentSpec {
  base::text::Uuid id;
  std::string name;
  std::string system_prompt;
  ModelRef model;
  std::uint32_t max_turns = 24;
  // The platform's identifier of this agent, when it has one.
  std::optional<std::string> platform_id;
  // The tools the agent may call.
  std::vector<std::string> tools_enabled;

  friend bool operator==(const AgentSpec&, const AgentSpec&) = default;
};

const base::json::UnitEnum<ProviderKind>& json_describe(base::json::Tag<ProviderKind>);
const base::json::Record<ModelRef>& json_describe(base::json::Tag<ModelRef>);
const base::json::Record<AgentSpec>& json_describe(base::json::Tag<AgentSpec>);

}  // namespace edge::records
