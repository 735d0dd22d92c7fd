// Runs one model call to its end on a loop of its own (for the provider tests).
#pragma once

#include <boost/asio.hpp>

#include "edge-core/llm/llm.hpp"

namespace test_support {

inline std::expected<edge::llm::LlmResponse, edge::EdgeError> run_llm(const edge::llm::LlmClient& client,
                                                                       const edge::llm::LlmRequest& request) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, client.complete(request), boost::asio::use_future);
  io.run();
  return result.get();
}

}  // namespace test_support
