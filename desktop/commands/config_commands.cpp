/*
 * Reads and edits the agents and settings held in the node's configuration. The readers copy their
 * part out under the lock, so a caller works on its own copy. The three edits only describe their
 * change as a function and leave locking, saving and undoing to `change_config`.
 */
#include "desktop/commands/config_commands.hpp"

#include <algorithm>

namespace desktop::commands {
namespace {

using edge::records::AgentSpec;
using Done = std::expected<void, std::string>;

}  // namespace

base::rt::Task<Done> change_config(state::EdgeState& state, std::function<void(edge::config::NodeConfig&)> change) {
  auto config = co_await state.config.lock();
  // Copied before `change` runs, because the function may alter any part and cannot undo itself.
  const edge::config::NodeConfig kept = config->current;
  change(config->current);
  auto saved = co_await state::persist::save_config(state.paths, *config);
  if (!saved) config->current = kept;
  co_return saved;
}

base::rt::Task<std::vector<AgentSpec>> agents_list(state::EdgeState& state) {
  auto config = co_await state.config.lock();
  co_return config->current.agents;
}

base::rt::Task<Done> agents_save(state::EdgeState& state, AgentSpec agent) {
  // Capturing `agent` by reference is sound because this coroutine waits for the change to finish.
  co_return co_await change_config(state, [&](edge::config::NodeConfig& config) {
    auto same = std::find_if(config.agents.begin(), config.agents.end(),
                             [&](const AgentSpec& a) { return a.id == agent.id; });
    if (same != config.agents.end())
      *same = std::move(agent);
    else
      config.agents.push_back(std::move(agent));
  });
}

base::rt::Task<Done> agents_delete(state::EdgeState& state, base::text::Uuid id) {
  co_return co_await change_config(state, [&](edge::config::NodeConfig& config) {
    std::erase_if(config.agents, [&](const AgentSpec& a) { return a.id == id; });
  });
}

base::rt::Task<edge::config::Settings> get_settings(state::EdgeState& state) {
  auto config = co_await state.config.lock();
  co_return config->current.settings;
}

base::rt::Task<Done> set_settings(state::EdgeState& state, edge::config::Settings settings) {
  co_return co_await change_config(state, [&](edge::config::NodeConfig& config) {
    // Must come before the move below, which overwrites the stored key.
    settings.node_key = config.settings.node_key;
    config.settings = std::move(settings);
  });
}

}  // namespace desktop::commands
