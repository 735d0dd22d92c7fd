/*
 * Gathers what an agent run needs and starts its loop: the settings and tools, the model's address
 * and key, and the opening messages. refresh_cloud_config falls back to the stored agent when the
 * platform's settings can't be had, while resolve_provider returns an error when the session or
 * key is missing or unreadable. The two start functions turn a task or a chat into a conversation
 * and pass on what run_loop returns.
 */
#include "edge-core/agent/prepare.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log/log.hpp"
#include "base/net/url.hpp"
#include "base/rt/select.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/llm/build_client.hpp"
#include "edge-core/agent/run_loop.hpp"
#include "edge-core/agent/texts.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/tools/memory.hpp"
#include "edge-core/velmor/agents.hpp"
#include "edge-core/velmor/replies.hpp"

namespace edge::agent {

namespace rt = base::rt;

std::optional<std::string> model_endpoint(const records::ModelRef& model, std::string_view platform_url) {
  std::string_view base = model.base_url ? std::string_view(*model.base_url) : std::string_view();
  if (model.provider == records::ProviderKind::velmor) {
    base = platform_url;
  } else if (base.empty()) {
    // Reached when base_url is unset and also when it is an empty string. Every provider here
    // other than anthropic gets the OpenAI address.
    base = model.provider == records::ProviderKind::anthropic ? llm::kAnthropicBaseUrl : llm::kOpenAiBaseUrl;
  }
  auto url = base::net::Url::parse(base);
  if (!url || !url->host() || url->host()->empty()) return std::nullopt;
  std::string endpoint = fmt::format("{}://{}", url->scheme(), *url->host());
  if (url->port()) {
    endpoint += fmt::format(":{}", *url->port());
  } else if (url->scheme() == "http" || url->scheme() == "https") {
    // Said even when it is the scheme's own, so that the line shows the port the call went to.
    endpoint += url->scheme() == "http" ? ":80" : ":443";
  }
  return endpoint;
}

// Recognises the error by its exact text, so the message must be built the same way here and in
// resolve_provider. The velmor provider is left out because it needs a session instead of a key,
// and its absence has a text of its own.
bool is_missing_key(const EdgeError& error, records::ProviderKind provider) {
  const auto* auth = std::get_if<EdgeError::LlmAuth>(&error.value());
  return auth != nullptr && provider != records::ProviderKind::velmor &&
         auth->message == fmt::format(fmt::runtime(texts::kNoApiKey), records::debug_name(provider));
}

// The platform's name, model and tool list replace the stored ones, while the provider and
// base_url stay as stored. A blank system prompt from the platform doesn't erase the stored one.
records::AgentSpec merge_runtime_config(const records::AgentSpec& agent, const velmor::AgentRuntimeConfig& config) {
  records::AgentSpec merged = agent;
  merged.name = config.name;
  merged.model.model = config.model;
  merged.tools_enabled = config.tools_enabled;
  if (!base::text::is_blank(config.system_prompt)) merged.system_prompt = config.system_prompt;
  return merged;
}

// The task holds references to its arguments across its waits, so the caller must keep all three
// alive until it has finished.
rt::Task<PreparedAgent> refresh_cloud_config(const LocalAgentRunner& runner, const records::AgentSpec& agent,
                                             const rt::CancellationToken& cancel) {
  PreparedAgent as_given{agent, *runner.tools()};
  if (!agent.platform_id) co_return as_given;

  // A cloud-linked agent without a usable session simply runs as it is stored.
  auto session = runner.secrets()->get(secrets::session_name);
  // The outer test catches a failed read of the secrets, the inner one a read that found no
  // session. Neither is logged.
  if (!session || !*session) co_return as_given;

  velmor::PlatformClient client(runner.platform_url(), runner.platform_options());
  // Whichever ends first decides, so a cancelled run doesn't wait for the platform's answer. Index
  // 1 means the cancellation won; it isn't reported as an error, so the caller has to look at the
  // token itself.
  auto raced = co_await rt::race(velmor::agent_runtime_config(client, std::move(**session), *agent.platform_id),
                                 cancel.cancelled());
  if (raced.index() == 1) co_return as_given;
  auto& fetched = std::get<0>(raced);
  if (!fetched) {
    base::log::warn(texts::kLogTarget, fmt::format(fmt::runtime(texts::kRefreshFailed), fetched.error().display()));
    co_return as_given;
  }

  PreparedAgent prepared{merge_runtime_config(agent, *fetched), *runner.tools()};
  // Memory search is offered only if the agent has collections to search. The tool is given the
  // secrets, not the session, which was already moved into the request above.
  if (!fetched->collections.empty()) {
    prepared.tools = runner.tools()->with_extra_tools(
        {std::make_shared<tools::memory::MemorySearchTool>(*agent.platform_id, client, runner.secrets())});
  }
  co_return prepared;
}

rt::Task<std::expected<ResolvedProvider, EdgeError>> resolve_provider(const LocalAgentRunner& runner,
                                                                      const records::AgentSpec& agent) {
  if (agent.model.provider == records::ProviderKind::velmor) {
    auto session = runner.secrets()->get(secrets::session_name);
    // A failed read is passed on as it is; only a read that finds no session becomes the request
    // to sign in.
    if (!session) co_return std::unexpected(std::move(session.error()));
    if (!*session) co_return std::unexpected(EdgeError::llm_auth(std::string(texts::kSignInForPlatformModels)));
    // The platform client's one rule for where the API lives (and its cache of non-loopback answers).
    const std::string api = co_await velmor::resolve_api_base(runner.platform_url(), runner.platform_options());
    // The address is set on a copy of the model, so the caller's agent keeps its own base_url.
    ResolvedProvider resolved{agent.model, std::move(**session)};
    resolved.model.base_url = api + std::string(texts::kModelServiceSuffix);
    co_return resolved;
  }

  auto key = runner.secrets()->get(secrets::llm_secret_name(agent.model.provider));
  if (!key) co_return std::unexpected(std::move(key.error()));
  if (!*key) {
    // is_missing_key compares against this very text; a change to one must be made in the other.
    co_return std::unexpected(
        EdgeError::llm_auth(fmt::format(fmt::runtime(texts::kNoApiKey), records::debug_name(agent.model.provider))));
  }
  co_return ResolvedProvider{agent.model, std::move(**key)};
}

rt::Task<RunResult> start_task_loop(records::AgentSpec agent, std::string task,
                                    std::shared_ptr<const llm::LlmClient> client, tools::ToolRegistry tools,
                                    tools::ToolContext context, rt::CancellationToken cancel) {
  // The task is copied into the first message because its text is also handed to run_loop
  // separately, by a move below.
  std::vector<llm::LlmMessage> conversation{llm::LlmMessage{llm::LlmRole::user, {llm::Text{task}}}};
  co_return co_await run_loop(std::move(agent), std::move(conversation), std::move(task), std::move(client),
                              std::move(tools), std::move(context), std::move(cancel));
}

// Any role other than "assistant" counts as the user. The task text is that of the last such turn,
// taken before the blank check, so a blank last turn still sets it although it adds no message.
ChatStart chat_messages(const std::vector<run_records::ChatTurn>& turns) {
  ChatStart start;
  for (const auto& turn : turns) {
    const bool assistant = turn.role == "assistant";
    if (!assistant) start.task_text = turn.text;
    if (base::text::is_blank(turn.text)) continue;
    start.messages.push_back(
        llm::LlmMessage{assistant ? llm::LlmRole::assistant : llm::LlmRole::user, {llm::Text{turn.text}}});
  }
  return start;
}

rt::Task<RunResult> start_chat_loop(records::AgentSpec agent, std::vector<run_records::ChatTurn> turns,
                                    std::shared_ptr<const llm::LlmClient> client, tools::ToolRegistry tools,
                                    tools::ToolContext context, rt::CancellationToken cancel) {
  ChatStart start = chat_messages(turns);
  // Reached with no turns at all or with blank ones only; the loop is then not started.
  if (start.messages.empty()) co_return std::unexpected(EdgeError::llm(std::string(texts::kChatNoMessages)));
  co_return co_await run_loop(std::move(agent), std::move(start.messages), std::move(start.task_text),
                              std::move(client), std::move(tools), std::move(context), std::move(cancel));
}

}  // namespace edge::agent
