// The platform's queued personal model runs: model turns of a chat that the user's own runtime on this PC is to
// execute, as the personal-model-run poll returns them.
//
// The desktop only reads these records, and checks their form only: which protocol and send-intent versions
// it accepts, and whether a run is meant for this node and user, is the model-run logic's decision.
//
// Records read from an object (keys in any order) or from an array of their values in declared order, which
// may stop before members that have a default. The batch and a queued run skip keys they do not know; a
// dispatch, its send intent, root scope and input context refuse them ("unknown field"), so that one
// malformed run fails the whole poll.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/text/time.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/llm/messages.hpp"
#include "edge-core/run_records/messages.hpp"

namespace edge::run_records {

// Where a chat runs: "agent" or "builder" (or an object whose one key is one of them, with the value null).
enum class PersonalModelSurface : std::uint8_t { agent, builder };
std::string_view name(PersonalModelSurface surface);

// The user's request as the platform authorized it.
struct PersonalModelRunSendIntent {
  std::uint32_t version = 0;
  PersonalModelSurface surface = PersonalModelSurface::agent;
  base::text::Uuid agent_id;
  base::text::Uuid node_key;
  base::text::Uuid connection_id;
  std::optional<std::string> conversation_id;
  std::string request_text;
  base::text::Uuid client_send_id;
  bool auto_fallback = false;
  std::string fallback_model;

  friend bool operator==(const PersonalModelRunSendIntent&, const PersonalModelRunSendIntent&) = default;
};

// Agent and conversation of the root Send of a nested or delegated run.
struct PersonalModelRootScope {
  base::text::Uuid agent_id;
  std::string conversation_id;

  friend bool operator==(const PersonalModelRootScope&, const PersonalModelRootScope&) = default;
};

// The attachments of a Send: document contents as text, and images.
struct PersonalModelInputContext {
  std::string text;
  std::vector<RuntimeToolImage> images;

  friend bool operator==(const PersonalModelInputContext&, const PersonalModelInputContext&) = default;
};

struct PersonalModelRunDispatch {
  std::uint32_t protocol_version = 0;
  base::text::Uuid run_id;
  base::text::Uuid node_key;
  base::text::Uuid connection_id;
  PersonalModelSurface surface = PersonalModelSurface::agent;
  std::string conversation_id;
  base::text::Uuid agent_id;
  base::text::Uuid user_id;
  PersonalModelRunSendIntent send_intent;
  std::optional<base::text::Uuid> root_send_id;
  std::optional<PersonalModelRootScope> root_scope;
  std::optional<PersonalModelInputContext> input_context;
  std::vector<llm::ModelMessage> messages;  // prior turns included; may be empty, but the key is required
  std::vector<llm::ModelToolDefinition> tools;
  std::optional<base::json::Value> output_schema;  // a JSON Schema the final answer must match
  base::text::Timestamp created_at;                // UTC

  friend bool operator==(const PersonalModelRunDispatch&, const PersonalModelRunDispatch&) = default;
};

struct QueuedPersonalModelRun {
  std::string queue_id;
  PersonalModelRunDispatch run;

  friend bool operator==(const QueuedPersonalModelRun&, const QueuedPersonalModelRun&) = default;
};

// The poll response.
struct PersonalModelRunBatch {
  std::vector<QueuedPersonalModelRun> runs;
  std::string next_cursor;

  // The whole response body: one batch, then only white space. The first fault anywhere fails it all.
  static base::json::Result<PersonalModelRunBatch> from_json(std::string_view body);

  friend bool operator==(const PersonalModelRunBatch&, const PersonalModelRunBatch&) = default;
};

const base::json::UnitEnum<PersonalModelSurface>& json_describe(base::json::Tag<PersonalModelSurface>);
const base::json::Record<PersonalModelRunSendIntent>& json_describe(base::json::Tag<PersonalModelRunSendIntent>);
const base::json::Record<PersonalModelRootScope>& json_describe(base::json::Tag<PersonalModelRootScope>);
const base::json::Record<PersonalModelInputContext>& json_describe(base::json::Tag<PersonalModelInputContext>);
const base::json::Record<PersonalModelRunDispatch>& json_describe(base::json::Tag<PersonalModelRunDispatch>);
const base::json::Record<QueuedPersonalModelRun>& json_describe(base::json::Tag<QueuedPersonalModelRun>);
const base::json::Record<PersonalModelRunBatch>& json_describe(base::json::Tag<PersonalModelRunBatch>);

}  // namespace edge::run_records
