/*
 * Describes the frame-opening query and its surface names to the JSON layer, each description
 * built once on first use and then shared.
 */
#include "desktop/records/frame_request.hpp"

#include "base/json/fields.hpp"
#include "base/json/record.hpp"

namespace desktop::records {

namespace json = base::json;

const json::UnitEnum<PreviewKind>& json_describe(json::Tag<PreviewKind>) {
  // The list carries no values, so a name is tied to its enumerator by position; reordering either
  // side alone would swap surfaces.
  static const json::UnitEnum<PreviewKind> e(
      "PreviewKind", {"builder_preview", "published_agent", "team_preview", "published_team", "system_agent"});
  return e;
}

const json::Record<FrameTargetQuery>& json_describe(json::Tag<FrameTargetQuery>) {
  // Without refuse_unknown a stray key would be skipped, as the grants records do.
  static const auto r = json::Record<FrameTargetQuery>("FrameTargetQuery", {
      json::field<&FrameTargetQuery::agent_id>("agent_id"),
      json::field<&FrameTargetQuery::surface>("surface"),
      json::field<&FrameTargetQuery::resource_id>("resource_id"),
      json::field<&FrameTargetQuery::target>("target"),
  }).refuse_unknown();
  return r;
}

}  // namespace desktop::records
