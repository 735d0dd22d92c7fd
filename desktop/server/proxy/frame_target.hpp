// What a generated frame was opened for: the kind of content, its agent (and team), and the platform paths the
// frame may read. One is kept for every frame token handed out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/rt/clock.hpp"
#include "base/text/uuid.hpp"
#include "desktop/records/frame_request.hpp"

namespace desktop::server::proxy {

using records::PreviewKind;

struct FrameTarget {
  std::string scope;                // the platform path prefix the frame may read
  std::string host;                 // the frame host, without port
  std::optional<std::string> slug;  // the published segment or the app slug
  base::rt::Instant expires_at{};   // when the token carrying this target becomes void
  base::text::Uuid agent_id;
  std::optional<base::text::Uuid> resource_id;
  PreviewKind surface = PreviewKind::builder_preview;
  std::string target;  // path and optional query, as requested
};

}  // namespace desktop::server::proxy
