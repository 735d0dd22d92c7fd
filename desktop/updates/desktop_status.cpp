/*
 * Gathers one status record from three sources: the update status, the config and the running
 * work. The config and the interactive runs each have an awaited lock, taken one after the other
 * and never together. The record's JSON form is described here too.
 */
#include "desktop/updates/desktop_status.hpp"

#include "base/json/record.hpp"
#include "base/text/time.hpp"
#include "desktop/state/edge_state.hpp"
#include "desktop/updates/status.hpp"

namespace desktop::updates {

namespace json = base::json;

// Built on first use and shared by later calls; the quoted names are the JSON keys, so renaming a
// member leaves the output unchanged.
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
      json::field<&DesktopUpdateStatus::last_check>("last_check"),
  });
  return r;
}

// Idle needs both: no interactive run and no active computer session. A session that exists but is
// inactive does not count as work.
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
  const UpdateStatus status(state);
  // One snapshot supplies state, update and error, so the three belong together.
  auto snapshot = status.snapshot();
  out.state = std::move(snapshot.state);
  out.available = std::move(snapshot.available);
  out.error = std::move(snapshot.error);
  {
    auto config = co_await state.config.lock();
    out.dismissed_version = config->current.update_dismissed_version;
    out.auto_check = config->current.settings.auto_update_check;
  }
  out.current_version = std::move(current_version);
  out.idle = co_await is_idle(state);
  out.updated_from = status.updated_from();
  // Stays unset until a check has been recorded.
  if (const auto at = status.last_check()) out.last_check = base::text::format_rfc3339(*at);
  co_return out;
}

}  // namespace desktop::updates
