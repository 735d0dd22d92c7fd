/*
 * Connects the shell's slots to the functions that do the work, mostly by forwarding the
 * application and the arguments; the slots that return tasks leave running them to the caller.
 */
#include "desktop/shell/window_slots.hpp"

#include "desktop/shell/deep_links.hpp"
#include "desktop/commands/emergency_shortcut.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/tray_menu.hpp"
#include "desktop/shell/update_prompts.hpp"

namespace desktop::shell {

void add_window_slots(ShellSlots& slots, std::shared_ptr<state::WindowServices> services) {
  // The slot holds its own reference to the services, so they live until set-up runs it.
  slots.deep_links = [services](platform::ui::Application& app) {
    // Managed before the links are registered, so code reached from there can already look the
    // services up.
    app.manage(services);
    deep_links::register_links(app);
  };
  slots.emergency_shortcut = [](platform::ui::Application& app, const std::shared_ptr<state::EdgeState>& state) {
    commands::emergency_shortcut::register_at_startup(app, *state);
  };
  slots.last_run_version = [](AppHandle app, std::string version) {
    return updates::record_last_run_version(std::move(app), std::move(version));
  };
  slots.on_tray_menu = [](platform::ui::Application& app, const std::string& id) { on_tray_menu_event(app, id); };
  slots.close_to_tray_notice = [](AppHandle app) { return close_to_tray_notice(std::move(app)); };
  slots.hotkey_kill_switch = [](AppHandle app) { return commands::hotkey_kill_switch(std::move(app)); };
}

}  // namespace desktop::shell
