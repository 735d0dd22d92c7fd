/*
 * Reduces a dispatch to two kinds of digest, both hashed from canonical JSON text. The context
 * path borrows system messages, tools and schema from the dispatch and writes them as one object.
 * The history path first obtains the authorized messages, which can fail, then drops tool
 * messages, strips the rest to role and content and writes an array. The hash covers the exact
 * text, so a change in how a step writes its part can change the fingerprints.
 */
#include "edge-core/runtime_drivers/model_run/model_run.hpp"

#include "base/json/writer.hpp"
#include "edge-core/runtime_drivers/model_run/prompt.hpp"
#include "edge-core/to_value.hpp"

namespace edge::personal_runtimes::model_run {

using base::json::Value;

Value serialize_request_context(const RequestContext& context) {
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
  base::json::Array messages;
  messages.reserve(history.size());
  for (const auto& m : history) messages.push_back(llm::serialize(m));
  return sha256_digest(write_canonical(Value(std::move(messages))));
}

Fingerprint sha256_digest(std::string_view bytes) { return base::crypto::sha256(bytes); }

std::vector<const llm::ModelMessage*> system_messages(std::span<const llm::ModelMessage> messages) {
  std::vector<const llm::ModelMessage*> out;
  for (const auto& m : messages) {
    if (m.role == llm::MessageRole::system) out.push_back(&m);
  }
  return out;
}

// Reads the dispatch's messages directly instead of the authorized ones, so it cannot be refused
// as the history digests can. The context only borrows: `systems` must live until the text is
// written, and its pointers lead into the dispatch.
Fingerprint context_digest(const run_records::PersonalModelRunDispatch& dispatch) {
  const auto systems = system_messages(dispatch.messages);
  const RequestContext context{systems, dispatch.tools,
                               dispatch.output_schema ? &*dispatch.output_schema : nullptr};
  return sha256_digest(canonical_json(context));
}

namespace {

// Role and content only: tool traffic, names and reasoning never change a history's fingerprint.
std::vector<llm::ModelMessage> reduced(std::vector<llm::ModelMessage> messages) {
  // The new message is complete before it is assigned, so its content can be moved out of the
  // message it replaces.
  for (auto& m : messages) m = llm::ModelMessage{m.role, std::move(m.content), {}, {}, {}, {}};
  return messages;
}

}  // namespace

std::expected<Fingerprint, ProviderFailure> prior_history_digest(const run_records::PersonalModelRunDispatch& dispatch) {
  auto authorized = authorized_messages(dispatch);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // The subtraction cannot wrap: a successful authorized_messages returns at least the request.
  return canonical_history_digest(reduced(prior_turns(*authorized, authorized->size() - 1)));
}

std::expected<Fingerprint, ProviderFailure> completed_history_digest(
    const run_records::PersonalModelRunDispatch& dispatch, std::string_view final_text) {
  auto authorized = authorized_messages(dispatch);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  auto history = reduced(prior_turns(*authorized, authorized->size()));
  // Same shape as a reduced message, role and content alone, because the next turn's prior history
  // will hold this answer in reduced form.
  history.push_back({llm::MessageRole::assistant, llm::MessageContent(std::string(final_text)), {}, {}, {}, {}});
  return canonical_history_digest(history);
}

}  // namespace edge::personal_runtimes::model_run
