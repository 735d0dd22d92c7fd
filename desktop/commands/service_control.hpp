// The background services and computer use around an update install: stopped before the installer runs, and
// brought back (or held, when the desktop is paused) after a failed install, on whichever host runs the
// services: the installed runtime service over the daemon socket, else the desktop's own supervisor.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "desktop/state/edge_state.hpp"

namespace desktop::commands {

inline constexpr std::string_view kLogTarget = "velmor_desktop_lib::commands";
namespace text {
inline constexpr std::string_view kDaemonRestoreFailed = "daemon restore after failed update";
}

// Computer use and every run stopped, then the services: `drain` on the runtime service (no time limit), or
// stop-all on the own supervisor. Its failure text ends the install attempt; nothing is undone.
base::rt::Task<std::expected<void, std::string>> prepare_update_install(state::EdgeState& state);

// After a failed install, from the configuration as it is now: the runtime service is asked to `reload` (or to
// `pause` when `runtime_paused`), or the own supervisor starts the enabled services (none when paused); then
// computer use is released, or held with the kill switch engaged. Cannot fail: a failed request is the warning
// "daemon restore after failed update", refused services are published as activities.
base::rt::Task<void> restore_services_after_failed_update(state::EdgeState& state);

}  // namespace desktop::commands
