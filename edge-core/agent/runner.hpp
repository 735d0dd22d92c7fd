// The agent runner: the one entry point through which anything in the system starts an agent (a service
// firing, a platform task for this PC, a local chat). Both operations prepare the agent the same way (refresh a
// cloud-linked agent from the platform, resolve the provider and its credential, build the model client) and
// then drive the model step by step (run_loop.hpp).
//
//   auto runner = std::make_shared<agent::LocalAgentRunner>(settings.velmor_base_url, secrets, registry);
//   auto outcome = co_await runner->run(spec, "summarise the report", std::move(context), token);
//
// A runner holds no per-run state: any number of runs may be in progress on one runner at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "edge-core/error.hpp"
#include "edge-core/records/agent.hpp"
#include "edge-core/run_records/chat.hpp"
#include "edge-core/tools/registry.hpp"
#include "edge-core/tools/tool.hpp"
#include "edge-core/velmor/client.hpp"

namespace edge::secrets {
class SecretStore;
}

namespace edge::agent {

// The successful end of a run or chat.
struct RunOutput {
  // The agent's final answer, or the closing summary at the step limit.
  std::string text;
  // The canonical path of every successful "fs_write", in call order, duplicates kept.
  std::vector<std::string> files_created;
  // Model steps taken; the closing summary is not counted.
  std::uint32_t turns = 0;

  friend bool operator==(const RunOutput&, const RunOutput&) = default;
};

using RunResult = std::expected<RunOutput, EdgeError>;

class AgentRunner {
 public:
  virtual ~AgentRunner() = default;

  // Carries out one task: `task` becomes the first user message unchanged. `context` carries the run's
  // validated grants, actor, audit log and activity hub; `cancel` is the run's own token (normally the context's
  // or one linked to it). Abandoning the returned operation stops the run at its current wait.
  virtual base::rt::Task<RunResult> run(records::AgentSpec agent, std::string task, tools::ToolContext context,
                                        base::rt::CancellationToken cancel) const = 0;
  // Answers the last turn of a conversation (`turns` oldest first). Fails with `Llm` "chat: no messages" when no
  // turn has any text.
  virtual base::rt::Task<RunResult> chat(records::AgentSpec agent, std::vector<run_records::ChatTurn> turns,
                                         tools::ToolContext context, base::rt::CancellationToken cancel) const = 0;
};

// The runner of this node: models reached over HTTP, tools from the host's registry.
class LocalAgentRunner final : public AgentRunner {
 public:
  // `platform_url` is the platform's base URL as configured (it may end in "/"). `platform` sets the time limits
  // and address overrides of the platform requests the runner makes (tests).
  LocalAgentRunner(std::string platform_url, std::shared_ptr<secrets::SecretStore> secrets,
                   std::shared_ptr<const tools::ToolRegistry> tools, velmor::PlatformClientOptions platform = {});

  base::rt::Task<RunResult> run(records::AgentSpec agent, std::string task, tools::ToolContext context,
                                base::rt::CancellationToken cancel) const override;
  base::rt::Task<RunResult> chat(records::AgentSpec agent, std::vector<run_records::ChatTurn> turns,
                                 tools::ToolContext context, base::rt::CancellationToken cancel) const override;

  const std::string& platform_url() const { return platform_url_; }
  const std::shared_ptr<secrets::SecretStore>& secrets() const { return secrets_; }
  const std::shared_ptr<const tools::ToolRegistry>& tools() const { return tools_; }
  const velmor::PlatformClientOptions& platform_options() const { return platform_; }

 private:
  std::string platform_url_;
  std::shared_ptr<secrets::SecretStore> secrets_;
  std::shared_ptr<const tools::ToolRegistry> tools_;
  velmor::PlatformClientOptions platform_;
};

}  // namespace edge::agent
