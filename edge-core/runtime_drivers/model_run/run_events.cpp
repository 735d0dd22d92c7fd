/*
 * Turns a run's events into the JSON array posted to the platform, by way of one description per
 * described type. to_value_run_events hands the span to list_value; the description of
 * PersonalModelRunEvent names the four common members and flattens the body, and the description
 * of Body supplies the type string for the alternative held. Each json_describe overload builds
 * its description in a function-local static on the first call and returns a reference to it, so
 * the construction happens once and is thread-safe.
 */
#include "edge-core/runtime_drivers/model_run/run_events.hpp"

#include "base/json/fields.hpp"
#include "base/json/record.hpp"
#include "edge-core/to_value_list.hpp"

namespace edge::personal_runtimes {

namespace json = base::json;

const json::UnitEnum<ContextResetReason>& json_describe(json::Tag<ContextResetReason>) {
  // The names stand in the order of the enumerators and are passed without them, so a value added
  // or moved in the enum has to be added or moved here as well.
  static const json::UnitEnum<ContextResetReason> e("ContextResetReason",
                                                    {"context_revision_changed", "provider_resume_unsupported"});
  return e;
}

const json::Record<ModelTokenUsage>& json_describe(json::Tag<ModelTokenUsage>) {
  using U = ModelTokenUsage;
  static const json::Record<U> r("ModelTokenUsage", {
      json::field<&U::prompt_tokens>("prompt_tokens"),
      json::field<&U::cache_read_tokens>("cache_read_tokens"),
      json::field<&U::cache_write_tokens>("cache_write_tokens"),
      json::field<&U::completion_tokens>("completion_tokens"),
      json::field<&U::total_tokens>("total_tokens"),
      json::field<&U::model>("model"),
  });
  return r;
}

}  // namespace edge::personal_runtimes

namespace edge::personal_runtimes::run_events {

namespace json = base::json;

const json::Record<Accepted>& json_describe(json::Tag<Accepted>) {
  // With no reason set, the object holds context_reset but no context_reset_reason key. The
  // description does not tie the two together: whoever fills the event keeps them consistent.
  static const json::Record<Accepted> r = json::Record<Accepted>("PersonalModelRunEvent::Accepted", {
      json::field<&Accepted::provider>("provider"),
      json::field<&Accepted::context_reset>("context_reset"),
      json::field<&Accepted::context_reset_reason>("context_reset_reason").omit_absent(),
  }).variant();
  return r;
}

const json::Record<AssistantDelta>& json_describe(json::Tag<AssistantDelta>) {
  static const json::Record<AssistantDelta> r =
      json::Record<AssistantDelta>("PersonalModelRunEvent::AssistantDelta", {json::field<&AssistantDelta::text>("text")})
          .variant();
  return r;
}

const json::Record<ReasoningDelta>& json_describe(json::Tag<ReasoningDelta>) {
  static const json::Record<ReasoningDelta> r =
      json::Record<ReasoningDelta>("PersonalModelRunEvent::ReasoningDelta", {json::field<&ReasoningDelta::text>("text")})
          .variant();
  return r;
}

const json::Record<ToolCall>& json_describe(json::Tag<ToolCall>) {
  static const json::Record<ToolCall> r = json::Record<ToolCall>("PersonalModelRunEvent::ToolCall", {
      json::field<&ToolCall::call_id>("call_id"),
      json::field<&ToolCall::name>("name"),
      json::field<&ToolCall::arguments>("arguments"),
  }).variant();
  return r;
}

const json::Record<Usage>& json_describe(json::Tag<Usage>) {
  // The counts stay one level down, under the key usage: the body is flattened into the event, but
  // not what its members hold.
  static const json::Record<Usage> r =
      json::Record<Usage>("PersonalModelRunEvent::Usage", {json::field<&Usage::usage>("usage")}).variant();
  return r;
}

const json::Record<Completed>& json_describe(json::Tag<Completed>) {
  static const json::Record<Completed> r =
      json::Record<Completed>("PersonalModelRunEvent::Completed", {json::field<&Completed::final_text>("final_text")})
          .variant();
  return r;
}

const json::Record<Failed>& json_describe(json::Tag<Failed>) {
  static const json::Record<Failed> r = json::Record<Failed>("PersonalModelRunEvent::Failed", {
      json::field<&Failed::code>("code"),
      json::field<&Failed::message>("message"),
      json::field<&Failed::retryable>("retryable"),
  }).variant();
  return r;
}

const json::Tagged<Body>& json_describe(json::Tag<Body>) {
  // The tags follow the alternatives of Body by position: index 3 is Heartbeat there and heartbeat
  // here. A new alternative needs its tag at the same index.
  static const json::Tagged<Body> t(
      "PersonalModelRunEvent", "type",
      {"accepted", "assistant_delta", "reasoning_delta", "heartbeat", "tool_call", "usage", "completed", "failed"});
  return t;
}

}  // namespace edge::personal_runtimes::run_events

namespace edge::personal_runtimes {

const json::Record<PersonalModelRunEvent>& json_describe(json::Tag<PersonalModelRunEvent>) {
  using E = PersonalModelRunEvent;
  // Flattening puts the body's members beside the common ones: an AssistantDelta with sequence 4
  // becomes one object holding type, text and sequence. A new variant must therefore not name a
  // member type, protocol_version, run_id, sequence or emitted_at.
  static const json::Record<E> r = json::Record<E>("PersonalModelRunEvent", {
      json::flatten<&E::body>(),
      json::field<&E::protocol_version>("protocol_version"),
      json::field<&E::run_id>("run_id"),
      json::field<&E::sequence>("sequence"),
      json::field<&E::emitted_at>("emitted_at"),
  }).object_only();
  return r;
}

json::Result<json::Value> to_value_run_events(std::span<const PersonalModelRunEvent> events) {
  return to_value::list_value(events);
}

}  // namespace edge::personal_runtimes
