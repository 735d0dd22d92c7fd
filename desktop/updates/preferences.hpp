// The user's update preferences: automatic checks on or off, and the version the user chose not to be offered
// again. Each change is made and saved under the configuration lock; what stays in memory when the save fails is
// each operation's own rule.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"

namespace platform::ui {
class Application;
}
namespace desktop::state {
struct EdgeState;
}

namespace desktop::updates {

// `auto_update_check` as saved; the background checks read it before each automatic check.
base::rt::Task<bool> auto_check_enabled(state::EdgeState& state);

// Stores the flag and saves; on a failed save (its text) the new flag stays in memory.
base::rt::Task<std::expected<void, std::string>> set_auto_check(state::EdgeState& state, bool enabled);

// Stores `version` (trimmed, not empty) as dismissed and saves. Once saved, an available update of exactly that
// version is set aside (the state goes idle, the tray follows); a failed save (its text) keeps the dismissal in
// memory and leaves the update state and the tray alone.
base::rt::Task<std::expected<void, std::string>> dismiss(state::EdgeState& state, std::string version);

}  // namespace desktop::updates
