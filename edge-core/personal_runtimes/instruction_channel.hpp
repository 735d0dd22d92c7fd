// How each runtime receives the agent's system instructions: a key of the session's "_meta", a parameter of
// the runtime's session or thread, or a file inside the workspace. The drivers deliver them under these names
// and the personal model runs read the same channel, so every name has its one home here, below both.
#pragma once

#include <cstdint>
#include <string_view>

#include "edge-core/personal_runtimes/store.hpp"

namespace edge::personal_runtimes {

// Positions are the channel's kind numbers.
enum class InstructionsDelivery : std::uint8_t { meta_key = 0, session_parameter = 1, workspace_file = 2 };

// The Codex thread's developer instructions.
inline constexpr std::string_view kCodexInstructionsParameter = "developerInstructions";
// Grok's system-prompt override, a key of the session's "_meta".
inline constexpr std::string_view kGrokInstructionsKey = "systemPromptOverride";
// The instructions file of the kimi tool, relative to the workspace (MiniMax runs on the same tool).
inline constexpr std::string_view kKimiInstructionsFile = ".kimi-code/AGENTS.md";

struct InstructionChannel {
  InstructionsDelivery kind = InstructionsDelivery::meta_key;
  std::string_view name;
  friend bool operator==(const InstructionChannel&, const InstructionChannel&) = default;
};

// Fixed per provider; every provider has one.
InstructionChannel instruction_channel(PersonalProvider provider);

}  // namespace edge::personal_runtimes
