// The window's view of the stop controls: the protected paths, whether execution is paused (asking the runtime
// service where the desktop uses one), and the one switch that pauses and resumes everything.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/rt/task.hpp"
#include "desktop/state/edge_state.hpp"

namespace desktop::commands {

// The texts of the denylist's paths in its order (invalid bytes as U+FFFD). Cannot fail.
std::vector<std::string> denylist(const state::EdgeState& state);

// The desktop's own pause state, or, with the runtime service in use, its `status`: a service that is not
// plainly unpaused, or that cannot be asked, engages the desktop's kill switch and cancels every desktop run
// first (true, or the request's failure text).
base::rt::Task<std::expected<bool, std::string>> killswitch_get(state::EdgeState& state);

// set_paused, its failure text unchanged.
base::rt::Task<std::expected<void, std::string>> killswitch_set(state::EdgeState& state, bool paused);

}  // namespace desktop::commands
