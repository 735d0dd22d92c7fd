/*
 * Gives each provider its one way of receiving system instructions, as a delivery kind plus a
 * name; the name views a constant with static storage, so the result stays valid.
 */
#include "edge-core/personal_runtimes/instruction_channel.hpp"

namespace edge::personal_runtimes {

InstructionChannel instruction_channel(PersonalProvider provider) {
  switch (provider) {
    case PersonalProvider::codex: return {InstructionsDelivery::session_parameter, kCodexInstructionsParameter};
    case PersonalProvider::grok: return {InstructionsDelivery::meta_key, kGrokInstructionsKey};
    case PersonalProvider::kimi:
    case PersonalProvider::minimax: return {InstructionsDelivery::workspace_file, kKimiInstructionsFile};
  }
  // Reached only by a value outside the cases above.
  return {InstructionsDelivery::workspace_file, kKimiInstructionsFile};
}

}  // namespace edge::personal_runtimes
