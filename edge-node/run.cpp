/*
 * Turns the configuration of a node folder into running services and ends them in order. run_node
 * loads the configuration and key, opens the stores and the audit log, hands them to the
 * supervisor, starts the enabled services and then the daemon socket, and sleeps until its
 * shutdown token is cancelled. That token is the one link between the trigger, the main wait and
 * the socket server. The other functions guard the folder against a second process, supply the
 * signal trigger and write the log lines.
 */
#include "edge-node/run.hpp"

#include <csignal>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/signals.hpp"
#include "base/rt/sync.hpp"
#include "base/text/quote.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/audit/audit.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/agent/runner.hpp"
#include "edge-core/services/lifecycle.hpp"
#include "edge-core/services/daemon_requests.hpp"
#include "edge-core/services/supervisor.hpp"
#include "edge-core/tools/registry.hpp"
#include "edge-core/tools/policy.hpp"
#include "edge-core/velmor/device.hpp"
#include "edge-node/ipc_server.hpp"

namespace node {
namespace {

namespace supervisor = edge::services::supervisor;

constexpr std::string_view log_target = "velmor_edge_node";

namespace text {
constexpr std::string_view starting = "velmor runtime starting: {} service(s) configured, config at {}";
constexpr std::string_view paused = "runtime is durably paused; services will not execute until resumed";
constexpr std::string_view activity = "[activity] {}";
constexpr std::string_view service_state = "service '{}': {}";
constexpr std::string_view ipc_disabled = "daemon IPC disabled: no owner SID; run 'velmor-desktop service install'";
constexpr std::string_view ipc_stopped = "daemon IPC stopped: {}";
constexpr std::string_view ctrl_c_failed = "failed to listen for Ctrl+C: {}";
constexpr std::string_view shutting_down = "shutting down";
// Handed to the supervisor with its {} still open; nothing here fills it in. The '%s' belongs to
// the shell's printf.
constexpr std::string_view missing_key_hint = "printf '%s' KEY | velmor-desktop secret set {}";
constexpr std::string_view late_signal = "{} received while shutting down; the services' stop goes on (at most 5 s)";
constexpr std::string_view folder_in_use = "another process (pid {}) already runs the services of the node folder {}";
constexpr std::string_view folder_in_use_unknown = "another process already runs the services of the node folder {}";
constexpr std::string_view folder_lock_failed = "cannot lock the node folder {}: {}";
}  // namespace text

// The fields that name the service of an activity event; none for other sources.
std::vector<base::log::Field> source_fields(const edge::activity::ActivitySource& source) {
  // get_if gives null for every other kind of source, and the log line then carries no service
  // fields.
  if (const auto* service = std::get_if<edge::activity::ServiceSource>(&source)) {
    return {{"service", service->name}, {"id", service->id.to_string()}};
  }
  return {};
}

// A service's state as its status line shows it.
std::string state_text(const supervisor::ServiceState& state) {
  if (std::holds_alternative<supervisor::Stopped>(state)) return "Stopped";
  if (std::holds_alternative<supervisor::Running>(state)) return "Running";
  // Whatever is neither Stopped nor Running is taken as Errored; std::get would throw for a
  // further state added to the variant. The doubled braces print as single ones.
  return fmt::format("Errored {{ message: {} }}", base::text::debug_quoted(std::get<supervisor::Errored>(state).message));
}

// The helpers that log with fields stay outside the coroutines: GCC 12 cannot keep an initializer list in a
// coroutine frame.

// The error's text never names the file (nor quotes a value of it); the log line does.
void log_unreadable_config(const edge::config::EdgePaths& paths, const edge::EdgeError& error) {
  base::log::error(log_target, error.display(), {{"path", paths.node_config().string()}});
}

void log_state(const supervisor::ServiceStatusInfo& row) {
  base::log::info(log_target, fmt::format(text::service_state, row.name, state_text(row.state)),
                  {{"id", row.id.to_string()}});
}

// One line per activity event until the hub closes or this reader falls so far behind that events were lost.
base::rt::Task<void> print_activity(base::rt::BroadcastReceiver<edge::activity::ActivityEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    // The event's text is an argument and not the format, so braces in it are printed as they are.
    base::log::write(base::log::Level::info, log_target, fmt::format(text::activity, event->text),
                     source_fields(event->source));
  }
}

// Cancels the token once the trigger has returned. The token is a copy that shares its state with
// run_node's own, so the cancel wakes the wait there and reaches the daemon's child token.
base::rt::Task<void> shutdown_watcher(base::rt::Task<void> trigger, base::rt::CancellationToken shutdown) {
  co_await std::move(trigger);
  shutdown.cancel();
}

// Takes its arguments by value, so the coroutine frame owns them for as long as the server runs. A
// server that fails is logged and ends this task alone; the services run on without a daemon
// socket.
base::rt::Task<void> run_ipc_server_task(std::string node_key, std::string owner_sid,
                                         ipc_server::RequestHandler handler, base::rt::CancellationToken shutdown) {
  auto served = co_await ipc_server::serve(std::move(node_key), std::move(owner_sid), std::move(handler),
                                           std::move(shutdown));
  if (!served) base::log::error(log_target, fmt::format(text::ipc_stopped, served.error()));
}

// Signals after the first one while the services stop: the stop is bounded, so it goes on; one line says so.
base::rt::Task<void> note_late_signals() {
  const int signal = co_await base::rt::shutdown_signal();
  base::log::warn(log_target, fmt::format(text::late_signal, signal == SIGINT ? "SIGINT" : "SIGTERM"));
  // Keeps taking further signals without a word. The loop has no end of its own, so whoever spawns
  // this task has to abort it.
  for (;;) (void)co_await base::rt::shutdown_signal();
}

}  // namespace

std::expected<platform::FolderLock, NodeError> hold_node_folder(const edge::config::EdgePaths& paths) {
  auto held = platform::FolderLock::try_acquire(paths.config_dir);
  // On success the lock moves to the caller, and the claim lasts as long as the caller keeps it.
  if (held) return std::move(*held);
  const std::string folder = paths.config_dir.string();
  // A holder in the error means that another process has the folder; no holder means that the
  // locking itself failed, and the system's message is reported. A holder of 4312 gives the line
  // with "(pid 4312)", while 0 stands for a process whose pid is not known and gives the line
  // without one.
  if (held.error().holder) {
    if (*held.error().holder > 0)
      return std::unexpected(NodeError::of(fmt::format(text::folder_in_use, *held.error().holder, folder)));
    return std::unexpected(NodeError::of(fmt::format(text::folder_in_use_unknown, folder)));
  }
  return std::unexpected(NodeError::of(fmt::format(text::folder_lock_failed, folder, held.error().code.message())));
}

base::rt::Task<void> wait_ctrl_c() {
  std::string failure;
  try {
    co_await base::rt::shutdown_signal();
    co_return;
  } catch (const boost::system::system_error& e) {
    // This code means that the wait itself was cancelled, not that signals cannot be watched. It
    // is passed on, so that an aborted task is neither logged as a failure nor taken for a
    // shutdown request.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // After this line the coroutine returns normally, which is what lets shutdown_watcher go on to
  // cancel the token.
  base::log::error(log_target, fmt::format(text::ctrl_c_failed, failure));
}

base::rt::Task<std::expected<void, edge::EdgeError>> run_node(std::optional<std::string> telegram_base_url,
                                                              const edge::config::EdgePaths& paths,
                                                              base::rt::Task<void> shutdown_trigger,
                                                              std::function<void()> on_started) {
  auto config = edge::config::NodeConfig::load(paths);
  if (!config) {
    log_unreadable_config(paths, config.error());
    co_return std::unexpected(std::move(config.error()));
  }
  // The same key later identifies the node to the platform and secures the daemon socket, so it
  // has to exist before either is set up.
  auto node_key = config->ensure_node_key(paths);
  if (!node_key) co_return std::unexpected(std::move(node_key.error()));
  base::log::info(log_target, fmt::format(text::starting, config->services.size(), paths.config_dir.string()));

  // One store, shared by the runner and the supervisor.
  std::shared_ptr<edge::secrets::SecretStore> secrets =
      std::make_shared<edge::secrets::FileSecretStore>(paths.secrets_file());
  auto activity = edge::activity::ActivityHub::create();
  auto tools = std::make_shared<const edge::tools::ToolRegistry>(edge::tools::ToolRegistry::create(paths.data_dir));
  auto runner = std::make_shared<edge::agent::LocalAgentRunner>(config->settings.velmor_base_url, secrets, tools);
  auto denylist = std::make_shared<const edge::tools::policy::Denylist>(
      edge::tools::policy::Denylist::create(paths.config_dir, paths.data_dir));
  auto opened = edge::audit::open(paths.audit_log(), paths.audit_head());
  // The last of the early exits: up to here no service and no background task has been started, so
  // returning leaves nothing to stop.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The log moves into a lock because the supervisor's context shares it between services.
  // `opened` is not to be used after this.
  auto audit = std::make_shared<base::rt::Locked<edge::audit::AuditLog>>(std::move(*opened));

  supervisor::SupervisorContext context;
  context.telegram_base_url = std::move(telegram_base_url);
  context.platform = supervisor::PlatformConnection{config->settings.velmor_base_url, *node_key,
                                                    edge::velmor::device_name()};
  context.runner = runner;
  context.denylist = denylist;
  context.audit = audit;
  context.activity = activity;
  context.secrets = secrets;
  context.missing_key_hint = std::string(text::missing_key_hint);
  // The context is moved away here, so a new field has to be filled in above this line.
  auto services = supervisor::create(std::move(context));

  // Engaged before any service exists, so that no firing gets through while the node starts.
  if (config->runtime_paused) {
    supervisor::engage_kill_switch(*services);
    base::log::warn(log_target, text::paused);
  }
  // Subscribed before the services start, so that the events of their start are printed too.
  base::rt::spawn(print_activity(activity->subscribe()));

  // Awaited to the end, so the status lines below show how each start came out, errors included.
  co_await supervisor::start_enabled(services, config->services);

  for (const auto& row : supervisor::status(*services)) log_state(row);

  base::rt::CancellationToken shutdown;
  // Spawned only after the start. A trigger that completes at once therefore still lets the
  // services come up, and the wait below then ends straight away in the orderly stop.
  base::rt::spawn(shutdown_watcher(std::move(shutdown_trigger), shutdown));

  std::optional<base::rt::JoinHandle<void>> daemon;
  // Without a recorded owner there is nobody to check a peer against, so no socket is opened and
  // the node runs without remote control.
  if (!config->runtime_ipc_owner_sid.empty()) {
    // Captures copies: the shared pointer keeps the supervisor alive and the paths stay valid for
    // as long as the daemon task holds the handler.
    ipc_server::RequestHandler handler = [services, paths](edge::ipc::DaemonRequest request) {
      return supervisor::handle_request(services, paths, std::move(request));
    };
    daemon = base::rt::spawn(
        run_ipc_server_task(*node_key, config->runtime_ipc_owner_sid, std::move(handler), shutdown.child()));
  } else {
    base::log::warn(log_target, text::ipc_disabled);
  }
  // May be empty, and calling an empty std::function would throw. The service host reports the
  // running state from here.
  if (on_started) on_started();

  co_await shutdown.cancelled();
  base::log::info(log_target, text::shutting_down);
  // Spawned before the stop begins, as the trigger has been used up and a second signal needs
  // someone to take it.
  auto late_signals = base::rt::spawn(note_late_signals());
  auto stopped = co_await supervisor::stop_all(services);
  // Comes before the check of the result, so the task, which does not end by itself, is ended when
  // the stop fails as well.
  late_signals.abort();
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  // The daemon's child token was cancelled along with `shutdown`; the abort ends a task that has
  // not finished by now.
  if (daemon) daemon->abort();
  co_return std::expected<void, edge::EdgeError>{};
}

}  // namespace node
