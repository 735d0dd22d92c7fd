// The one place where an agent's model reference becomes a model client.
#pragma once

#include <memory>
#include <string>

#include "edge-core/llm/llm.hpp"
#include "edge-core/records/agent.hpp"

namespace edge::llm {

// Picks the client for the reference's provider and hands it the key (an API key, or the platform session for
// `velmor`) and the base URL exactly as given. No network access, no validation; every client has its own HTTP
// client.
std::shared_ptr<LlmClient> build_client(const records::ModelRef& model, std::string key);

}  // namespace edge::llm
