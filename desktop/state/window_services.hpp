// What the window tasks of the shell (heads-up window, emergency shortcut, tray and update prompts) and the
// local API take from subsystems outside them. Whoever assembles the desktop puts one into the application's
// managed state; a missing operation is skipped as if it had failed.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/rt/task.hpp"
#include "desktop/records/updates.hpp"
#include "desktop/state/edge_state.hpp"
#include "platform/ui/app.hpp"

namespace base::rt {
class Runtime;
}

namespace desktop::state {

struct WindowServices {
  // Where the tasks that callbacks start run; it outlives the application.
  base::rt::Runtime* runtime = nullptr;
  // The application these belong to, for the tasks that callbacks given only a reference start.
  std::weak_ptr<platform::ui::Application> app;
  // Engages (true) or lifts the kill switch and records it in "node.json"; the failure text.
  std::function<base::rt::Task<std::expected<void, std::string>>(std::shared_ptr<EdgeState>, bool paused)>
      set_paused;
  // The check the user asked for: the update found, none, or the error text.
  std::function<base::rt::Task<std::expected<std::optional<records::UpdateInfo>, std::string>>(
      std::shared_ptr<platform::ui::Application>, std::shared_ptr<EdgeState>)>
      check_for_update;
  // Downloads the known update where needed, installs it and restarts; the failure text.
  std::function<base::rt::Task<std::expected<void, std::string>>(std::shared_ptr<platform::ui::Application>,
                                                                 std::shared_ptr<EdgeState>)>
      run_install;
};

inline std::shared_ptr<WindowServices> window_services(const platform::ui::Application& app) {
  return app.try_state<WindowServices>();
}

}  // namespace desktop::state
