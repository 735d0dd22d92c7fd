/*
 * Reads and changes the update preferences in the shared configuration, holding its lock through
 * the save so that no other change comes between the edit and the file. Dismissing a version also
 * withdraws a matching offer from the update status.
 */
#include "desktop/updates/preferences.hpp"

#include "desktop/state/edge_state.hpp"
#include "desktop/updates/status.hpp"

namespace desktop::updates {

base::rt::Task<bool> auto_check_enabled(state::EdgeState& state) {
  auto config = co_await state.config.lock();
  co_return config->current.settings.auto_update_check;
}

base::rt::Task<std::expected<void, std::string>> set_auto_check(state::EdgeState& state, bool enabled) {
  auto config = co_await state.config.lock();
  config->current.settings.auto_update_check = enabled;
  co_return co_await state::persist::save_config(state.paths, *config);
}

base::rt::Task<std::expected<void, std::string>> dismiss(state::EdgeState& state, std::string version) {
  {
    auto config = co_await state.config.lock();
    config->current.update_dismissed_version = version;
    auto saved = co_await state::persist::save_config(state.paths, *config);
    if (!saved) co_return saved;
  }
  // The configuration lock is released before the update state's is taken.
  UpdateStatus status(state);
  // Only an available update matches, so dismissing a version that is already downloading or
  // downloaded does not drop it.
  if (status.is_available_version(version)) {
    status.set_state(state::UpdateIdle{});
    state::announce_update_status(state);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace desktop::updates
