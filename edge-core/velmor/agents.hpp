// Platform agents linked to agents on this PC: their current runtime configuration, and the search of their
// knowledge base.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "edge-core/error.hpp"
#include "edge-core/velmor/client.hpp"
#include "edge-core/velmor/replies.hpp"

namespace edge::velmor {

// GET "/edge/agents/{agent_id}/runtime-config".
boost::asio::awaitable<std::expected<AgentRuntimeConfig, EdgeError>> agent_runtime_config(const PlatformClient& client,
                                                                                          std::string session,
                                                                                          std::string agent_id);

// POST "/edge/agents/{agent_id}/rag-search" with {"k", "query"}; the chunks in the reply's order. The query
// and k pass through unchecked: bounding them is the caller's.
boost::asio::awaitable<std::expected<std::vector<RagChunk>, EdgeError>> rag_search(const PlatformClient& client,
                                                                                   std::string session,
                                                                                   std::string agent_id,
                                                                                   std::string query, std::uint32_t k);

}  // namespace edge::velmor
