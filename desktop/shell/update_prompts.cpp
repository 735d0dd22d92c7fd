/*
 * Runs the update check and the install for the tray, and records the last run version at
 * start-up. The menu check turns its outcome into an error, an information dialog or an install
 * prompt, and the prompt's answer spawns the install on the runtime. An install from the prompt
 * reports failure in a dialog, whereas the restart path only logs it. The tasks end early when the
 * application has no shared state, and a missing updater function counts as a failed outcome.
 */
#include "desktop/shell/update_prompts.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/rt/runtime.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/tray_menu.hpp"
#include "desktop/state/window_services.hpp"
#include "desktop/state/edge_state.hpp"
#include "desktop/updates/status.hpp"

namespace desktop::shell {
namespace {

namespace ui = platform::ui;
using AppPtr = std::shared_ptr<ui::Application>;

// Does not wait for an answer: the default callback ignores it, which suits dialogs with only
// "OK".
void show(ui::Application& app, ui::MessageKind kind, std::string message, std::vector<std::string> buttons = {"OK"},
          ui::MessageAnswer answer = [](std::optional<std::string>) {}) {
  ui::MessageDialog dialog;
  dialog.title = std::string(text::kUpdatesTitle);
  dialog.message = std::move(message);
  dialog.kind = kind;
  dialog.buttons = std::move(buttons);
  (void)app.dialogs().message(std::move(dialog), std::move(answer));
}

void show_prompt(const AppPtr& app, const records::UpdateInfo& update) {
  // Missing notes and notes of whitespace alone both end up empty and select the prompt without a
  // notes section. value_or makes a temporary, so the trimmed text is copied within this
  // statement.
  const std::string notes(base::text::trim(update.body.value_or("")));
  std::string message =
      notes.empty() ? fmt::format(fmt::runtime(text::kPrompt), update.current_version, update.version)
                    : fmt::format(fmt::runtime(text::kPromptWithNotes), update.current_version, update.version, notes);
  // The dialog lives in the application: it holds the application weakly.
  std::weak_ptr<ui::Application> weak = app;
  show(*app, ui::MessageKind::info, std::move(message), {std::string(text::kInstall), std::string(text::kLater)},
       [weak](std::optional<std::string> button) {
         // If the application is already gone, the answer is dropped.
         if (auto held = weak.lock()) on_install_prompt_answer(std::move(held), button);
       });
}

void log_warn(std::string_view format, const std::string& error) {
  base::log::warn(kUpdatesLogTarget, fmt::format(fmt::runtime(format), error));
}

bool take_unannounced_available(state::EdgeState& state) {
  // The leading :: is needed: inside desktop::shell, plain `updates` finds desktop::shell::updates
  // first.
  return ::desktop::updates::UpdateStatus(state).take_unannounced_available();
}

const std::string kUnavailable = "updates are not available in this build";

}  // namespace

// Takes the application by value, so the coroutine frame keeps it alive across the check.
base::rt::Task<void> check_for_updates_menu_task(AppPtr app) {
  auto state = app->try_state<state::EdgeState>();
  if (!state) {
    show(*app, ui::MessageKind::error, std::string(text::kNotReady));
    co_return;
  }
  auto services = state::window_services(*app);
  // Starts as a failure, so without services or a check function the user gets the "not available"
  // error.
  std::expected<std::optional<records::UpdateInfo>, std::string> outcome = std::unexpected(kUnavailable);
  if (services && services->check_for_update) outcome = co_await services->check_for_update(app, state);
  // Done before the dialog and whatever the outcome; it marks an available update as announced,
  // and the tray is refreshed only when there was one to announce.
  if (take_unannounced_available(*state)) refresh_tray_update(*app, *state);
  if (!outcome) {
    show(*app, ui::MessageKind::error, fmt::format(fmt::runtime(text::kCheckFailed), outcome.error()));
  } else if (!*outcome) {
    // An empty result covers both "no feed" and "up to date"; only the update status tells them
    // apart.
    const bool no_feed = ::desktop::updates::UpdateStatus(*state).snapshot().state == "no_feed";
    show(*app, ui::MessageKind::info, std::string(no_feed ? text::kNoFeed : text::kUpToDate));
  } else {
    show_prompt(app, **outcome);
  }
}

void on_install_prompt_answer(AppPtr app, const std::optional<std::string>& answer) {
  // An empty optional, a dialog closed without a button, also compares unequal and ends here like
  // "Later".
  if (answer != text::kInstall) return;
  auto services = state::window_services(*app);
  if (!services || !services->runtime) return;
  (void)services->runtime->spawn(install_update_task(std::move(app)));
}

base::rt::Task<void> install_update_task(AppPtr app) {
  auto state = app->try_state<state::EdgeState>();
  if (!state) co_return;
  auto services = state::window_services(*app);
  std::expected<void, std::string> installed = std::unexpected(kUnavailable);
  if (services && services->run_install) installed = co_await services->run_install(app, state);
  // Success shows nothing.
  if (!installed) show(*app, ui::MessageKind::error, fmt::format(fmt::runtime(text::kInstallFailed), installed.error()));
}

namespace updates {

// Reads the status when the task runs, so an update that is no longer downloaded, or not yet, only
// brings up the main window.
base::rt::Task<void> restart_to_update_task(AppPtr app) {
  auto state = app->try_state<state::EdgeState>();
  if (!state) co_return;
  if (::desktop::updates::UpdateStatus(*state).snapshot().state != "downloaded") {
    show_main_window(*app);
    co_return;
  }
  auto services = state::window_services(*app);
  std::expected<void, std::string> installed = std::unexpected(kUnavailable);
  if (services && services->run_install) installed = co_await services->run_install(app, state);
  if (!installed) log_warn(text::kRestartFailed, installed.error());
}

base::rt::Task<void> record_last_run_version(AppPtr app, std::string version) {
  auto state = app->try_state<state::EdgeState>();
  if (!state) co_return;
  // The lock is held until the task ends, so no other holder can change the configuration while it
  // is being saved.
  auto config = co_await state->config.lock();
  // Copies `version` instead of moving it, as the comparison below still needs it. Stored "0.3.0"
  // and running "0.4.0" leave "0.3.0" in `taken`, which becomes `updated_from`; a stored empty
  // string or "0.4.0" sets nothing.
  std::string taken = std::exchange(config->current.last_run_version, version);
  // Saved at every start, also when the version did not change.
  auto saved = co_await state::persist::save_config(state->paths, *config);
  // A failed save is only logged; `updated_from` is still set from the value in memory.
  if (!saved) log_warn(text::kLastRunSaveFailed, saved.error());
  if (!taken.empty() && taken != version) ::desktop::updates::UpdateStatus(*state).set_updated_from(std::move(taken));
}

}  // namespace updates
}  // namespace desktop::shell
