// The client of the Anthropic Messages API, with the computer-use beta switched on when the computer tool is
// offered.
#pragma once

#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "edge-core/llm/llm.hpp"

namespace edge::llm {

class AnthropicClient final : public LlmClient {
 public:
  AnthropicClient(std::string api_key, std::string model, std::string base_url);

  boost::asio::awaitable<std::expected<LlmResponse, EdgeError>> complete(const LlmRequest& request) const override;

  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }

 private:
  std::string api_key_;
  std::string model_;
  std::string base_url_;
  base::net::HttpClient http_;
};

namespace anthropic {

inline constexpr std::string_view kLabel = "anthropic";
inline constexpr std::string_view kVersion = "2023-06-01";
inline constexpr std::string_view kComputerUseBeta = "computer-use-2025-11-24";

// An absent base URL is the Anthropic API's public origin.
AnthropicClient new_client(std::string api_key, std::string model, std::optional<std::string> base_url);

struct Body {
  base::json::Value json;
  bool computer_use_beta = false;  // a tool with a native descriptor is offered
};
Body build_request(const std::string& model, const LlmRequest& request);
LlmResponse parse_response(const base::json::Value& document);

}  // namespace anthropic

}  // namespace edge::llm
