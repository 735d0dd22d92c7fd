// The client of every endpoint that speaks the OpenAI chat-completions protocol: OpenAI-compatible servers with
// an API key, and the platform's own model service with the user's session.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/json/value.hpp"
#include "edge-core/llm/llm.hpp"

namespace edge::llm {

struct ApiKey {
  std::string key;  // sent as a bearer token
};
struct Session {
  std::string token;  // the platform session, sent as a cookie
};
using OpenAiCompatAuth = std::variant<ApiKey, Session>;

class OpenAiCompatClient final : public LlmClient {
 public:
  OpenAiCompatClient(OpenAiCompatAuth auth, std::string model, std::string base_url);

  boost::asio::awaitable<std::expected<LlmResponse, EdgeError>> complete(const LlmRequest& request) const override;

  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }
  bool uses_session() const { return std::holds_alternative<Session>(auth_); }

 private:
  OpenAiCompatAuth auth_;
  std::string model_;
  std::string base_url_;
  base::net::HttpClient http_;
};

namespace openai {

inline constexpr std::string_view kLabel = "openai_compat";

// An absent base URL is the OpenAI API's version-1 endpoint.
OpenAiCompatClient new_client(std::string key, std::string model, std::optional<std::string> base_url);
OpenAiCompatClient new_session_client(std::string session, std::string model, std::optional<std::string> base_url);

base::json::Value text_part(std::string text);
base::json::Value convert_tools(const std::vector<llm::ToolDefinition>& tools);
// The chat-completions body of one call.
base::json::Value build_request(const std::string& model, const LlmRequest& request);
// The reply's first choice; nothing here is an error.
LlmResponse parse_response(const base::json::Value& document);

}  // namespace openai

}  // namespace edge::llm
