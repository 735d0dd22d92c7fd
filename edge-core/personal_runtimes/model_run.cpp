/*
 * Produces the canonical JSON text of a request context and the SHA-256 of a message history. Both
 * pass through write_canonical, so a change there alters the context text and the history digest
 * together.
 */
#include "edge-core/personal_runtimes/model_run.hpp"

#include "base/json/writer.hpp"
#include "edge-core/to_value.hpp"

namespace edge::personal_runtimes::model_run {

using base::json::Value;

Value serialize_request_context(const RequestContext& context) {
  // The order of these calls does not show in the text, as a Value sorts its members.
  base::json::Object o;
  to_value::field_message_refs(o, "system_messages", context.system_messages);
  to_value::field_tool_definitions(o, "tools", context.tools);
  to_value::field_optional_value_ref(o, "output_schema", context.output_schema);
  return o;
}

// A Value keeps its object members sorted at every depth, so its compact text already is the canonical form.
std::string write_canonical(const Value& value) { return base::json::to_string(value); }

std::string canonical_json(const RequestContext& context) {
  return write_canonical(serialize_request_context(context));
}

base::crypto::Sha256Digest canonical_history_digest(std::span<const llm::ModelMessage> history) {
  // Arrays are not sorted: the same messages in another order give another digest.
  base::json::Array messages;
  messages.reserve(history.size());
  for (const auto& m : history) messages.push_back(llm::serialize(m));
  return base::crypto::sha256(write_canonical(Value(std::move(messages))));
}

}  // namespace edge::personal_runtimes::model_run
