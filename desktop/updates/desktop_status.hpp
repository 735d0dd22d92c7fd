// The status record behind the page's update banner, and the idle test that decides whether a downloaded
// update may be installed at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/describe.hpp"
#include "base/rt/task.hpp"
#include "desktop/records/updates.hpp"

namespace desktop::state {
struct EdgeState;
}

namespace desktop::updates {

struct DesktopUpdateStatus {
  std::string current_version;
  std::string state;
  std::optional<records::UpdateInfo> available;
  std::optional<std::string> error;
  std::string dismissed_version;
  bool auto_check = true;
  bool idle = true;
  std::optional<std::string> updated_from;
  // The end of the last finished check as RFC 3339 text; none before the first.
  std::optional<std::string> last_check;
};
const base::json::Record<DesktopUpdateStatus>& json_describe(base::json::Tag<DesktopUpdateStatus>);

// No agent run is registered and no computer-use session is open.
base::rt::Task<bool> is_idle(state::EdgeState& state);

// The record, read piece by piece, each under its own lock only.
base::rt::Task<DesktopUpdateStatus> desktop_update_status(state::EdgeState& state, std::string current_version);

}  // namespace desktop::updates
