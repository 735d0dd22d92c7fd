/*
 * Describes the JSON form of the queued run records and reads a poll response through these
 * descriptions. Each type has one json_describe overload, picked by its Tag argument, which builds
 * its table on the first call and returns the same object afterwards. The order of a record's
 * table is also the order of values in its array form, so moving an entry changes which arrays are
 * accepted. PersonalModelRunBatch::from_json starts at the batch, and the reader goes down from
 * there through queued runs, dispatches and send intents.
 */
#include "edge-core/run_records/queued_runs.hpp"

#include "base/json/fields.hpp"
#include "base/json/record.hpp"

namespace edge::run_records {

namespace json = base::json;

const json::UnitEnum<PersonalModelSurface>& json_describe(json::Tag<PersonalModelSurface>) {
  // Only names are given, so their order must follow the enumerators: "agent" for 0, "builder" for
  // 1.
  static const json::UnitEnum<PersonalModelSurface> e("PersonalModelSurface", {"agent", "builder"});
  return e;
}

std::string_view name(PersonalModelSurface surface) {
  return json_describe(json::Tag<PersonalModelSurface>{}).name_of(surface);
}

const json::Record<PersonalModelRunSendIntent>& json_describe(json::Tag<PersonalModelRunSendIntent>) {
  using S = PersonalModelRunSendIntent;
  static const json::Record<S> r = json::Record<S>("PersonalModelRunSendIntent", {
      json::field<&S::version>("version"),
      json::field<&S::surface>("surface"),
      json::field<&S::agent_id>("agent_id"),
      json::field<&S::node_key>("node_key"),
      json::field<&S::connection_id>("connection_id"),
      json::field<&S::conversation_id>("conversation_id"),
      json::field<&S::request_text>("request_text"),
      json::field<&S::client_send_id>("client_send_id"),
      json::field<&S::auto_fallback>("auto_fallback"),
      json::field<&S::fallback_model>("fallback_model"),
  }).refuse_unknown();
  return r;
}

const json::Record<PersonalModelRootScope>& json_describe(json::Tag<PersonalModelRootScope>) {
  using S = PersonalModelRootScope;
  static const json::Record<S> r = json::Record<S>("PersonalModelRootScope", {
      json::field<&S::agent_id>("agent_id"),
      json::field<&S::conversation_id>("conversation_id"),
  }).refuse_unknown();
  return r;
}

const json::Record<PersonalModelInputContext>& json_describe(json::Tag<PersonalModelInputContext>) {
  using S = PersonalModelInputContext;
  // Both members may be left out, so {} and [] read as an empty context, while a null in the
  // dispatch leaves its optional unset.
  static const json::Record<S> r = json::Record<S>("PersonalModelInputContext", {
      json::field<&S::text>("text").or_default(),
      json::field<&S::images>("images").or_default(),
  }).refuse_unknown();
  return r;
}

const json::Record<PersonalModelRunDispatch>& json_describe(json::Tag<PersonalModelRunDispatch>) {
  using S = PersonalModelRunDispatch;
  // Optional members read as none when their key is missing. A vector is required unless marked
  // or_default, which is why tools may be left out and messages may not; a null for tools still
  // fails.
  static const json::Record<S> r = json::Record<S>("PersonalModelRunDispatch", {
      json::field<&S::protocol_version>("protocol_version"),
      json::field<&S::run_id>("run_id"),
      json::field<&S::node_key>("node_key"),
      json::field<&S::connection_id>("connection_id"),
      json::field<&S::surface>("surface"),
      json::field<&S::conversation_id>("conversation_id"),
      json::field<&S::agent_id>("agent_id"),
      json::field<&S::user_id>("user_id"),
      json::field<&S::send_intent>("send_intent"),
      json::field<&S::root_send_id>("root_send_id"),
      json::field<&S::root_scope>("root_scope"),
      json::field<&S::input_context>("input_context"),
      json::field<&S::messages>("messages"),
      json::field<&S::tools>("tools").or_default(),
      json::field<&S::output_schema>("output_schema"),
      json::field<&S::created_at>("created_at"),
  }).refuse_unknown();
  return r;
}

const json::Record<QueuedPersonalModelRun>& json_describe(json::Tag<QueuedPersonalModelRun>) {
  static const json::Record<QueuedPersonalModelRun> r("QueuedPersonalModelRun", {
      json::field<&QueuedPersonalModelRun::queue_id>("queue_id"),
      json::field<&QueuedPersonalModelRun::run>("run"),
  });
  return r;
}

const json::Record<PersonalModelRunBatch>& json_describe(json::Tag<PersonalModelRunBatch>) {
  // The default covers runs alone: {"next_cursor":"c"} is an empty batch, but {} fails for want of
  // the cursor.
  static const json::Record<PersonalModelRunBatch> r("PersonalModelRunBatch", {
      json::field<&PersonalModelRunBatch::runs>("runs").or_default(),
      json::field<&PersonalModelRunBatch::next_cursor>("next_cursor"),
  });
  return r;
}

json::Result<PersonalModelRunBatch> PersonalModelRunBatch::from_json(std::string_view body) {
  return json::read<PersonalModelRunBatch>(body);
}

}  // namespace edge::run_records
