/*
 * Registers the emergency stop shortcut at start, reports whether it works, and engages the kill
 * switch when it is pressed. Start-up stores the reason for a refusal in the shared state, and
 * `status` reads it later for the window. The key press goes another way: it finds the state and
 * the window services through the application and pauses through them.
 */
#include "desktop/commands/emergency_shortcut.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/commands/service_control.hpp"
#include "desktop/state/window_services.hpp"

namespace desktop::commands {
namespace emergency_shortcut {
namespace {

bool supported(std::string_view text) {
  return std::ranges::find(records::kEmergencyShortcutChoices, text) != records::kEmergencyShortcutChoices.end();
}

// The configuration as it stands, outside any task: the lock is free while set-up runs, so a runtime of the
// calling thread takes it at once.
edge::config::NodeConfig config_now(state::EdgeState& state) {
  // This blocks the calling thread, so it must not be called by code that already holds the
  // configuration lock. If the runtime fails, the caller gets a default configuration.
  auto runtime = base::rt::Runtime::current_thread();
  auto copied = runtime.block_on([&state]() -> base::rt::Task<edge::config::NodeConfig> {
    auto config = co_await state.config.lock();
    co_return config->current;
  });
  return copied ? std::move(*copied) : edge::config::NodeConfig{};
}

}  // namespace

// An empty saved value stands for the default shortcut.
std::string configured(const edge::config::NodeConfig& config) {
  return config.emergency_shortcut.empty() ? std::string(records::kDefaultEmergencyShortcut)
                                           : config.emergency_shortcut;
}

void record_refusal(state::EdgeState& state, std::string shortcut, std::string reason) {
  // A later reason replaces the earlier one for the same shortcut.
  state.shortcut_refusals->with([&](auto& refusals) { refusals.insert_or_assign(std::move(shortcut), std::move(reason)); });
}

void clear_refusal(state::EdgeState& state, const std::string& shortcut) {
  state.shortcut_refusals->with([&](auto& refusals) { refusals.erase(shortcut); });
}

void register_at_startup(platform::ui::Application& app, state::EdgeState& state) {
  const std::string shortcut = configured(config_now(state));
  // A saved text outside the offered choices is never passed to the system, but its refusal is
  // recorded so that `status` can explain it.
  if (!supported(shortcut)) {
    base::log::warn(kLogTarget, text::kUnsupported, {{"shortcut", shortcut}});
    record_refusal(state, shortcut, std::string(text::kNotAChoice));
    return;
  }
  // A failed registration is recorded. A shortcut bound to other keys is only logged, since
  // `status` asks the facility about that itself.
  if (auto registered = app.shortcuts().register_shortcut(shortcut); !registered) {
    base::log::warn(kLogTarget, text::kUnavailable, {{"shortcut", shortcut}, {"error", registered.error()}});
    record_refusal(state, shortcut, registered.error());
  } else if (auto instead = app.shortcuts().unavailable_reason(shortcut)) {
    // Bound, but to keys the system chose: the saved ones are not the stop.
    base::log::warn(kLogTarget, text::kUnavailable, {{"shortcut", shortcut}, {"error", *instead}});
  }
}

base::rt::Task<records::EmergencyShortcutStatus> status(std::shared_ptr<state::EdgeState> state,
                                                        platform::ui::GlobalShortcuts& shortcuts) {
  // The gate is taken before the configuration and both are held to the end, so code needing both
  // must keep this order or risk a deadlock.
  auto gate = co_await state->shortcut_gate.lock();
  auto config = co_await state->config.lock();
  records::EmergencyShortcutStatus out;
  out.configured = configured(config->current);
  for (const auto choice : records::kEmergencyShortcutChoices)
    if (shortcuts.is_registered(choice)) out.active_shortcuts.emplace_back(choice);
  // A reason is sought only when the configured shortcut is not active, even if another choice is.
  if (std::ranges::find(out.active_shortcuts, out.configured) == out.active_shortcuts.end()) {
    // What the facility says now (other keys bound in its place, its portal gone) before what a refusal said.
    out.unavailable_reason = shortcuts.unavailable_reason(out.configured);
    if (!out.unavailable_reason) {
      out.unavailable_reason = state->shortcut_refusals->with([&](const auto& refusals) -> std::optional<std::string> {
        const auto it = refusals.find(out.configured);
        return it == refusals.end() ? std::nullopt : std::optional<std::string>(it->second);
      });
    }
  }
  co_return out;
}

}  // namespace emergency_shortcut

namespace {
void log_engaged() { base::log::warn(kLogTarget, text::kHotkeyEngaged); }
void log_failed(const std::string& error) {
  base::log::error(kHotkeyFailedLogTarget, fmt::format(fmt::runtime(text::kHotkeyFailed), error));
}
}  // namespace

base::rt::Task<void> hotkey_kill_switch(std::shared_ptr<platform::ui::Application> app) {
  auto state = app->try_state<state::EdgeState>();
  if (!state) co_return;
  auto services = state::window_services(*app);
  // Starts as a failure, so missing window services end in the error log and not in silence.
  std::expected<void, std::string> paused = std::unexpected(std::string("pausing is not available"));
  if (services && services->set_paused) paused = co_await services->set_paused(state, true);
  if (paused) {
    log_engaged();
  } else {
    log_failed(paused.error());
  }
}

}  // namespace desktop::commands
