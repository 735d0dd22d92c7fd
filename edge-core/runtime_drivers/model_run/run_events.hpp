// What a personal model run reports back to the platform while the desktop runs it: one event per step, posted
// as the JSON value form of its declaration (keys in ascending byte order), inside the array under `events`.
// Events are only written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/text/time.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/store.hpp"

namespace edge::personal_runtimes {

// Why the model's context was started afresh for a run.
enum class ContextResetReason : std::uint8_t { context_revision_changed, provider_resume_unsupported };

// Token counts of a run; every key is written, an absent count or model as null.
struct ModelTokenUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::string> model;

  friend bool operator==(const ModelTokenUsage&, const ModelTokenUsage&) = default;
};

namespace run_events {
struct Accepted {
  PersonalProvider provider = PersonalProvider::codex;
  bool context_reset = false;
  std::optional<ContextResetReason> context_reset_reason;  // left out when absent
};
struct AssistantDelta {
  std::string text;
};
struct ReasoningDelta {
  std::string text;
};
struct Heartbeat {};
struct ToolCall {
  std::string call_id;
  std::string name;
  base::json::Value arguments;
};
struct Usage {
  ModelTokenUsage usage;
};
struct Completed {
  std::string final_text;
};
struct Failed {
  ProviderErrorCode code = ProviderErrorCode::unknown_provider_error;
  std::string message;
  bool retryable = false;
};
}  // namespace run_events

namespace run_events {
using Body = std::variant<Accepted, AssistantDelta, ReasoningDelta, Heartbeat, ToolCall, Usage, Completed, Failed>;
// Found by argument-dependent lookup through the variants, so declared among them.
const base::json::Tagged<Body>& json_describe(base::json::Tag<Body>);
}  // namespace run_events

// One event of a run's stream, tagged by `type`; the four common members come with every variant.
struct PersonalModelRunEvent {
  using Body = run_events::Body;

  std::uint32_t protocol_version = 0;
  base::text::Uuid run_id;
  std::uint64_t sequence = 0;
  base::text::Timestamp emitted_at;
  Body body;
};

const base::json::UnitEnum<ContextResetReason>& json_describe(base::json::Tag<ContextResetReason>);
const base::json::Record<ModelTokenUsage>& json_describe(base::json::Tag<ModelTokenUsage>);
const base::json::Record<PersonalModelRunEvent>& json_describe(base::json::Tag<PersonalModelRunEvent>);

// The array posted under `events`.
base::json::Result<base::json::Value> to_value_run_events(std::span<const PersonalModelRunEvent> events);

}  // namespace edge::personal_runtimes
