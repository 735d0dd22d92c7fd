/*
 * Starts the desktop or the self-test and turns a failed start into a line on standard error and a
 * non-zero status. run_desktop works in a fixed order: exit signals, logging, the context on a
 * thread of its own, the runtime, the shell's slots, the shell, and last the application that the
 * backend factory makes. The signal handler and run_desktop share one mutex-guarded weak pointer
 * to the shell, which is empty until the shell exists. The slots hold the callbacks for updates,
 * the local server and the pollers, and the shell is created from them, so they must be complete
 * by then.
 */
#include "app/desktop_app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/app_config/build_settings.hpp"
#include "desktop/app_config/desktop_context.hpp"
#include "desktop/app_config/web_ui.hpp"
#include "desktop/chat/beast_socket.hpp"
#include "desktop/commands/pause.hpp"
#include "desktop/task_queue/task_queue.hpp"
#include "desktop/model_runs/personal_model_runs.hpp"
#include "desktop/runtimes_api/personal_runtimes_api.hpp"
#include "desktop/self_test/smoke_ui.hpp"
#include "desktop/server/start.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/personal_runtimes/replies.hpp"
#include "edge-core/velmor/device.hpp"
#include "desktop/shell/main_window.hpp"
#include "desktop/shell/server_routers.hpp"
#include "platform/display_session.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/window_slots.hpp"
#include "desktop/updates/background.hpp"
#include "desktop/updates/check.hpp"
#include "desktop/updates/flow.hpp"
#include "desktop/updates/updater.hpp"
#include "platform/ui/headless/headless.hpp"
#if VELMOR_GTK_BACKEND
#include "platform/ui/gtk/gtk_backend.hpp"
#endif

namespace app {
namespace {

namespace ui = platform::ui;

// 8 * 1024 * 1024 is 8,388,608 bytes. The message below names the size in words, so the two change
// together.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

namespace text {
// Formatted through fmt::runtime, so the compiler does not check the placeholder against its
// argument; a mismatch would throw only when the thread cannot be made.
constexpr std::string_view kNoContextThread = "unable to create thread with 8MiB stack: {}";
// The exception's own text is dropped in make_context, so this line is all that is reported of the
// failure.
constexpr std::string_view kContextFailed = "the generated application context failed during creation";
// Any first argument that is no node command lands here, so the line says where the commands are listed.
constexpr std::string_view kNoDisplay =
    "no display to open: DISPLAY is not set (VELMOR_SHELL=headless runs without one); velmor-desktop --help lists "
    "the commands";
// Chosen over kNoDisplay when the session's kind is wayland.
constexpr std::string_view kNoXWayland =
    "no X11 display to open: this Wayland session runs no XWayland (DISPLAY is not set), which Velmor Desktop's "
    "windows need; velmor-desktop --help lists the commands";
// Reached only with DISPLAY set, because the display check comes first even in a build without
// GTK.
constexpr std::string_view kNoGtkBackend = "this build has no GTK backend (VELMOR_SHELL=headless runs without one)";
}  // namespace text

// Adds the newline itself, so callers pass the bare line. The result is dropped: there is nowhere
// left to report a failed write to standard error.
void write_stderr(std::string_view line) { (void)base::fs::write_all_fd(STDERR_FILENO, std::string(line) + "\n"); }

// Lives in the waiting function's frame. The thread fills it and the waiter reads it only after
// the join, so it needs no lock.
struct ContextJob {
  std::optional<ui::Context> context;
};

// Thread entry point. The result travels through the job, not the return value, and every
// exception is caught here because one that left a thread function would end the process.
void* make_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = desktop::app_config::build_context(
        ui::make_asset_provider(desktop::app_config::embedded_web_ui().assets));
  } catch (...) {
    // An empty optional is how the waiting thread learns of the failure.
    job->context.reset();
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack, and waited for at once.
std::optional<ui::Context> build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  // pthread_create returns the error number instead of setting errno, which is why strerror gets
  // `made`.
  const int made = pthread_create(&thread, &attr, make_context, &job);
  pthread_attr_destroy(&attr);
  if (made != 0) {
    write_stderr(fmt::format(fmt::runtime(text::kNoContextThread), std::strerror(made)));
    return std::nullopt;
  }
  // The join has to come before `job` is read or goes out of scope, since the thread writes into
  // this frame.
  pthread_join(thread, nullptr);
  if (!job.context) write_stderr(text::kContextFailed);
  // A member of a local is not moved implicitly on return, hence the explicit std::move.
  return std::move(job.context);
}

// A DISPLAY that is set but empty counts as none. Nothing is opened here, so a display that cannot
// be reached still passes.
bool has_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// The personal backends a generated frame lists: the signed-in user's connections on this computer with the
// runtimes' cached model lists, as the backends route builds them; the empty list on any failure.
base::rt::Task<base::json::Value> frame_backends(const desktop::server::LocalServerState& server) {
  namespace pr = edge::personal_runtimes;
  namespace api = desktop::personal_runtimes_api;
  base::json::Value empty(base::json::Array{});
  // `server` is used only here, before the first co_await; from then on the local `edge` pointer
  // holds the state.
  auto edge = server.app ? server.app->try_state<desktop::state::EdgeState>() : nullptr;
  if (!edge || !edge->personal_runtimes) co_return empty;
  const auto user = co_await api::signed_in_user(*edge);
  if (!user) co_return empty;
  const std::string device = co_await api::device_id(*edge);
  const auto connections = co_await api::stored_connections(*edge, *user, device);
  pr::model_run::ModelsByProvider models;
  // Keyed by provider, so two connections of one provider share a single entry.
  for (const auto& c : connections) models[c.provider] = edge->personal_runtimes->cached_models_or_empty(c.provider);
  const auto list = api::collect_backends(connections, device, edge::velmor::device_name(), models);
  auto value = pr::to_value_selectable_models(list);
  co_return value ? std::move(*value) : empty;
}

}  // namespace

int run_smoke_ui() {
  desktop::shell::init_logging();
  auto runtime = base::rt::Runtime::multi_thread();
  desktop::self_test::Options options;
  options.web_ui = &desktop::app_config::embedded_web_ui();
  options.routers = desktop::shell::server_routers;
  auto outcome = runtime.block_on(desktop::self_test::self_test(std::move(options)));
  // Two layers can fail: the outer one is what block_on reports for the task, the inner one is the
  // self-test's own result. Status 0 needs both to hold a value.
  if (outcome && *outcome) {
    (void)base::fs::write_all_fd(STDOUT_FILENO, **outcome + "\n");
    return 0;
  }
  const std::string failure = outcome ? outcome->error().chain() : outcome.error().message();
  write_stderr(std::string(desktop::self_test::text::kFailedPrefix) + failure);
  return 1;
}

// VELMOR_SHELL is read now and must equal "headless" exactly, so "Headless" leads to GTK. DISPLAY
// is read only when the returned factory is called, so a missing display comes back as the
// factory's error.
ui::BackendFactory select_backend() {
  const char* shell = std::getenv("VELMOR_SHELL");
  if (shell != nullptr && std::string_view(shell) == "headless") return ui::headless::make_application;
  return [](ui::AppSetup setup) -> std::expected<std::shared_ptr<ui::Application>, std::string> {
    if (!has_display()) {
      const bool wayland = platform::display_session().kind == platform::SessionKind::wayland;
      return std::unexpected(std::string(wayland ? text::kNoXWayland : text::kNoDisplay));
    }
#if VELMOR_GTK_BACKEND
    return ui::gtk::make_application(std::move(setup));
#else
    (void)setup;
    return std::unexpected(std::string(text::kNoGtkBackend));
#endif
  };
}

int run_desktop(std::vector<std::string> args, ui::BackendFactory factory) {
#if VELMOR_GTK_BACKEND
  // Depends on the build alone, so it also runs when the factory is the headless one.
  ui::gtk::prepare_environment();
#endif
  // Before any thread of ours exists (the executable has blocked the three signals since before the libraries'
  // constructors ran). Read by the signal thread: the shell once it exists.
  struct ShellCell {
    std::mutex mutex;
    // Weak, so that the cell kept by the signal handler does not prolong the shell's life.
    std::weak_ptr<desktop::shell::Shell> shell;
  };
  auto cell = std::make_shared<ShellCell>();
  desktop::shell::handle_exit_signals([cell] {
    std::shared_ptr<desktop::shell::Shell> shell;
    {
      // The lock covers only the copy; the exit call below is made without it.
      std::lock_guard lock(cell->mutex);
      shell = cell->shell.lock();
    }
    // Null both before the shell is created and while it has no application yet.
    auto app = shell ? shell->app() : nullptr;
    // Before the application exists there is nothing to wind down.
    if (!app) std::_Exit(0);
    app->exit(std::nullopt);
  });

  desktop::shell::init_logging();
  desktop::shell::log_display_session();

  auto context = build_context_on_big_stack();
  if (!context) return 101;

  // Declared before the services, the options and the shell, so it is destroyed after these
  // locals. They refer to it by pointer or reference and never own it.
  auto runtime = base::rt::Runtime::multi_thread();
  // The window parts of set-up (deep links, the emergency shortcut, the last-run version, the tray's actions).
  auto services = std::make_shared<desktop::state::WindowServices>();
  services->runtime = &runtime;
  services->set_paused = [](std::shared_ptr<desktop::state::EdgeState> state,
                            bool paused) -> base::rt::Task<std::expected<void, std::string>> {
    co_return co_await desktop::commands::set_paused(*state, paused);
  };
  // Updates: the tray's check and install, the background checks and the install on quit.
  services->check_for_update = [](std::shared_ptr<ui::Application> app, std::shared_ptr<desktop::state::EdgeState> state) {
    return desktop::commands::check_for_update(std::move(app), std::move(state),
                                               desktop::updates::UpdateCheckReason::Manual);
  };
  services->run_install = [](std::shared_ptr<ui::Application> app, std::shared_ptr<desktop::state::EdgeState> state) {
    return desktop::updates::run_install(std::move(app), std::move(state));
  };
  desktop::shell::ShellOptions options;
  desktop::shell::add_window_slots(options.slots, services);
  options.slots.background.push_back(
      [&runtime](desktop::shell::AppHandle app) { desktop::updates::spawn_background_check(runtime, std::move(app)); });
  options.slots.install_downloaded = [services](std::shared_ptr<desktop::state::EdgeState> state)
      -> base::rt::Task<std::expected<void, std::string>> {
    // services->app is set only after the factory returns. The lambda shares the services object
    // instead of copying the pointer, so it sees the later value.
    auto app = services->app.lock();
    if (!app) co_return std::unexpected(std::string("the application is gone"));
    co_return co_await desktop::updates::install_downloaded(std::move(app), std::move(state));
  };
  options.slots.local_server = [](desktop::shell::AppHandle app, base::rt::CancellationToken token) {
    desktop::server::LocalServerSetup setup;
    setup.web_ui = &desktop::app_config::embedded_web_ui();
    setup.routers = desktop::shell::server_routers;
    setup.frame_backends = frame_backends;
    setup.local_chat = desktop::chat::local_chat_hand_over;
    return desktop::shell::serve_and_open_main(std::move(app), std::move(token), std::move(setup));
  };
  // Set-up runs on the main thread; the dispatch loop and the poller start on the runtime.
  options.slots.background.push_back([&runtime](desktop::shell::AppHandle app) {
    (void)runtime.spawn([app]() -> base::rt::Task<void> {
      desktop::task_queue::spawn_dispatch_poller(app);
      co_return;
    });
  });
  options.slots.background.push_back([&runtime](desktop::shell::AppHandle app) {
    (void)runtime.spawn([app]() -> base::rt::Task<void> {
      desktop::model_runs::spawn_poller(app);
      co_return;
    });
  });
  auto updater = std::make_shared<desktop::updates::UpdaterSettings>();
  updater->pubkey = std::string(desktop::app_config::updater_pubkey());
  // Read before the context is moved into the application's set-up below.
  updater->current_version = context->package.version.to_string();
  auto shell = desktop::shell::Shell::create(std::move(options), runtime);
  {
    // Published before the application is built, so a signal in between finds a shell without an
    // application and still ends the process at once.
    std::lock_guard lock(cell->mutex);
    cell->shell = shell;
  }
  auto app = factory(shell->app_setup(std::move(*context), std::move(args)));
  if (!app) {
    write_stderr(ui::build_failed(app.error()));
    return 101;
  }
  // The weak pointer and the updater's settings go in first, because attach takes *app by move.
  services->app = *app;
  (*app)->manage(std::move(updater));
  shell->attach(std::move(*app));
  return shell->run();
}

}  // namespace app
