// The boundary between the agent run loop and the model providers: one provider-neutral request and response,
// one client interface, and the retry policy that every client applies to one model call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/net/http_client.hpp"
#include "edge-core/error.hpp"
#include "edge-core/llm/definition.hpp"

namespace base::rt {
class CancellationToken;
}

namespace edge::llm {

enum class LlmRole : std::uint8_t { user, assistant };

struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct ToolUse {
  std::string id;  // the provider's call id
  std::string name;
  base::json::Value input;
  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};
struct ToolResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct ToolResultWithImage {
  std::string tool_use_id;
  std::string content;
  std::string media_type;
  std::string data;  // base64, without a data-URL prefix
  bool is_error = false;
  friend bool operator==(const ToolResultWithImage&, const ToolResultWithImage&) = default;
};
using ContentBlock = std::variant<Text, ToolUse, ToolResult, ToolResultWithImage>;

struct LlmMessage {
  LlmRole role = LlmRole::user;
  std::vector<ContentBlock> content;
};

struct LlmRequest {
  std::string system;  // empty: none
  std::vector<LlmMessage> messages;
  std::vector<llm::ToolDefinition> tools;
  std::uint32_t max_tokens = 0;
};

enum class StopReason : std::uint8_t { EndTurn, ToolUse, MaxTokens, Refusal, Other };

struct LlmResponse {
  std::vector<ContentBlock> content;  // only Text and ToolUse
  StopReason stop_reason = StopReason::Other;
};

class LlmClient {
 public:
  virtual ~LlmClient() = default;
  // One whole model call, retries included. Abandoning the operation stops it at its current wait (connect,
  // send, body, retry wait) with no further attempt.
  virtual boost::asio::awaitable<std::expected<LlmResponse, EdgeError>> complete(const LlmRequest& request) const = 0;
};

// A model call raced against a run's cancellation: when `token` fires first the call is abandoned at its
// current wait, with no further attempt, and the result is `Cancelled`. Every model call of a run goes
// through here, its closing summary included, so that a cancelled run never waits on a provider.
boost::asio::awaitable<std::expected<LlmResponse, EdgeError>> complete_cancellable(
    const LlmClient& client, const LlmRequest& request, const base::rt::CancellationToken& token);

// Default endpoints of the providers.
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";

// Shared by both clients.

// The HTTP client of a model client: 180 seconds in total per attempt, defaults otherwise.
base::net::HttpClient http_client();

inline constexpr std::chrono::seconds kAttemptTimeout{180};
inline constexpr unsigned kMaxAttempts = 3;
// A peer asking for a longer pause than this gets the final error at once instead of a wait.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// The whole seconds of a "retry-after" value: visible ASCII or tabs only, an optional "+", then decimal digits
// within 64 bits. None for anything else (fractions, dates, negative numbers).
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// Performs the attempts of one call: `build` makes each attempt's POST afresh.
boost::asio::awaitable<std::expected<base::net::HttpResponse, EdgeError>> send_with_retry(
    const base::net::HttpClient& http, const std::function<base::net::HttpRequest()>& build, std::string_view label);

// One model call's exchange: POST `body` (serialized anew for each attempt) to `url` with `headers`, with the
// retries of send_with_retry, and the final response read by read_response. `credential_headers` names those
// of `headers` that carry the key beyond Authorization and Cookie: no redirect takes them to another origin.
boost::asio::awaitable<std::expected<base::json::Value, EdgeError>> post_json(
    const base::net::HttpClient& http, const std::string& url, const base::net::Headers& headers,
    const std::vector<std::string>& credential_headers, const base::json::Value& body, std::string_view label);

// The most of a model's reply that is read; an error reply is read up to base::net::kErrorBodyReadLimit and
// quoted up to base::net::kErrorTextBodyLimit.
inline constexpr std::size_t kModelReplyLimit = std::size_t{64} << 20;

// The final response as a JSON document, or the error its status or body makes.
boost::asio::awaitable<std::expected<base::json::Value, EdgeError>> read_response(base::net::HttpResponse response,
                                                                                  std::string_view label);

}  // namespace edge::llm
