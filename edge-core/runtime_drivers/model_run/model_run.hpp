// Fingerprints of a personal model run: the SHA-256 of the canonical JSON of its history and of its context
// (system messages, tools, output schema). A runtime's own session is resumed only while both stay the same, so
// the canonical form must never change.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/digest.hpp"
#include "base/json/value.hpp"
#include "edge-core/llm/messages.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/run_records/queued_runs.hpp"

namespace edge::personal_runtimes::model_run {

// What a turn runs under. Borrowed from the dispatch; nothing is copied until it is written.
struct RequestContext {
  std::span<const llm::ModelMessage* const> system_messages;
  std::span<const llm::ModelToolDefinition> tools;
  const base::json::Value* output_schema = nullptr;  // none when null
};

// {"output_schema", "system_messages", "tools"}, every message and tool in its full record form.
base::json::Value serialize_request_context(const RequestContext& context);

// Compact text, members of every object in ascending byte order of their keys, arrays in their order.
std::string write_canonical(const base::json::Value& value);

// The canonical text of the context, the input of its fingerprint.
std::string canonical_json(const RequestContext& context);

// SHA-256 of the canonical text of the messages as an array of message objects. The caller reduces the
// messages first (role and content only), so that tool traffic and names do not change the fingerprint.
base::crypto::Sha256Digest canonical_history_digest(std::span<const llm::ModelMessage> history);

// A fingerprint: the SHA-256 of a canonical text, compared byte for byte.
using Fingerprint = base::crypto::Sha256Digest;

Fingerprint sha256_digest(std::string_view bytes);

// The system messages of the list, in order.
std::vector<const llm::ModelMessage*> system_messages(std::span<const llm::ModelMessage> messages);

// What the turn runs under: the dispatch's system messages, tools and output schema.
Fingerprint context_digest(const run_records::PersonalModelRunDispatch& dispatch);

// The history that the runtime must already know for this turn: every authorized message before the user's
// request, tool messages left out, each reduced to role and content. Fails as the authorized messages do.
std::expected<Fingerprint, ProviderFailure> prior_history_digest(const run_records::PersonalModelRunDispatch& dispatch);

// The history after this turn: the same reduction of every authorized message, the request included, then an
// assistant message with the turn's final text. It equals the next turn's prior history exactly when the
// platform records the conversation as the runtime saw and answered it.
std::expected<Fingerprint, ProviderFailure> completed_history_digest(
    const run_records::PersonalModelRunDispatch& dispatch, std::string_view final_text);

}  // namespace edge::personal_runtimes::model_run
