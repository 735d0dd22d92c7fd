// The two parts of "node.json" that the window edits: the local agents and the settings. A change is made
// under the configuration lock, saved with the lock still held, and put back when the save fails, so memory
// never shows what the file does not hold.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/config/config.hpp"
#include "edge-core/records/agent.hpp"

namespace desktop::commands {

// The one way the commands change the configuration: `change` under the configuration lock, saved before the
// lock goes, and the whole configuration put back when the save fails (the save's text).
base::rt::Task<std::expected<void, std::string>> change_config(state::EdgeState& state,
                                                               std::function<void(edge::config::NodeConfig&)> change);

base::rt::Task<std::vector<edge::records::AgentSpec>> agents_list(state::EdgeState& state);
// Replaces the first agent of the same id in place, else appends it.
base::rt::Task<std::expected<void, std::string>> agents_save(state::EdgeState& state, edge::records::AgentSpec agent);
// Removes every agent of that id; saves even when none had it.
base::rt::Task<std::expected<void, std::string>> agents_delete(state::EdgeState& state, base::text::Uuid id);

base::rt::Task<edge::config::Settings> get_settings(state::EdgeState& state);
// Replaces the settings whole, except `node_key`, which the node owns and this keeps.
base::rt::Task<std::expected<void, std::string>> set_settings(state::EdgeState& state, edge::config::Settings settings);

}  // namespace desktop::commands
