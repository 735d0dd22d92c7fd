// Linking a platform agent to the desktop's own agents in "node.json": found by its id, or by the platform id
// equal to the id's text; brought up to date from what the caller knows of it, or created. Platform tasks and
// the local API's run start both link this way before a run.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/state/edge_state.hpp"

namespace desktop::commands {

inline constexpr std::string_view kDefaultAgentName = "Agent";

// What the caller knows of the agent. A blank name, an empty prompt and an empty tool list leave the agent's
// own as they are; a new agent gets "Agent" for a blank name.
struct AgentLink {
  std::string name;
  std::string system_prompt;
  std::vector<std::string> tools_enabled;
};

// Updates the matching agent in place, saving only when something changed, or appends a new one (replacing any
// that has the id by then) and saves. Fails with the save's text; the change stays in memory for the next save.
base::rt::Task<std::expected<void, std::string>> link_agent(state::EdgeState& state, const base::text::Uuid& agent_id,
                                                            const AgentLink& link);

}  // namespace desktop::commands
