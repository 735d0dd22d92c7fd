// The desktop application's composition root: logging, the set-up step that builds the shared state and
// starts the background tasks, the run-event handler (close to the tray, the exit path), the single-instance
// and shortcut callbacks, the activity forwarder, the restart listener and the shutdown sequence.
//
// Parts that other subsystems bring (deep links, the emergency shortcut, the local web server and its `main`
// window, the last-run version, updates, the dispatch loop, the model-run poller, the tray menu's actions and
// the close-to-tray notice) plug in through `ShellSlots`; an empty slot is skipped.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/rt/broadcast.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/channel.hpp"
#include "base/rt/task.hpp"
#include "desktop/shell/invoke_dispatcher.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/activity/activity.hpp"
#include "platform/ui/app.hpp"
#include "platform/ui/backend.hpp"

namespace base::rt {
class Runtime;
}

namespace desktop::shell {

inline constexpr std::string_view kLogTarget = "velmor_desktop_lib";

namespace text {
inline constexpr std::string_view kLoggingIncomplete = "desktop logging initialization was incomplete";
inline constexpr std::string_view kDisplaySession = "display session";
inline constexpr std::string_view kShuttingDown = "desktop shutting down";
inline constexpr std::string_view kShutdownDone = "desktop shutdown done";
inline constexpr std::string_view kShutdownFailed = "desktop shutdown: {}";
inline constexpr std::string_view kInstallOnQuitFailed = "install on quit failed: {}";
inline constexpr std::string_view kInstallOnQuitTimedOut = "install on quit timed out; quitting without it";
inline constexpr std::string_view kTrayTooltip = "Velmor Desktop — stays running when you close the window";
}  // namespace text

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kActivityEvent = "activity";
inline constexpr std::string_view kLogFile = "desktop.log";
inline constexpr auto kRestartDelay = std::chrono::milliseconds(400);
inline constexpr auto kInstallOnQuitLimit = std::chrono::seconds(60);
// How long the process waits, once the event loop has ended, for an exit sequence that has not come to its end
// (an exit request of its own, such as the install's, ended the loop): the sequence's own limits with room left.
inline constexpr auto kSequenceEndLimit = std::chrono::seconds(90);

using AppHandle = std::shared_ptr<platform::ui::Application>;

// The five entries of the tray's menu at start, in their order.
std::vector<platform::ui::MenuEntry> tray_menu();

// Asks for a restart of the application; kept in the managed state. Never waits: a request made while one is
// pending is dropped.
class RestartRequests {
 public:
  explicit RestartRequests(base::rt::UnboundedSender<std::monostate> sender) : sender_(std::move(sender)) {}
  void request();

 private:
  base::rt::UnboundedSender<std::monostate> sender_;
  std::atomic<bool> pending_{false};
};

struct ShellSlots {
  // Set-up step 1: puts the deep-link state into the managed state and listens for links.
  std::function<void(platform::ui::Application& app)> deep_links;
  // Set-up step 3.
  std::function<void(platform::ui::Application& app, const std::shared_ptr<state::EdgeState>& state)> emergency_shortcut;
  // Set-up step 10: the local web server, which creates `main` once it listens; a child of the shutdown token.
  std::function<base::rt::Task<void>(AppHandle app, base::rt::CancellationToken token)> local_server;
  // Set-up step 14, with the running version.
  std::function<base::rt::Task<void>(AppHandle app, std::string version)> last_run_version;
  // Set-up step 15, in order: the update task, the platform dispatch loop, the model-run poller.
  std::vector<std::function<void(AppHandle app)>> background;
  // The tray menu's items (by id).
  std::function<void(platform::ui::Application& app, const std::string& item_id)> on_tray_menu;
  // Tells the user once that the application keeps running in the tray.
  std::function<base::rt::Task<void>(AppHandle app)> close_to_tray_notice;
  // The emergency shortcut's kill switch.
  std::function<base::rt::Task<void>(AppHandle app)> hotkey_kill_switch;
  // Installs a downloaded update; answers its failure text.
  std::function<base::rt::Task<std::expected<void, std::string>>(std::shared_ptr<state::EdgeState> state)>
      install_downloaded;
};

struct ShellOptions {
  commands::CommandTable commands = desktop_commands();
  ShellSlots slots;
  // Builds the shared state; the node folder's by default.
  std::function<std::expected<std::shared_ptr<state::EdgeState>, edge::EdgeError>()> make_state;
};

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  // Tasks run on `runtime`, which outlives the shell.
  static std::shared_ptr<Shell> create(ShellOptions options, base::rt::Runtime& runtime);

  // What the layer is built from: the context, the arguments and this shell's callbacks.
  platform::ui::AppSetup app_setup(platform::ui::Context context, std::vector<std::string> args);
  // The built application; before it, nothing of the shell runs.
  void attach(AppHandle app);
  // The application's event loop with this shell's set-up and run-event handler, then the end of an exit
  // sequence still under way (not a restart's); the process's status.
  int run();

  std::expected<void, std::string> setup(platform::ui::Application& app);
  platform::ui::EventVerdict on_run_event(platform::ui::Application& app, const platform::ui::RunEvent& event);
  void on_second_start(platform::ui::Application& app, const platform::ui::SecondStart& start);
  void on_global_shortcut(const std::string& accelerator, platform::ui::ShortcutState state);

  AppHandle app() const;

 private:
  Shell(ShellOptions options, base::rt::Runtime& runtime);

  ShellOptions options_;
  base::rt::Runtime* runtime_;
  mutable std::mutex app_mutex_;
  AppHandle app_;
  // The exit sequence that held the exit back, once it runs.
  std::optional<base::rt::JoinHandle<void>> sequence_;
  std::string version_;
  platform::ui::WindowIcon icon_;
};

// Unminimizes, shows and focuses `main`, if it exists yet; failures are ignored.
void show_main_window(platform::ui::Application& app);

// Every activity event to every window, until the token is cancelled, the hub closes or the application is
// gone. A subscription that fell behind goes on with the events still kept.
base::rt::Task<void> forward_activity_events(std::weak_ptr<platform::ui::Application> app,
                                             base::rt::CancellationToken token,
                                             base::rt::BroadcastReceiver<edge::activity::ActivityEvent> events);

// Waits for one restart request, then 400 ms, then restarts; ends without restarting when every sender is gone
// (the sender lives in the application's managed state, so the listener holds the application weakly).
base::rt::Task<void> restart_listener_task(std::weak_ptr<platform::ui::Application> app,
                                          base::rt::Receiver<std::monostate> requests);

// The exit path: the state's shutdown, the install of a downloaded update (at most 60 s), then the exit with
// `code` (0 without one).
base::rt::Task<void> shutdown(AppHandle app, std::optional<int> code,
                              std::function<base::rt::Task<std::expected<void, std::string>>(
                                  std::shared_ptr<state::EdgeState>)> install_downloaded);

// The desktop's log: "desktop.log" in the node folder, appended to, filtered by VELMOR_LOG; standard output
// when the folder or the file cannot be had. Never fails.
void init_logging();

// The kind of session this desktop runs in (platform::display_session), read now, once, and logged with the
// variables that told it: the line to look for when a window part behaves as the session allows.
void log_display_session();

// SIGINT, SIGTERM and SIGHUP: the first is an exit request without a code, a second ends the process at once
// (status 128 + the signal). The three are held by the process's one signal watcher for good and answered on a
// thread of its own; they are blocked in the calling thread, so that the threads it makes afterwards leave them
// to the watcher. The executable blocks them from before any library's constructor can start a thread.
void handle_exit_signals(std::function<void()> exit_request);

}  // namespace desktop::shell
