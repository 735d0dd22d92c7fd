#include "desktop/updates/preferences.hpp"

#include <variant>

#include "desktop/shell/tray_menu.hpp"
#include "desktop/state/edge_state.hpp"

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

base::rt::Task<std::expected<void, std::string>> dismiss(platform::ui::Application& app, state::EdgeState& state,
                                                         std::string version) {
  {
    auto config = co_await state.config.lock();
    config->current.update_dismissed_version = version;
    auto saved = co_await state::persist::save_config(state.paths, *config);
    if (!saved) co_return saved;
  }
  // The configuration lock is released before the update state's is taken.
  const bool set_aside = state.update_status->with([&version](state::UpdateStatus& status) {
    const auto* available = std::get_if<state::UpdateAvailable>(&status.state);
    if (available == nullptr || available->update.version != version) return false;
    status.state = state::UpdateIdle{};
    status.announced = false;
    return true;
  });
  if (set_aside) shell::refresh_tray_update(app, state);
  co_return std::expected<void, std::string>{};
}

}  // namespace desktop::updates
