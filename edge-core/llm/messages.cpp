/*
 * Turns conversation messages and tool definitions into JSON values. Each serialize overload fills
 * a fresh object through the to_value field writers, and the writers for nested types call back
 * into serialize, so one call on a message descends through its content parts, tool calls and
 * their functions. The header declares both sides, which lets the two namespaces call each other
 * whatever the order of definitions here.
 */
#include "edge-core/llm/messages.hpp"

#include <array>

#include "edge-core/to_value.hpp"

namespace edge::llm {

namespace {
// Indexed by the numeric value of MessageRole, so the order must match the enumerators: assistant
// is 2 and finds "assistant". A new role needs its text at the same position.
constexpr std::array<std::string_view, 4> kRoleNames = {"system", "user", "assistant", "tool"};
}  // namespace

// The role must be a declared enumerator, because the index is not range-checked. The view refers
// to a string literal and never dangles.
std::string_view name(MessageRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

using base::json::Object;
using base::json::Value;

Value serialize(MessageRole role) { return Value(name(role)); }

Value serialize(const MessageContentPart& part) {
  Object o;
  to_value::field_string(o, "content_type", part.content_type);
  to_value::field_string(o, "content", part.content);
  to_value::field_optional_string(o, "mime_type", part.mime_type);
  to_value::field_optional_value(o, "metadata", part.metadata);
  return o;
}

// The arguments go out as a JSON string, not as a nested object, so the spacing and key order
// inside that text survive exactly.
Value serialize(const ModelFunctionCall& call) {
  Object o;
  to_value::field_string(o, "name", call.name);
  to_value::field_string(o, "arguments", call.arguments);
  return o;
}

Value serialize(const ModelToolCall& call) {
  Object o;
  to_value::field_string(o, "id", call.id);
  to_value::field_string(o, "type", call.type);
  to_value::field_model_function_call(o, "function", call.function);
  return o;
}

Value serialize(const ModelMessage& message) {
  Object o;
  to_value::field_message_role(o, "role", message.role);
  to_value::field_optional_message_content(o, "content", message.content);
  to_value::field_optional_string(o, "name", message.name);
  to_value::field_optional_string(o, "tool_call_id", message.tool_call_id);
  to_value::field_optional_tool_calls(o, "tool_calls", message.tool_calls);
  to_value::field_optional_string(o, "reasoning_content", message.reasoning_content);
  return o;
}

Value serialize(const ModelFunctionDefinition& definition) {
  Object o;
  to_value::field_string(o, "name", definition.name);
  to_value::field_string(o, "description", definition.description);
  to_value::field_value(o, "parameters", definition.parameters);
  to_value::field_optional_bool(o, "strict", definition.strict);
  return o;
}

Value serialize(const ModelToolDefinition& definition) {
  Object o;
  to_value::field_string(o, "type", definition.type);
  to_value::field_model_function_definition(o, "function", definition.function);
  return o;
}

}  // namespace edge::llm

namespace edge::to_value {

using base::json::Array;

void field_message_role(Object& object, std::string_view key, llm::MessageRole role) {
  object.insert_or_assign(std::string(key), llm::serialize(role));
}

// Gives three shapes: null for absent content, a string for text, an array for parts. Empty text
// stays "" and an empty part list stays [], so neither is confused with absent content.
void field_optional_message_content(Object& object, std::string_view key,
                                    const std::optional<llm::MessageContent>& content) {
  Value v;
  if (content) {
    if (const auto* text = std::get_if<std::string>(&*content)) {
      v = Value(*text);
    } else {
      Array parts;
      for (const auto& part : std::get<std::vector<llm::MessageContentPart>>(*content)) {
        parts.push_back(llm::serialize(part));
      }
      v = Value(std::move(parts));
    }
  }
  object.insert_or_assign(std::string(key), std::move(v));
}

// Absent calls become null while a present but empty list becomes [], so the two states stay
// distinct in the output.
void field_optional_tool_calls(Object& object, std::string_view key,
                               const std::optional<std::vector<llm::ModelToolCall>>& calls) {
  Value v;
  if (calls) {
    Array items;
    for (const auto& call : *calls) items.push_back(llm::serialize(call));
    v = Value(std::move(items));
  }
  object.insert_or_assign(std::string(key), std::move(v));
}

void field_model_function_call(Object& object, std::string_view key, const llm::ModelFunctionCall& call) {
  object.insert_or_assign(std::string(key), llm::serialize(call));
}

void field_model_function_definition(Object& object, std::string_view key,
                                     const llm::ModelFunctionDefinition& definition) {
  object.insert_or_assign(std::string(key), llm::serialize(definition));
}

void field_tool_definitions(Object& object, std::string_view key,
                            std::span<const llm::ModelToolDefinition> definitions) {
  Array items;
  for (const auto& d : definitions) items.push_back(llm::serialize(d));
  object.insert_or_assign(std::string(key), Value(std::move(items)));
}

// Takes pointers, so the messages need not lie next to each other or be copied into one list
// first. Each pointer is dereferenced unchecked and must be non-null; the array keeps the order of
// the span.
void field_message_refs(Object& object, std::string_view key, std::span<const llm::ModelMessage* const> messages) {
  Array items;
  for (const auto* m : messages) items.push_back(llm::serialize(*m));
  object.insert_or_assign(std::string(key), Value(std::move(items)));
}

}  // namespace edge::to_value
