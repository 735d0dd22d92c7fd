// The tools that the MCP bridge offers a personal runtime, in groups behind one interface: the workspace file
// tools of a task, the knowledge search of an agent, several groups served as one, and the cloud tools of a
// personal model-run turn. A group only runs calls; whether a call may run is the bridge session's decision.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/rt/task.hpp"
#include "edge-core/personal_runtimes/events.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/tools/policy.hpp"

namespace edge::bridges {
class CloudToolExecutor;
}

namespace edge::bridges::mcp_bridge {

struct McpToolDefinition {
  std::string name;
  std::string description;
  std::string capability;  // "fs.read", "fs.write", "fs.list", "knowledge.search", "cloud.tool.<name>"
  base::json::Value input_schema;
  personal_runtimes::RiskClass risk = personal_runtimes::RiskClass::read;  // anything but read counts as writing
};

struct McpToolImage {
  std::string mime_type;
  std::string data;  // base64
  friend bool operator==(const McpToolImage&, const McpToolImage&) = default;
};

// What a call that ran yields; `is_error` when the tool ran and reports a failure in `text`.
struct McpToolOutput {
  std::string text;
  std::vector<McpToolImage> images;
  bool is_error = false;
  friend bool operator==(const McpToolOutput&, const McpToolOutput&) = default;
};

using ToolOutcome = std::expected<McpToolOutput, personal_runtimes::ProviderFailure>;

// One group of tools, shared by a bridge session and its owner and called from several tasks at once.
class McpToolProvider {
 public:
  virtual ~McpToolProvider() = default;
  // Built afresh on every call, in the group's order.
  virtual std::vector<McpToolDefinition> tools() const = 0;
  // What a call targets, for governance, audit and activity; nothing to let the tool name stand in.
  virtual std::optional<std::string> summarize(std::string_view name, const base::json::Value& arguments) const = 0;
  virtual base::rt::Task<ToolOutcome> call(std::string name, base::json::Value arguments) const = 0;
};

// The passages of an agent's knowledge collections that match a query, best first.
class KnowledgeSearcher {
 public:
  virtual ~KnowledgeSearcher() = default;
  virtual base::rt::Task<std::expected<std::vector<std::string>, personal_runtimes::ProviderFailure>> search(
      std::string agent_id, std::string query, std::uint32_t k) = 0;
};

// `velmor_read_file`, `velmor_write_file`, `velmor_list_directory` inside one workspace folder. Each call works on
// what the task's (validated) grants allow, reached from the allowing grant's root without following links
// (edge-core/tools/granted_files.hpp); only regular files are read, and none larger than one bridge frame.
class WorkspaceFileTools final : public McpToolProvider {
 public:
  WorkspaceFileTools(std::filesystem::path root, std::shared_ptr<const tools::policy::Denylist> denylist,
                     records::GrantSet grants)
      : root_(std::move(root)), denylist_(std::move(denylist)), grants_(std::move(grants)) {}
  std::vector<McpToolDefinition> tools() const override;
  std::optional<std::string> summarize(std::string_view name, const base::json::Value& arguments) const override;
  base::rt::Task<ToolOutcome> call(std::string name, base::json::Value arguments) const override;

 private:
  std::filesystem::path root_;
  std::shared_ptr<const tools::policy::Denylist> denylist_;
  records::GrantSet grants_;
};

// `velmor_search_knowledge` over one agent's collections.
class KnowledgeSearchTools final : public McpToolProvider {
 public:
  KnowledgeSearchTools(std::string agent_id, std::shared_ptr<KnowledgeSearcher> searcher)
      : agent_id_(std::move(agent_id)), searcher_(std::move(searcher)) {}
  std::vector<McpToolDefinition> tools() const override;
  std::optional<std::string> summarize(std::string_view name, const base::json::Value& arguments) const override;
  base::rt::Task<ToolOutcome> call(std::string name, base::json::Value arguments) const override;

 private:
  std::string agent_id_;
  std::shared_ptr<KnowledgeSearcher> searcher_;
};

// Several groups as one; a name that two groups list belongs to the first.
class ToolGroupSet final : public McpToolProvider {
 public:
  explicit ToolGroupSet(std::vector<std::shared_ptr<const McpToolProvider>> groups) : groups_(std::move(groups)) {}
  std::vector<McpToolDefinition> tools() const override;
  std::optional<std::string> summarize(std::string_view name, const base::json::Value& arguments) const override;
  base::rt::Task<ToolOutcome> call(std::string name, base::json::Value arguments) const override;

 private:
  const McpToolProvider* owner(std::string_view name) const;
  std::vector<std::shared_ptr<const McpToolProvider>> groups_;
};

// The cloud tools of a personal model-run turn, each of risk network.
class CloudToolGroup final : public McpToolProvider {
 public:
  explicit CloudToolGroup(std::shared_ptr<CloudToolExecutor> executor) : executor_(std::move(executor)) {}
  std::vector<McpToolDefinition> tools() const override;
  std::optional<std::string> summarize(std::string_view name, const base::json::Value& arguments) const override;
  base::rt::Task<ToolOutcome> call(std::string name, base::json::Value arguments) const override;

 private:
  std::shared_ptr<CloudToolExecutor> executor_;
};

// The three workspace tools and the knowledge tool, as the groups list them.
std::vector<McpToolDefinition> workspace_file_tools();
McpToolDefinition knowledge_search_tool();

// "cloud.tool.<name>".
std::string cloud_tool_capability(std::string_view name);

// The call's `path` taken as it is when absolute, else inside `root` (not normalised: ".." stays, and the
// session's governance decides on the resolved path). policy_denied "the tool call is missing a path" when the
// argument is absent or no string.
std::expected<std::filesystem::path, personal_runtimes::ProviderFailure> required_path(
    const std::filesystem::path& root, const base::json::Value& arguments);

// Keeps, in their order and in the list's own storage, the definitions whose capability is one of `allowed`
// (exact text). An empty set keeps nothing.
std::vector<McpToolDefinition> retain_allowed_tools(std::vector<McpToolDefinition> definitions,
                                                    std::span<const std::string> allowed);

// The MCP result of a call: {"content": [text, images whose type and data are both set...], "isError"}.
base::json::Value tool_call_result(const McpToolOutput& output);

}  // namespace edge::bridges::mcp_bridge
