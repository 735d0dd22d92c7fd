/*
 * Turns an LlmRequest into a Messages API body, posts it and turns the reply back into an
 * LlmResponse. complete runs the three steps in order: build_request, post_json, parse_response.
 * Building and parsing are free functions that do no I/O, so they can be used without a client.
 * Besides the JSON, build_request reports whether a native tool is offered, which decides if
 * complete sends the beta header.
 */
#include "edge-core/llm/anthropic.hpp"

#include "base/json/writer.hpp"
#include "edge-core/llm/anthropic_blocks.hpp"

namespace edge::llm {

using base::json::Array;
using base::json::Object;
using base::json::Value;

namespace {

// The last branch takes every alternative not named before it, so a new kind of block compiles
// only if it has the image result's fields or gets a branch of its own.
Value block_json(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> Value {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, Text>) {
          return Object{{"text", b.text}, {"type", "text"}};
        } else if constexpr (std::is_same_v<B, ToolUse>) {
          return Object{{"id", b.id}, {"input", b.input}, {"name", b.name}, {"type", "tool_use"}};
        } else if constexpr (std::is_same_v<B, ToolResult>) {
          return Object{{"content", b.content}, {"is_error", b.is_error}, {"tool_use_id", b.tool_use_id},
                        {"type", "tool_result"}};
        } else {
          // A tool result with an image sends its content as a list of two blocks, the text first
          // and then the base64 data; the plain result above passes its content directly.
          Array content{
              Object{{"text", b.content}, {"type", "text"}},
              Object{{"source", Object{{"data", b.data}, {"media_type", b.media_type}, {"type", "base64"}}},
                     {"type", "image"}},
          };
          return Object{{"content", std::move(content)}, {"is_error", b.is_error}, {"tool_use_id", b.tool_use_id},
                        {"type", "tool_result"}};
        }
      },
      block);
}

Value tool_json(const llm::ToolDefinition& tool) {
  // A native tool is described by its type and display settings alone; its description and
  // parameters aren't sent.
  if (tool.native) {
    return Object{{"display_height_px", tool.native->display_height_px},
                  {"display_width_px", tool.native->display_width_px},
                  {"enable_zoom", tool.native->enable_zoom},
                  {"name", tool.name},
                  {"type", tool.native->type}};
  }
  return Object{{"description", tool.description}, {"input_schema", tool.parameters}, {"name", tool.name}};
}

StopReason stop_reason(const Value* v) {
  // A missing or non-string reason isn't an error: it becomes Other, just like a string not listed
  // below.
  if (!v || !v->is_string()) return StopReason::Other;
  const auto& s = v->as_string();
  if (s == "end_turn" || s == "stop_sequence") return StopReason::EndTurn;
  if (s == "tool_use") return StopReason::ToolUse;
  if (s == "max_tokens") return StopReason::MaxTokens;
  if (s == "refusal") return StopReason::Refusal;
  return StopReason::Other;
}

}  // namespace

AnthropicClient::AnthropicClient(std::string api_key, std::string model, std::string base_url)
    : api_key_(std::move(api_key)), model_(std::move(model)), base_url_(std::move(base_url)), http_(http_client()) {}

// An asio awaitable starts only when awaited and refers to both `request` and this client, so both
// must outlive it.
boost::asio::awaitable<std::expected<LlmResponse, EdgeError>> AnthropicClient::complete(
    const LlmRequest& request) const {
  const auto body = anthropic::build_request(model_, request);
  // The path brings its own slash, so a base URL that ends in one would give a double slash.
  const std::string url = base_url_ + "/v1/messages";
  base::net::Headers headers{{"x-api-key", api_key_},
                             {"anthropic-version", std::string(anthropic::kVersion)},
                             {"content-type", "application/json"}};
  if (body.computer_use_beta) headers.push_back({"anthropic-beta", std::string(anthropic::kComputerUseBeta)});
  const std::vector<std::string> credentials{"x-api-key"};
  auto document = co_await post_json(http_, url, headers, credentials, body.json, anthropic::kLabel);
  if (!document) co_return std::unexpected(std::move(document.error()));
  co_return anthropic::parse_response(*document);
}

namespace anthropic {

AnthropicClient new_client(std::string api_key, std::string model, std::optional<std::string> base_url) {
  // Only an absent URL falls back to the default; an empty string is used as given.
  return AnthropicClient(std::move(api_key), std::move(model),
                         base_url ? std::move(*base_url) : std::string(kAnthropicBaseUrl));
}

Body build_request(const std::string& model, const LlmRequest& request) {
  Body out;
  Array messages;
  for (const auto& message : request.messages) {
    Array content;
    for (const auto& block : message.content) content.push_back(block_json(block));
    // Any role but assistant goes out as "user", the role under which the API also expects tool
    // results.
    messages.push_back(Object{{"content", std::move(content)},
                              {"role", message.role == LlmRole::assistant ? "assistant" : "user"}});
  }
  Object body{{"max_tokens", request.max_tokens}, {"messages", std::move(messages)}, {"model", model}};
  // An empty system prompt, like an empty tool list below, leaves its key out of the body
  // altogether.
  if (!request.system.empty()) body.insert_or_assign("system", request.system);
  if (!request.tools.empty()) {
    Array tools;
    for (const auto& tool : request.tools) {
      // Accumulates with |=, so one native tool among several ordinary ones is enough to switch
      // the beta on.
      out.computer_use_beta |= tool.native.has_value();
      tools.push_back(tool_json(tool));
    }
    body.insert_or_assign("tools", std::move(tools));
  }
  out.json = std::move(body);
  return out;
}

// Has no error path for an unexpected shape: a document without a content array gives an empty
// content list, and elements for which response_block yields nothing are skipped. The others keep
// their order.
LlmResponse parse_response(const Value& document) {
  LlmResponse out;
  if (const Value* content = document.find("content"); content && content->is_array()) {
    for (const auto& element : content->as_array())
      if (auto block = response_block(element)) {
        if (auto* text = std::get_if<TextBlock>(&*block)) out.content.emplace_back(Text{std::move(text->text)});
        else {
          // Relies on a block being either text or tool use; std::get would throw
          // std::bad_variant_access on a third kind.
          auto& use = std::get<ToolUseBlock>(*block);
          out.content.emplace_back(ToolUse{std::move(use.id), std::move(use.name), std::move(use.input)});
        }
      }
  }
  out.stop_reason = stop_reason(document.find("stop_reason"));
  return out;
}

}  // namespace anthropic
}  // namespace edge::llm
