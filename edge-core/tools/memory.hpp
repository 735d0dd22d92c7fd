// "memory_search": the search of a cloud-linked agent's knowledge collections. The platform's retrieval
// service does the searching; the tool checks the arguments, reads the platform session and relays. One tool
// object is made per run (by the agent preparation), for agents whose runtime configuration lists collections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/rt/task.hpp"
#include "edge-core/llm/definition.hpp"
#include "edge-core/tools/tool.hpp"
#include "edge-core/velmor/client.hpp"

namespace edge::secrets {
class SecretStore;
}

namespace edge::tools::memory {

inline constexpr std::string_view kName = "memory_search";
inline constexpr std::string_view kQueryRequired = "memory_search: 'query' is required";
inline constexpr std::string_view kSignIn = "memory_search: sign in to Velmor to use the knowledge base";
inline constexpr std::string_view kNothingFound = "no matching knowledge found";
inline constexpr std::uint32_t kDefaultK = 5;
inline constexpr std::uint32_t kMaxK = 20;

llm::ToolDefinition definition();

// The number of chunks to ask for: a non-negative integer "k" clamped to 1..20, 5 for anything else.
std::uint32_t chunk_count(const base::json::Value* k);

class MemorySearchTool final : public Tool {
 public:
  // `agent_id` is the platform's id of the linked agent. The session is read from `secrets` on every call.
  MemorySearchTool(std::string agent_id, velmor::PlatformClient client, std::shared_ptr<secrets::SecretStore> secrets);

  llm::ToolDefinition definition() const override { return memory::definition(); }
  // Takes only the cancellation token from the context: a search is abandoned with "run cancelled".
  base::rt::Task<ToolResult> call(const ToolContext& context, base::json::Value arguments) const override;

 private:
  std::string agent_id_;
  velmor::PlatformClient client_;
  std::shared_ptr<secrets::SecretStore> secrets_;
};

}  // namespace edge::tools::memory
