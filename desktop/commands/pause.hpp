// The one pause and resume of the desktop: the background services (the desktop's own supervisor, and the
// runtime service where the desktop uses one), computer use and its runs, and the durable `runtime_paused` of
// "node.json". It fails safe: whatever goes wrong while resuming leaves everything paused, persisted as paused
// where the file can still be written, and the caller gets every failure in one text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "desktop/state/edge_state.hpp"

namespace desktop::commands {

namespace text {
inline constexpr std::string_view kPersistRequestedFailed = "could not persist the requested state: {}";
inline constexpr std::string_view kConfirmStopFailed = "could not confirm daemon Stop: {}";
inline constexpr std::string_view kPersistStoppedFailed = "could not persist the stopped state: {}";
inline constexpr std::string_view kFailureSeparator = "; ";
}  // namespace text

// Holds the configuration lock from its first save to its end (across up to two saves and two requests to the
// runtime service of at most 3 seconds each), so no run registers between the pause and the cancellation of the
// runs. Fails with the failures joined by "; ", in the order they came.
base::rt::Task<std::expected<void, std::string>> set_paused(state::EdgeState& state, bool paused);

// The desktop's own pause state: computer use stopped, or `runtime_paused`.
base::rt::Task<bool> is_paused(state::EdgeState& state);

// Whether the desktop works with the installed runtime service: `runtime_ipc_owner_sid` is set.
base::rt::Task<bool> uses_runtime_service(state::EdgeState& state);

}  // namespace desktop::commands
