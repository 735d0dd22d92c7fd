// The query of the generated-frame opening route (GET /edge/generated-frames/open) and the surfaces a frame
// can show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/describe.hpp"
#include "base/text/uuid.hpp"

namespace desktop::records {

// What a generated frame shows, as the query's `surface` names it.
enum class PreviewKind : std::uint8_t {
  builder_preview,
  published_agent,
  team_preview,
  published_team,
  system_agent,
};

// The request fields of the frame-opening route, before the route validates them. The query holds exactly
// these keys: another key, a key given twice, a missing required key, a text that is not a UUID and an unknown
// surface all make it unreadable.
struct FrameTargetQuery {
  base::text::Uuid agent_id;
  PreviewKind surface = PreviewKind::builder_preview;
  // A team's id; only the two team surfaces carry one.
  std::optional<base::text::Uuid> resource_id;
  // The content's path on the platform, optionally with "?" and a query.
  std::string target;

  friend bool operator==(const FrameTargetQuery&, const FrameTargetQuery&) = default;
};

const base::json::UnitEnum<PreviewKind>& json_describe(base::json::Tag<PreviewKind>);
const base::json::Record<FrameTargetQuery>& json_describe(base::json::Tag<FrameTargetQuery>);

}  // namespace desktop::records
