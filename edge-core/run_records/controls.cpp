/*
 * Describes the JSON form of the control messages for a personal model run and reads a batch of
 * them from text. The tool result and the cancel are alternatives of one tagged type, told apart
 * by a `type` member, and a batch carries `controls` together with a `next_sequence`.
 */
#include "edge-core/run_records/controls.hpp"

#include "base/json/fields.hpp"
#include "base/json/record.hpp"

namespace edge::run_records {

namespace json = base::json;

const json::Record<PersonalModelToolResult>& json_describe(json::Tag<PersonalModelToolResult>) {
  using S = PersonalModelToolResult;
  // variant() marks the record as an alternative of the tagged type, whose own description names
  // the `type` member. The first four fields are the same in the cancel record. Only `images` has
  // a default for when it is absent.
  static const json::Record<S> r = json::Record<S>("PersonalModelRunControl::ToolResult", {
      json::field<&S::protocol_version>("protocol_version"),
      json::field<&S::run_id>("run_id"),
      json::field<&S::sequence>("sequence"),
      json::field<&S::created_at>("created_at"),
      json::field<&S::call_id>("call_id"),
      json::field<&S::content>("content"),
      json::field<&S::success>("success"),
      json::field<&S::images>("images").or_default(),
  }).variant();
  return r;
}

const json::Record<PersonalModelCancel>& json_describe(json::Tag<PersonalModelCancel>) {
  using S = PersonalModelCancel;
  static const json::Record<S> r = json::Record<S>("PersonalModelRunControl::Cancel", {
      json::field<&S::protocol_version>("protocol_version"),
      json::field<&S::run_id>("run_id"),
      json::field<&S::sequence>("sequence"),
      json::field<&S::created_at>("created_at"),
  }).variant();
  return r;
}

const json::Tagged<PersonalModelRunControl>& json_describe(json::Tag<PersonalModelRunControl>) {
  // The list holds just the accepted `type` values and does not say which record each one belongs
  // to.
  static const json::Tagged<PersonalModelRunControl> t("PersonalModelRunControl", "type", {"tool_result", "cancel"});
  return t;
}

const json::Record<PersonalModelControlBatch>& json_describe(json::Tag<PersonalModelControlBatch>) {
  static const json::Record<PersonalModelControlBatch> r("PersonalModelControlBatch", {
      json::field<&PersonalModelControlBatch::controls>("controls").or_default(),
      json::field<&PersonalModelControlBatch::next_sequence>("next_sequence"),
  });
  return r;
}

json::Result<PersonalModelControlBatch> PersonalModelControlBatch::from_json(std::string_view body) {
  // An error in the body is returned in place of the batch, so a caller gets no partial one.
  return json::read<PersonalModelControlBatch>(body);
}

}  // namespace edge::run_records
