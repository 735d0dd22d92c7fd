// The steps that come before an agent's run loop: the refresh of a cloud-linked agent from the platform, the
// provider and its credential, and the first messages of a task or a chat.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "edge-core/error.hpp"
#include "edge-core/llm/llm.hpp"
#include "edge-core/records/agent.hpp"
#include "edge-core/run_records/chat.hpp"
#include "edge-core/agent/runner.hpp"
#include "edge-core/tools/registry.hpp"
#include "edge-core/tools/tool.hpp"

namespace edge::velmor {
struct AgentRuntimeConfig;
}

namespace edge::agent {

// The agent record a run uses and the tools it offers.
struct PreparedAgent {
  records::AgentSpec agent;
  tools::ToolRegistry tools;
};

// A cloud-linked agent (one with a `platform_id`) takes its name, model name, enabled tools and (when not blank)
// system prompt from the platform's runtime configuration, and gains "memory_search" when that lists knowledge
// collections. Without a platform id or a stored session, when the fetch fails (logged as a warning) or when
// `cancel` fires first, the agent runs as given with the runner's tools. Never fails; nothing is written back.
base::rt::Task<PreparedAgent> refresh_cloud_config(const LocalAgentRunner& runner, const records::AgentSpec& agent,
                                                   const base::rt::CancellationToken& cancel);

// Where the model calls of an agent with `model` go, for a log line that tells a failed call apart: the scheme,
// host and port of its endpoint (the configured base URL, else the provider's own; for the platform's model
// service, the platform at `platform_url`), never its path, query, user name or password. None when that cannot
// be told: no platform address, or a base URL that does not parse.
std::optional<std::string> model_endpoint(const records::ModelRef& model, std::string_view platform_url);

// Whether `error` is the refusal of a run for want of a stored key for `provider`.
bool is_missing_key(const EdgeError& error, records::ProviderKind provider);

// The merge of a fetched configuration into a copy of the agent.
records::AgentSpec merge_runtime_config(const records::AgentSpec& agent, const velmor::AgentRuntimeConfig& config);

struct ResolvedProvider {
  records::ModelRef model;
  std::string credential;
};

// The platform's model service: the stored platform session, and the service under the platform's API base
// (learnt from the platform, replacing any configured base URL). Any other provider: its stored key and the
// agent's model reference unchanged. Does not watch cancellation (the platform probe has its own time limit).
base::rt::Task<std::expected<ResolvedProvider, EdgeError>> resolve_provider(const LocalAgentRunner& runner,
                                                                            const records::AgentSpec& agent);

// The task as the one first user message, unchanged (not trimmed).
base::rt::Task<RunResult> start_task_loop(records::AgentSpec agent, std::string task,
                                          std::shared_ptr<const llm::LlmClient> client, tools::ToolRegistry tools,
                                          tools::ToolContext context, base::rt::CancellationToken cancel);

// The first messages of a chat: every turn with text, "assistant" turns as assistant messages and any other
// role as user messages.
struct ChatStart {
  std::vector<llm::LlmMessage> messages;
  // The text of the last turn that is not the assistant's (it may be blank), or empty.
  std::string task_text;
};
ChatStart chat_messages(const std::vector<run_records::ChatTurn>& turns);

// Fails with `Llm` "chat: no messages", before anything is published, when no turn has text.
base::rt::Task<RunResult> start_chat_loop(records::AgentSpec agent, std::vector<run_records::ChatTurn> turns,
                                          std::shared_ptr<const llm::LlmClient> client, tools::ToolRegistry tools,
                                          tools::ToolContext context, base::rt::CancellationToken cancel);

}  // namespace edge::agent
