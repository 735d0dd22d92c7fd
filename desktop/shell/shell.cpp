/*
 * Carries the desktop application from its set-up through its event loop to its exit. app_setup()
 * records the version and icon that setup() uses later, attach() stores the built application, and
 * run() then drives the loop. Callbacks given to the application hold the shell weakly and do
 * nothing once it is gone. The first exit request is held while the shutdown coroutine runs on the
 * runtime; the exit_requested flag in the shared state lets later requests through, and run()
 * waits for a held sequence to finish. app_mutex_ guards the application handle and that
 * sequence's join handle.
 */
#include "desktop/shell/shell.hpp"

#include <signal.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "base/rt/signals.hpp"
#include "desktop/shell/tray_menu.hpp"
#include "edge-core/config/config.hpp"
#include "edge-core/log_targets.hpp"
#include "platform/display_session.hpp"

namespace desktop::shell {
namespace {

namespace ui = platform::ui;

// Outside the coroutines: GCC 12 cannot keep an initializer list in a coroutine frame.
void log_error(std::string message) { base::log::error(kLogTarget, message); }
void log_warn(std::string message) { base::log::warn(kLogTarget, message); }
void log_info(std::string_view message) { base::log::info(kLogTarget, message); }

void emit_activity(ui::Application& app, const edge::activity::ActivityEvent& event) {
  // An event may have no value to send, in which case no window hears of it.
  auto payload = event.to_value();
  if (payload) app.emit_all(kActivityEvent, *payload);
}

// Starts a slot's task with its own copy of the slot, which lives as long as the task: a coroutine lambda's
// captures live in its closure, not in the coroutine.
template <class Slot, class... Args>
void spawn_slot(base::rt::Runtime& runtime, const Slot& slot, Args... args) {
  // Calling an empty std::function throws, so an unset slot must be caught here, before a task is
  // made for it.
  if (!slot) return;
  (void)runtime.spawn([slot, args...]() mutable { return slot(std::move(args)...); });
}

}  // namespace

// The ids are what on_tray_menu_event compares against, and setup() looks the update entry up as
// "update". That entry starts disabled and is enabled by refresh_tray_update once the update
// status has a label.
std::vector<ui::MenuEntry> tray_menu() {
  return {
      {"show", "Open Velmor Desktop", true},
      {"update", "Update available", false},
      {"updates", "Check for updates…", true},
      ui::MenuEntry::separator(),
      {"quit", "Quit Velmor Desktop", true},
  };
}

void RestartRequests::request() {
  // exchange returns the old value, so of several simultaneous callers exactly one sees false and
  // sends. The flag is not cleared again, which matches the listener: it takes a single request.
  if (pending_.exchange(true)) return;
  (void)sender_.send(std::monostate{});
}

void show_main_window(ui::Application& app) {
  auto main = app.window(kMainWindow);
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

base::rt::Task<void> forward_activity_events(std::weak_ptr<platform::ui::Application> app,
                                             base::rt::CancellationToken token,
                                             base::rt::BroadcastReceiver<edge::activity::ActivityEvent> events) {
  for (;;) {
    // The result's index tells which side finished: 0 is the cancellation, 1 the receive, whose
    // own result is either an event or an error.
    auto next = co_await base::rt::race(token.cancelled(), events.recv());
    if (next.index() == 0) co_return;
    auto& received = std::get<1>(next);
    if (received) {
      // Locked anew for each event, so that a forwarder waiting for the next one does not keep the
      // application alive.
      auto held = app.lock();
      if (!held) co_return;
      emit_activity(*held, *received);
      continue;
    }
    // Fallen behind: the events still kept come next. Only a closed hub ends the forwarding.
    if (received.error().kind == base::rt::RecvError::Kind::closed) co_return;
  }
}

base::rt::Task<void> restart_listener_task(std::weak_ptr<platform::ui::Application> app,
                                          base::rt::Receiver<std::monostate> requests) {
  auto request = co_await requests.recv();
  if (!request) co_return;
  // The wait comes before the lock, so no strong handle is held during the delay and an
  // application that ends meanwhile is simply not restarted.
  co_await base::rt::sleep(kRestartDelay);
  if (auto held = app.lock()) held->restart();
}

// Holds the application strongly until the exit call. A failed shutdown or install is only logged,
// and the exit still follows; without a managed state there is nothing to stop and the exit comes
// at once.
base::rt::Task<void> shutdown(AppHandle app, std::optional<int> code,
                              std::function<base::rt::Task<std::expected<void, std::string>>(
                                  std::shared_ptr<state::EdgeState>)> install_downloaded) {
  log_info(text::kShuttingDown);
  if (auto state = app->try_state<state::EdgeState>()) {
    auto stopped = co_await state::shutdown(state);
    if (!stopped) log_error(fmt::format(fmt::runtime(text::kShutdownFailed), stopped.error().display()));
    // Read after the state's shutdown has completed, so the decision rests on the status as the
    // stopped tasks left it.
    const bool downloaded = std::holds_alternative<state::UpdateDownloaded>(state->update_status->get().state);
    if (downloaded && install_downloaded) {
      // Two results are nested here: the outer one is missing when the 60 s ran out, the inner one
      // carries the install's own failure text. The outer must be tested first, since the inner
      // exists only when the install finished in time.
      auto installed = co_await base::rt::timeout(kInstallOnQuitLimit, install_downloaded(state));
      if (!installed) {
        log_warn(std::string(text::kInstallOnQuitTimedOut));
      } else if (!*installed) {
        log_warn(fmt::format(fmt::runtime(text::kInstallOnQuitFailed), installed->error()));
      }
    }
  }
  log_info(text::kShutdownDone);
  // on_run_event set exit_requested before it started this task, so an exit request raised by this
  // call is not held a second time.
  app->exit(code.value_or(0));
}

std::shared_ptr<Shell> Shell::create(ShellOptions options, base::rt::Runtime& runtime) {
  // The constructor is private, which rules out std::make_shared. The shell must be owned by a
  // shared_ptr, because weak_from_this() would otherwise give an empty pointer and the callbacks
  // would do nothing.
  return std::shared_ptr<Shell>(new Shell(std::move(options), runtime));
}

Shell::Shell(ShellOptions options, base::rt::Runtime& runtime) : options_(std::move(options)), runtime_(&runtime) {
  if (!options_.make_state) options_.make_state = [] { return state::create_edge_state(); };
}

AppHandle Shell::app() const {
  // Returns a copy of the handle, so callers use the application without holding the mutex.
  std::lock_guard lock(app_mutex_);
  return app_;
}

void Shell::attach(AppHandle app) {
  std::lock_guard lock(app_mutex_);
  app_ = std::move(app);
}

ui::AppSetup Shell::app_setup(ui::Context context, std::vector<std::string> args) {
  // Both values have to be taken before the context is moved into the setup below.
  version_ = context.package.version.to_string();
  icon_ = context.window_icon;
  ui::AppSetup setup;
  setup.context = std::move(context);
  setup.args = std::move(args);
  std::weak_ptr<Shell> weak = weak_from_this();
  // The application is looked up when the function runs, not captured: it is built from this very
  // setup and attached afterwards. Without a shell or an application the call context is empty,
  // and its state is null until setup() has put one into the managed state.
  setup.dispatch = Dispatcher(options_.commands, *runtime_, [weak]() -> CallContext {
    auto shell = weak.lock();
    auto app = shell ? shell->app() : nullptr;
    if (!app) return {};
    auto state = app->try_state<state::EdgeState>();
    return {std::move(app), std::move(state)};
  });
  setup.on_second_start = [weak](ui::Application& app, const ui::SecondStart& start) {
    if (auto shell = weak.lock()) shell->on_second_start(app, start);
  };
  setup.on_shortcut = [weak](const std::string& accelerator, ui::ShortcutState state) {
    if (auto shell = weak.lock()) shell->on_global_shortcut(accelerator, state);
  };
  return setup;
}

int Shell::run() {
  // attach() must have been called before, since the handle is used unchecked below.
  auto app = this->app();
  // The application keeps both callbacks: weak, since this shell holds the application.
  std::weak_ptr<Shell> weak = weak_from_this();
  const int status = app->run(
      [weak](ui::Application& a) -> std::expected<void, std::string> {
        auto shell = weak.lock();
        if (!shell) return {};
        return shell->setup(a);
      },
      [weak](ui::Application& a, const ui::RunEvent& event) {
        auto shell = weak.lock();
        return shell ? shell->on_run_event(a, event) : ui::EventVerdict::proceed;
      });
  // An exit request of the sequence's own (the install on the way out ends the application) ends the loop while
  // the sequence still has its last steps to take: the process ends after them, not in their middle.
  std::optional<base::rt::JoinHandle<void>> sequence;
  {
    std::lock_guard lock(app_mutex_);
    // Takes the handle out under the lock but waits for it after the lock is released, because
    // app() needs the same mutex and may be called while the sequence finishes. It is empty when
    // no exit was held back.
    sequence.swap(sequence_);
  }
  if (sequence) (void)runtime_->block_on(base::rt::timeout(kSequenceEndLimit, sequence->join()));
  return status;
}

std::expected<void, std::string> Shell::setup(ui::Application& app) {
  const auto& slots = options_.slots;
  auto handle = this->app();
  // 1. Deep links.
  if (slots.deep_links) slots.deep_links(app);
  // 2. The shared state.
  auto made = options_.make_state();
  // The first of two steps that can fail the set-up; the other is the tray icon.
  if (!made) return std::unexpected(made.error().display());
  auto state = std::move(*made);
  // 3. The emergency shortcut.
  if (slots.emergency_shortcut) slots.emergency_shortcut(app, state);
  // 4., 5. The activity forwarder, subscribed before any background task can publish.
  (void)runtime_->spawn(forward_activity_events(handle, state->shutdown.child(), state->activity->subscribe()));
  // 6. The local web server's token.
  auto server_token = state->shutdown.child();
  // 7. The state into the managed state.
  app.manage(state);
  // 8., 9. The restart channel and its listener.
  auto [sender, receiver] = base::rt::unbounded_channel<std::monostate>();
  app.manage(std::make_shared<RestartRequests>(std::move(sender)));
  (void)runtime_->spawn(restart_listener_task(handle, std::move(receiver)));
  // 10. The local web server.
  spawn_slot(*runtime_, slots.local_server, handle, std::move(server_token));
  // 11. - 13. The tray, its menu and the update entry.
  ui::TrayOptions tray;
  tray.id = std::string(kTrayId);
  tray.tooltip = std::string(text::kTrayTooltip);
  tray.menu = tray_menu();
  // A left click opens the main window through on_event below, so the menu must not open on it as
  // well.
  tray.menu_on_left_click = false;
  std::weak_ptr<ui::Application> weak_app = handle;
  tray.on_event = [weak_app](const ui::TrayEvent& event) {
    // Only the release of the left button counts; the press is ignored, so one click shows the
    // window once.
    if (event.kind != ui::TrayEvent::Kind::click || event.button != ui::MouseButton::left ||
        event.state != ui::ButtonState::up)
      return;
    if (auto app = weak_app.lock()) show_main_window(*app);
  };
  // Copied, so that the callback does not depend on the slots, which belong to this shell.
  auto on_menu = slots.on_tray_menu;
  tray.on_menu = [weak_app, on_menu](const std::string& item) {
    auto app = weak_app.lock();
    if (app && on_menu) on_menu(*app, item);
  };
  tray.icon = icon_;
  auto icon = app.create_tray(std::move(tray));
  if (!icon) return std::unexpected(icon.error());
  // The entry has to be stored before the status is followed, because refresh_tray_update fetches
  // it from the state and skips it when there is none.
  state::set_tray_update_item(*state, ui::TrayMenuItem{*icon, "update"});
  follow_update_status(handle, *state);
  // 14. The last-run version.
  spawn_slot(*runtime_, slots.last_run_version, handle, version_);
  // 15. Updates, the dispatch loop and the model-run poller.
  for (const auto& start : slots.background)
    if (start) start(handle);
  return {};
}

ui::EventVerdict Shell::on_run_event(ui::Application& app, const ui::RunEvent& event) {
  if (const auto* close = std::get_if<ui::CloseRequested>(&event)) {
    // Other windows close normally; only the main one is hidden and kept.
    if (close->label != kMainWindow) return ui::EventVerdict::proceed;
    if (auto main = app.window(kMainWindow)) (void)main->hide();
    // Started on each close of the main window; whether the user is told again is up to the slot,
    // as close_to_tray_notice does with its saved flag.
    spawn_slot(*runtime_, options_.slots.close_to_tray_notice, this->app());
    return ui::EventVerdict::hold;
  }
  // std::get throws on any other alternative, so a new kind of run event needs its own branch
  // above.
  const auto& exit = std::get<ui::ExitRequested>(event);
  auto state = app.try_state<state::EdgeState>();
  if (!state) return ui::EventVerdict::proceed;
  // The first request finds false and starts the sequence; every later one finds true and
  // proceeds. A quit from the tray is thus held once, and the exit call that ends the sequence
  // passes.
  if (state->exit_requested.exchange(true)) return ui::EventVerdict::proceed;
  auto sequence = runtime_->spawn(shutdown(this->app(), exit.code, options_.slots.install_downloaded));
  // A restart goes ahead without the sequence.
  if (!exit.can_hold) return ui::EventVerdict::proceed;
  std::lock_guard lock(app_mutex_);
  // Kept for run() to join. A request that cannot be held returns before this, so run() does not
  // wait for its sequence.
  sequence_.emplace(std::move(sequence));
  return ui::EventVerdict::hold;
}

void Shell::on_second_start(ui::Application& app, const ui::SecondStart&) { show_main_window(app); }

void Shell::on_global_shortcut(const std::string&, ui::ShortcutState state) {
  // Acting on the press alone keeps the release from starting the kill switch again. The
  // accelerator is not compared: whichever shortcut arrives here counts as the emergency one.
  if (state != ui::ShortcutState::pressed) return;
  auto app = this->app();
  if (!app) return;
  spawn_slot(*runtime_, options_.slots.hotkey_kill_switch, app);
  show_main_window(*app);
}

void init_logging() {
  base::log::Options options;
  // Collected now and reported after init, so that the warning goes to the output chosen below.
  std::optional<std::string> unknown_filter;
  options.filter = base::log::Filter::from_env(edge::kLogTargetRoots, unknown_filter);
  options.output = base::log::Output::standard_output;
  auto paths = edge::config::EdgePaths::discover();
  // The file is chosen only once its folder is known to exist; otherwise standard output stays in
  // place.
  if (paths && paths->ensure_dirs()) {
    options.output = base::log::Output::file;
    options.file = paths->data_dir / kLogFile;
  }
  if (auto installed = base::log::init(options); !installed)
    base::log::warn(kLogTarget, text::kLoggingIncomplete, {{"error", installed.error()}});
  if (unknown_filter) base::log::warn_unknown_filter(kLogTarget, *unknown_filter);
}

void log_display_session() {
  const auto& session = platform::display_session();
  // Keeps an unset variable apart from one set to an empty text, which is logged as it is.
  const auto value = [](const std::optional<std::string>& v) { return v ? *v : std::string("(unset)"); };
  base::log::info(kLogTarget, text::kDisplaySession,
                  {{"kind", std::string(platform::session_kind_name(session.kind))},
                   {"XDG_SESSION_TYPE", value(session.xdg_session_type)},
                   {"WAYLAND_DISPLAY", value(session.wayland_display)},
                   {"DISPLAY", value(session.display)}});
}

void handle_exit_signals(std::function<void()> exit_request) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
  // Threads made from here on inherit the mask and leave the signals to the watcher's thread; the handlers
  // the hold installs are the process's, so a thread that unblocks them for itself still only forwards them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  base::rt::hold_shutdown_signals(base::rt::StopSignals::with_hangup);
  std::thread([exit_request = std::move(exit_request)] {
    // A runtime of its own lets this thread answer a second signal even when the application's
    // runtime is busy or stuck.
    auto runtime = base::rt::Runtime::current_thread();
    (void)runtime.block_on(base::rt::shutdown_signal());
    // Runs on this thread and has to return before the second signal is waited for.
    exit_request();
    // _exit skips destructors and atexit handlers, so nothing can delay the end. SIGINT (2) gives
    // status 130, SIGTERM (15) gives 143.
    const auto second = runtime.block_on(base::rt::shutdown_signal());
    ::_exit(128 + second.value_or(0));
  }).detach();
}

}  // namespace desktop::shell
