#pragma once
// Fingerprints of a personal model run: the SHA-256 of the canonical JSON of its history and of its context
// (system messages, tools, output schema). A runtime's own session is resumed only while both stay the same, so
// the canonical form must never change.

#include <span>
#include <string>

#include "base/crypto/digest.hpp"
#include "base/json/value.hpp"
#include "edge-core/llm/messages.hpp"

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

}  // namespace edge::personal_runtimes::model_run
