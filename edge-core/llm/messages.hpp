// The model conversation and the tools offered to a model, in the chat-completions message and tool formats,
// and their writers into JSON values. Fingerprints of a personal model run are taken over these values, so
// every member is always written and absent values are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"

namespace edge::llm {

// Positions are the stored values.
enum class MessageRole : std::uint8_t { system = 0, user = 1, assistant = 2, tool = 3 };

// "system", "user", "assistant" or "tool".
std::string_view name(MessageRole role);

struct MessageContentPart {
  std::string content_type;
  std::string content;
  std::optional<std::string> mime_type;
  std::optional<base::json::Value> metadata;
  friend bool operator==(const MessageContentPart&, const MessageContentPart&) = default;
};

// Text, or a list of parts; written untagged (the string, or the array).
using MessageContent = std::variant<std::string, std::vector<MessageContentPart>>;

struct ModelFunctionCall {
  std::string name;
  std::string arguments;  // JSON text, kept as a string
  friend bool operator==(const ModelFunctionCall&, const ModelFunctionCall&) = default;
};

struct ModelToolCall {
  std::string id;
  std::string type;
  ModelFunctionCall function;
  friend bool operator==(const ModelToolCall&, const ModelToolCall&) = default;
};

struct ModelMessage {
  MessageRole role = MessageRole::user;
  std::optional<MessageContent> content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ModelToolCall>> tool_calls;
  std::optional<std::string> reasoning_content;
  friend bool operator==(const ModelMessage&, const ModelMessage&) = default;
};

struct ModelFunctionDefinition {
  std::string name;
  std::string description;
  base::json::Value parameters;  // the JSON Schema of the arguments, null allowed
  std::optional<bool> strict;
  friend bool operator==(const ModelFunctionDefinition&, const ModelFunctionDefinition&) = default;
};

struct ModelToolDefinition {
  std::string type;
  ModelFunctionDefinition function;
  friend bool operator==(const ModelToolDefinition&, const ModelToolDefinition&) = default;
};

// Objects with every member: `role`, `content`, `name`, `tool_call_id`, `tool_calls`, `reasoning_content`, and
// so on for the others. Text is written unchanged, so none of these can fail.
base::json::Value serialize(MessageRole role);
base::json::Value serialize(const MessageContentPart& part);
base::json::Value serialize(const ModelFunctionCall& call);
base::json::Value serialize(const ModelToolCall& call);
base::json::Value serialize(const ModelMessage& message);
base::json::Value serialize(const ModelFunctionDefinition& definition);
base::json::Value serialize(const ModelToolDefinition& definition);

}  // namespace edge::llm

namespace edge::to_value {

void field_message_role(base::json::Object& object, std::string_view key, llm::MessageRole role);
void field_optional_message_content(base::json::Object& object, std::string_view key,
                                    const std::optional<llm::MessageContent>& content);
void field_optional_tool_calls(base::json::Object& object, std::string_view key,
                               const std::optional<std::vector<llm::ModelToolCall>>& calls);
void field_model_function_call(base::json::Object& object, std::string_view key,
                               const llm::ModelFunctionCall& call);
void field_model_function_definition(base::json::Object& object, std::string_view key,
                                     const llm::ModelFunctionDefinition& definition);
void field_tool_definitions(base::json::Object& object, std::string_view key,
                            std::span<const llm::ModelToolDefinition> definitions);
void field_message_refs(base::json::Object& object, std::string_view key,
                        std::span<const llm::ModelMessage* const> messages);

}  // namespace edge::to_value
