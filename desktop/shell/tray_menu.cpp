/*
 * Turns tray menu clicks into actions and keeps the tray in step with the update status. Clicks on
 * the two update entries start coroutines on the application's runtime, while showing the window
 * and quitting happen directly in the call. Status changes arrive through a callback registered
 * with the shared state and end in refresh_tray_update, which sets the entry and the tooltip from
 * one label. The close notice is guarded by a flag in the configuration.
 */
#include "desktop/shell/tray_menu.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/update_prompts.hpp"
#include "desktop/state/window_services.hpp"

namespace desktop::shell {
namespace updates {

// The variant holds one alternative, so at most one branch applies; in other states the failure
// carries no update. Because a previous failure is also looked at, an update found once survives
// several failed checks in a row.
state::UpdateState failed_keeping_update(const state::UpdateState& previous, std::string error) {
  state::UpdateFailed failed{std::move(error), std::nullopt};
  if (const auto* s = std::get_if<state::UpdateAvailable>(&previous)) failed.update = s->update;
  if (const auto* s = std::get_if<state::UpdateDownloading>(&previous)) failed.update = s->update;
  if (const auto* s = std::get_if<state::UpdateDownloaded>(&previous)) failed.update = s->update;
  if (const auto* s = std::get_if<state::UpdateFailed>(&previous)) failed.update = s->update;
  return failed;
}

}  // namespace updates

namespace {

void log_notice_save_failed(const std::string& error) {
  base::log::warn(kLogTarget, fmt::format(fmt::runtime(text::kNoticeSaveFailed), error));
}

// The callable only has to live for this call: it captures nothing and passes the handle on to a
// coroutine function as an argument. Without window services or a runtime the click has no effect.
template <class Make>
void spawn_task(platform::ui::Application& app, Make make) {
  auto services = state::window_services(app);
  if (!services || !services->runtime) return;
  // The handle, from the application itself: the tasks outlive this call.
  auto handle = services->app.lock();
  if (!handle) return;
  (void)services->runtime->spawn(make(std::move(handle)));
}

}  // namespace

void on_tray_menu_event(platform::ui::Application& app, const std::string& item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "update") {
    spawn_task(app, [](auto handle) { return updates::restart_to_update_task(std::move(handle)); });
  } else if (item_id == "updates") {
    spawn_task(app, [](auto handle) { return check_for_updates_menu_task(std::move(handle)); });
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void refresh_tray_update(platform::ui::Application& app, const state::EdgeState& state) {
  const auto label = ::desktop::updates::UpdateStatus(state).tray_label();
  // Entry and tray are looked up separately, and either may be missing. Without a label the entry
  // is disabled with its idle text and the tooltip returns to the plain one.
  if (auto item = state::tray_update_item(state)) {
    (void)item->set_enabled(label.has_value());
    (void)item->set_text(label.value_or(std::string(text::kUpdateItemIdle)));
  }
  if (auto tray = app.tray(kTrayId))
    (void)tray->set_tooltip(label ? fmt::format(fmt::runtime(text::kTrayTooltipWithLabel), *label)
                                  : std::string(text::kTrayTooltip));
}

void follow_update_status(const std::shared_ptr<platform::ui::Application>& app, state::EdgeState& state) {
  // Weak, since the application's managed state holds the state that is given this callback; a
  // strong handle would close a cycle.
  std::weak_ptr<platform::ui::Application> weak = app;
  state::follow_update_status(state, [weak](const state::EdgeState& changed) {
    if (auto app = weak.lock()) refresh_tray_update(*app, changed);
  });
}

base::rt::Task<void> close_to_tray_notice(std::shared_ptr<platform::ui::Application> app) {
  auto state = app->try_state<state::EdgeState>();
  if (!state) co_return;
  {
    // The lock is held from the check to the end of the save, so a second close meanwhile waits
    // and then finds the flag set. The block ends before the dialog, which leaves the
    // configuration free while the notice is open.
    auto config = co_await state->config.lock();
    if (config->current.close_to_tray_notified) co_return;
    // Stays set in memory even when the save fails, so further closes with this configuration stay
    // silent.
    config->current.close_to_tray_notified = true;
    auto saved = co_await state::persist::save_config(state->paths, *config);
    if (!saved) log_notice_save_failed(saved.error());
  }
  platform::ui::MessageDialog dialog;
  auto tray = app->tray(kTrayId);
  // Holds a reason exactly when no icon can be clicked: the tray's own, or a fixed text when there
  // is no tray object. Empty means the icon is available and the usual notice fits.
  const auto no_tray = tray ? tray->unavailable_reason() : std::optional<std::string>(text::kNoTrayIcon);
  if (no_tray) {
    dialog.title = std::string(text::kNoTrayNoticeTitle);
    dialog.message = fmt::format(fmt::runtime(text::kNoTrayNoticeMessage), *no_tray);
  } else {
    dialog.title = std::string(text::kNoticeTitle);
    dialog.message = std::string(text::kNoticeMessage);
  }
  dialog.kind = platform::ui::MessageKind::info;
  (void)app->dialogs().message(std::move(dialog), [](std::optional<std::string>) {});
}

}  // namespace desktop::shell
