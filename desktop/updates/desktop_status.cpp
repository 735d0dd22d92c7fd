#include "desktop/updates/desktop_status.hpp"

#include <type_traits>
#include <variant>

#include "base/json/record.hpp"
#include "desktop/state/edge_state.hpp"

namespace desktop::updates {

namespace json = base::json;

const json::Record<DesktopUpdateStatus>& json_describe(json::Tag<DesktopUpdateStatus>) {
  static const json::Record<DesktopUpdateStatus> r("DesktopUpdateStatus", {
      json::field<&DesktopUpdateStatus::current_version>("current_version"),
      json::field<&DesktopUpdateStatus::state>("state"),
      json::field<&DesktopUpdateStatus::available>("available"),
      json::field<&DesktopUpdateStatus::error>("error"),
      json::field<&DesktopUpdateStatus::dismissed_version>("dismissed_version"),
      json::field<&DesktopUpdateStatus::auto_check>("auto_check"),
      json::field<&DesktopUpdateStatus::idle>("idle"),
      json::field<&DesktopUpdateStatus::updated_from>("updated_from"),
  });
  return r;
}

std::string_view state_name(const state::UpdateState& state) {
  return std::visit(
      [](const auto& s) -> std::string_view {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, state::UpdateIdle>) return "idle";
        if constexpr (std::is_same_v<S, state::UpdateNoFeed>) return "no_feed";
        if constexpr (std::is_same_v<S, state::UpdateAvailable>) return "available";
        if constexpr (std::is_same_v<S, state::UpdateDownloading>) return "downloading";
        if constexpr (std::is_same_v<S, state::UpdateDownloaded>) return "downloaded";
        if constexpr (std::is_same_v<S, state::UpdateFailed>) return "failed";
      },
      state);
}

std::optional<records::UpdateInfo> pending_update(const state::UpdateState& state) {
  return std::visit(
      [](const auto& s) -> std::optional<records::UpdateInfo> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, state::UpdateIdle> || std::is_same_v<S, state::UpdateNoFeed>) {
          return std::nullopt;
        } else {
          return s.update;
        }
      },
      state);
}

base::rt::Task<bool> is_idle(state::EdgeState& state) {
  const auto session = state::computer_session(*state.computer_sessions);
  const bool session_active = session && session->active;
  bool no_runs = false;
  {
    auto runs = co_await state.interactive_runs.lock();
    no_runs = runs->empty();
  }
  co_return no_runs && !session_active;
}

base::rt::Task<DesktopUpdateStatus> desktop_update_status(state::EdgeState& state, std::string current_version) {
  DesktopUpdateStatus out;
  const auto snapshot = state.update_status->get().state;
  out.state = std::string(state_name(snapshot));
  out.available = pending_update(snapshot);
  if (const auto* failed = std::get_if<state::UpdateFailed>(&snapshot)) out.error = failed->error;
  {
    auto config = co_await state.config.lock();
    out.dismissed_version = config->current.update_dismissed_version;
    out.auto_check = config->current.settings.auto_update_check;
  }
  out.current_version = std::move(current_version);
  out.idle = co_await is_idle(state);
  out.updated_from = state.updated_from->get();
  co_return out;
}

}  // namespace desktop::updates
