// Runs one model call to its end on a runtime of its own (for the provider tests).
#pragma once

#include "base/rt/runtime.hpp"
#include "edge-core/llm/llm.hpp"

namespace test_support {

inline std::expected<edge::llm::LlmResponse, edge::EdgeError> run_llm(const edge::llm::LlmClient& client,
                                                                       const edge::llm::LlmRequest& request) {
  auto runtime = base::rt::Runtime::current_thread();
  auto done = runtime.block_on(client.complete(request));
  if (!done) return std::unexpected(edge::EdgeError::llm("the call did not finish: " + done.error().message()));
  return std::move(*done);
}

}  // namespace test_support
