/*
 * Links a platform agent to an entry in the node configuration. The list is searched under the
 * configuration lock, and a match is updated in place and saved if that changed it. Without a
 * match the lock is let go, a new entry is built, and the lock is taken again to add and save it.
 */
#include "desktop/commands/agent_link.hpp"

#include "base/text/whitespace.hpp"
#include "desktop/state/persist.hpp"

namespace desktop::commands {
namespace {

using base::text::Uuid;
using edge::records::AgentSpec;

bool has_name(const AgentLink& link) { return !base::text::is_blank(link.name); }

// Brings a linked agent up to date; whether anything changed.
bool update_agent(AgentSpec& agent, const AgentLink& link, const std::string& id_text) {
  bool changed = false;
  // Tool lists are compared in order, so the same tools in another order count as a change and
  // cause a save.
  if (!link.tools_enabled.empty() && agent.tools_enabled != link.tools_enabled) {
    agent.tools_enabled = link.tools_enabled;
    changed = true;
  }
  if (has_name(link) && agent.name != link.name) {
    agent.name = link.name;
    changed = true;
  }
  if (!link.system_prompt.empty() && agent.system_prompt != link.system_prompt) {
    agent.system_prompt = link.system_prompt;
    changed = true;
  }
  // An agent matched by its own id may lack the platform id or hold another; it is set here so
  // both agree.
  if (agent.platform_id != id_text) {
    agent.platform_id = id_text;
    changed = true;
  }
  return changed;
}

AgentSpec new_agent(const Uuid& id, const AgentLink& link) {
  AgentSpec agent;
  agent.id = id;
  agent.name = has_name(link) ? link.name : std::string(kDefaultAgentName);
  agent.system_prompt = link.system_prompt;
  agent.model.provider = edge::records::ProviderKind::velmor;
  agent.model.model = "";
  agent.model.base_url = std::nullopt;
  agent.max_turns = 24;
  agent.platform_id = id.to_string();
  agent.tools_enabled = link.tools_enabled;
  return agent;
}

}  // namespace

// Both references are used after suspension points, so the caller must keep the id and the link
// alive until the task is done.
base::rt::Task<std::expected<void, std::string>> link_agent(state::EdgeState& state, const Uuid& agent_id,
                                                            const AgentLink& link) {
  const std::string id_text = agent_id.to_string();
  {
    auto locked = co_await state.config.lock();
    for (auto& agent : locked->current.agents) {
      // The first match wins. An agent found by its platform id keeps its own id, which
      // update_agent never touches.
      if (agent.id != agent_id && agent.platform_id != id_text) continue;
      if (!update_agent(agent, link, id_text)) co_return std::expected<void, std::string>{};
      co_return co_await state::persist::save_config(state.paths, *locked);
    }
  }
  AgentSpec made = new_agent(agent_id, link);
  auto locked = co_await state.config.lock();
  // The lock was free in between, so another task may have added this id; removing it first keeps
  // the id unique.
  std::erase_if(locked->current.agents, [&](const AgentSpec& a) { return a.id == agent_id; });
  locked->current.agents.push_back(std::move(made));
  co_return co_await state::persist::save_config(state.paths, *locked);
}

}  // namespace desktop::commands
