// What the application hands the framework layer to build itself, and the factory each backend provides:
//
//   platform::ui::headless::make_application   (platform/ui/headless/, library platform-ui-headless)
//   platform::ui::gtk::make_application        (platform/ui/gtk/, library platform-ui-gtk, linked by app/ only)
//
// Both have the type BackendFactory. Only app/ names a backend; everything else holds an Application.
#pragma once

#include "platform/ui/app.hpp"
#include "platform/ui/app_context.hpp"
#include "platform/ui/invoke.hpp"
#include "platform/ui/shortcuts.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// Another start of the program while this one runs: its arguments (index 0 its executable) and working folder.
struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};
// Runs on the main thread, after the start's links went to the deep-link listeners.
using SecondStartHandler = std::function<void(Application& app, const SecondStart& start)>;

struct AppSetup {
  Context context;
  std::vector<std::string> args;  // the process's arguments, index 0 the executable as started
  // Asked of every call that passed the origin rule. None: permission_checker over the context's lists.
  PermissionChecker check_permission;
  InvokeDispatcher dispatch;  // none: every application command is not found
  SecondStartHandler on_second_start;
  ShortcutHandler on_shortcut;
  // The updater is a slot the updates code fills: it keeps its own object in the managed state.
};

// Fails with the reason the application cannot be built here (no display, for one); the caller prints
// build_failed(reason) and ends with status 101.
using BackendFactory = std::function<std::expected<std::shared_ptr<Application>, std::string>(AppSetup setup)>;

std::string build_failed(std::string_view reason);  // "error while building Velmor Desktop: {}"
std::string setup_failed(std::string_view error);   // "Failed to setup app: {}"

}  // namespace platform::ui
