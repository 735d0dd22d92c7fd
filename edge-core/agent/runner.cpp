/*
 * Turns an agent spec into a model client and a running loop. The refresh comes first because it
 * can change the model that the provider resolution reads; the loop then takes over the refreshed
 * agent and its tools. Both coroutines use the runner through `*this` while suspended, so it must
 * outlive the tasks they return.
 */
#include "edge-core/agent/runner.hpp"

#include <cassert>
#include <utility>

#include "edge-core/llm/build_client.hpp"
#include "edge-core/agent/prepare.hpp"
#include "edge-core/secrets/secrets.hpp"

namespace edge::agent {

namespace rt = base::rt;

LocalAgentRunner::LocalAgentRunner(std::string platform_url, std::shared_ptr<secrets::SecretStore> secrets,
                                   std::shared_ptr<const tools::ToolRegistry> tools,
                                   velmor::PlatformClientOptions platform)
    : platform_url_(std::move(platform_url)),
      secrets_(std::move(secrets)),
      tools_(std::move(tools)),
      platform_(std::move(platform)) {
  // Tests the members, since the parameters have been moved from by now.
  assert(secrets_ && tools_);
}

rt::Task<RunResult> LocalAgentRunner::run(records::AgentSpec agent, std::string task, tools::ToolContext context,
                                          rt::CancellationToken cancel) const {
  auto prepared = co_await refresh_cloud_config(*this, agent, cancel);
  auto resolved = co_await resolve_provider(*this, prepared.agent);
  // A provider that can't be resolved ends the run before any client exists; the refresh above has
  // no such exit.
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto client = llm::build_client(resolved->model, std::move(resolved->credential));
  co_return co_await start_task_loop(std::move(prepared.agent), std::move(task), std::move(client),
                                     std::move(prepared.tools), std::move(context), std::move(cancel));
}

rt::Task<RunResult> LocalAgentRunner::chat(records::AgentSpec agent, std::vector<run_records::ChatTurn> turns,
                                           tools::ToolContext context, rt::CancellationToken cancel) const {
  auto prepared = co_await refresh_cloud_config(*this, agent, cancel);
  auto resolved = co_await resolve_provider(*this, prepared.agent);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto client = llm::build_client(resolved->model, std::move(resolved->credential));
  // The moves wait until this last step because the preparation above still reads `agent`,
  // `cancel` and `prepared.agent`.
  co_return co_await start_chat_loop(std::move(prepared.agent), std::move(turns), std::move(client),
                                     std::move(prepared.tools), std::move(context), std::move(cancel));
}

}  // namespace edge::agent
