#include "edge-node/service_host.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "base/rt/signals.hpp"
#include "edge-node/run.hpp"
#include "platform/service_manager_standin.hpp"
#include "platform/sockets.hpp"

namespace node::service_host {
namespace {

namespace sm = platform::service_manager;
namespace rt = base::rt;
using namespace std::chrono_literals;

namespace text {
constexpr std::string_view not_installed = "the runtime service is not installed (run 'velmor-desktop service install')";
constexpr std::string_view already_installed = "the runtime service is already installed";
constexpr std::string_view not_running = "the runtime service is not running";
constexpr std::string_view already_running = "the runtime service is already running";
constexpr std::string_view installed = "installed {} (automatic start, crash recovery enabled)\n";
constexpr std::string_view installed_standin =
    "installed {} (crash recovery enabled; nothing starts it at boot: run 'velmor-desktop service start' after each "
    "boot)\n";
constexpr std::string_view start_failed = "the runtime service stopped while it started{}";
constexpr std::string_view exit_code = " (exit code {})";
constexpr std::string_view ended_unreported = " ({})";
constexpr std::string_view last_line = "its last log line: {}";
constexpr std::string_view deleted = "{} removed\n";
constexpr std::string_view started = "started\n";
constexpr std::string_view start_requested = "start requested\n";
constexpr std::string_view stop_requested = "stop requested\n";
constexpr std::string_view no_executable = "cannot find the running executable: {}";
constexpr std::string_view paths_set = "service paths already initialized";
constexpr std::string_view paths_missing = "service paths not initialized";
constexpr std::string_view manager_process_failed = "the service manager could not be started";
}  // namespace text

// A failed call of the service manager, as the node reports it.
NodeError manager_error(const sm::ManagerError& error) {
  switch (error.code) {
    case sm::error::does_not_exist: return NodeError::of(std::string(text::not_installed));
    case sm::error::service_exists: return NodeError::of(std::string(text::already_installed));
    case sm::error::not_active: return NodeError::of(std::string(text::not_running));
    case sm::error::already_running: return NodeError::of(std::string(text::already_running));
    default: return NodeError::of(error.text);
  }
}

// How long `service start` waits for the node to say that it runs.
constexpr rt::Duration start_wait = 10s;

// A start that ended in a stopped service (or a manager's refusal that came from its end), with the last line
// that the node wrote: the reason, such as a damaged "node.json".
rt::Task<NodeError> start_failure(sm::ServiceManager& manager, NodeError failure) {
  if (auto line = co_await manager.last_output_line(std::string(service_name)))
    failure.causes.push_back(fmt::format(text::last_line, *line));
  co_return failure;
}

// The folders of this process's service, set once by run_dispatcher.
struct ServicePaths {
  std::mutex mutex;
  std::optional<edge::config::EdgePaths> paths;
};
ServicePaths& service_paths() {
  static ServicePaths slot;
  return slot;
}

std::filesystem::path running_executable(std::error_code& ec) {
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::vector<std::string> standin_command(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  auto self = running_executable(ec);
  return {self.string(), "service", "manager", "--dir", dir.string(), "--name", name};
}

rt::Task<void> until_cancelled(rt::CancellationToken token) { co_await token.cancelled(); }

// The process's stop signals count as the manager's Stop, so the node also ends in order when it gets SIGTERM.
// They are held for the whole run: a second one while the node stops must not end it (run_node logs it).
rt::Task<void> stop_on_signal(rt::CancellationToken stop) {
  for (;;) {
    (void)co_await rt::shutdown_signal();
    control_handler(sm::control::stop, stop);
  }
}

rt::Task<std::expected<void, NodeError>> service_main(sm::ServiceConnection& connection,
                                                      edge::config::EdgePaths paths) {
  rt::CancellationToken stop;
  auto controls =
      rt::spawn(connection.serve_controls([stop](std::uint32_t code) { return control_handler(code, stop); }));
  auto signals = rt::spawn(stop_on_signal(stop));
  constexpr std::uint32_t accepted = sm::accept::stop | sm::accept::shutdown;
  // Starting until the node runs its services, so that `service start` can tell a node that runs from one that
  // stops at once (a damaged "node.json", a folder that another node holds). A Stop meanwhile is kept.
  if (auto reported = connection.report({sm::State::start_pending, accepted, 0}); !reported) {
    controls.abort();
    signals.abort();
    co_return std::unexpected(manager_error(reported.error()));
  }
  std::expected<void, NodeError> outcome;
  if (auto folder = hold_node_folder(paths); !folder) {
    outcome = std::unexpected(std::move(folder.error()));
  } else {
    auto ran = co_await run_node(std::nullopt, paths, until_cancelled(stop),
                                 [&] { (void)connection.report({sm::State::running, accepted, 0}); });
    if (!ran) outcome = std::unexpected(NodeError::of(ran.error()));
  }
  (void)connection.report({sm::State::stopped, 0, outcome ? 0u : 1u});
  controls.abort();
  signals.abort();
  co_return outcome;
}

}  // namespace

sm::ServiceConfig service_config(const edge::config::EdgePaths& paths, const std::filesystem::path& executable) {
  sm::ServiceConfig config;
  config.name = service_name;
  config.display_name = display_name;
  config.description = description;
  config.executable = executable;
  config.arguments = {
      "service", "host", "--config-dir", paths.config_dir.string(), "--data-dir", paths.data_dir.string()};
  config.automatic_start = true;
  config.failure_actions = sm::FailureActions{{5s, 30s, 120s}, 86400s};
  config.failure_on_error_exit = true;
  return config;
}

std::expected<std::shared_ptr<sm::ServiceManager>, NodeError> open_manager() {
  auto manager = sm::open_manager(standin_command);
  if (!manager) return std::unexpected(manager_error(manager.error()));
  return std::move(*manager);
}

rt::Task<std::expected<std::string, NodeError>> install(const edge::config::EdgePaths& paths,
                                                        sm::ServiceManager& manager) {
  // Recorded first and kept whatever follows, as a reinstall is how a user repairs the daemon's owner.
  std::string owner = platform::sockets::current_user_sid();
  auto updated = edge::config::NodeConfig::update(
      paths, [&](edge::config::NodeConfig& config) { config.runtime_ipc_owner_sid = owner; });
  if (!updated) co_return std::unexpected(NodeError::of(updated.error()));
  std::error_code ec;
  auto executable = running_executable(ec);
  if (ec) co_return std::unexpected(NodeError::of(fmt::format(text::no_executable, ec.message())));
  auto created = co_await manager.create(service_config(paths, executable));
  if (!created) co_return std::unexpected(manager_error(created.error()));
  // The stand-in records automatic start but has nothing that acts on it at boot.
  if (manager.kind() == "standin") co_return fmt::format(text::installed_standin, display_name);
  co_return fmt::format(text::installed, display_name);
}

rt::Task<std::expected<std::string, NodeError>> uninstall(sm::ServiceManager& manager) {
  std::string name(service_name);
  auto status = co_await manager.query(name);
  if (!status) co_return std::unexpected(manager_error(status.error()));
  // Not waited for: the manager removes the service once it has stopped.
  if (status->state != sm::State::stopped) (void)co_await manager.send_control(name, sm::control::stop);
  auto removed = co_await manager.remove(name);
  if (!removed) co_return std::unexpected(manager_error(removed.error()));
  co_return fmt::format(text::deleted, display_name);
}

rt::Task<std::expected<std::string, NodeError>> start(sm::ServiceManager& manager) {
  std::string name(service_name);
  auto waited = co_await rt::race(manager.start(name), rt::sleep(start_wait));
  // Still starting: the request stands, and nothing says that it fails.
  if (waited.index() == 1) co_return std::string(text::start_requested);
  auto& started = std::get<0>(waited);
  if (!started) {
    const auto code = started.error().code;
    // Refusals of the request itself; every other failure comes from the service's own end.
    if (code == sm::error::does_not_exist || code == sm::error::already_running ||
        code == sm::error::marked_for_delete || code == sm::error::file_not_found ||
        code == sm::error::access_denied) {
      co_return std::unexpected(manager_error(started.error()));
    }
    NodeError failure{fmt::format(text::start_failed, ""), {started.error().text}};
    co_return std::unexpected(co_await start_failure(manager, std::move(failure)));
  }
  auto status = co_await manager.query(name);
  if (status && status->state == sm::State::stopped) {
    // A process that ended without reporting its stop has no exit code of its own: the manager's number for that
    // is said in words.
    const auto how = status->exit_code == sm::error::process_aborted
                         ? fmt::format(text::ended_unreported, sm::ManagerError::of(status->exit_code).text)
                         : fmt::format(text::exit_code, status->exit_code);
    auto failure = NodeError::of(fmt::format(text::start_failed, how));
    co_return std::unexpected(co_await start_failure(manager, std::move(failure)));
  }
  co_return std::string(text::started);
}

rt::Task<std::expected<std::string, NodeError>> stop(sm::ServiceManager& manager) {
  auto stopped = co_await manager.send_control(std::string(service_name), sm::control::stop);
  if (!stopped) co_return std::unexpected(manager_error(stopped.error()));
  co_return std::string(text::stop_requested);
}

rt::Task<std::expected<std::string, NodeError>> status(sm::ServiceManager& manager) {
  auto status = co_await manager.query(std::string(service_name));
  if (!status) co_return std::unexpected(manager_error(status.error()));
  co_return fmt::format("{}\n", sm::state_name(status->state));
}

std::uint32_t control_handler(std::uint32_t control, const rt::CancellationToken& stop) {
  switch (control) {
    case sm::control::stop:
    case sm::control::shutdown: stop.cancel(); return 0;
    case sm::control::interrogate: return 0;
    default: return sm::error::call_not_implemented;
  }
}

std::expected<void, NodeError> run_dispatcher(const edge::config::EdgePaths& paths) {
  {
    auto& slot = service_paths();
    std::lock_guard lock(slot.mutex);
    if (slot.paths) return std::unexpected(NodeError::of(std::string(text::paths_set)));
    slot.paths = paths;
  }
  auto connection = sm::connect_service(service_name);
  if (!connection) return std::unexpected(manager_error(connection.error()));

  std::optional<edge::config::EdgePaths> copy;
  {
    auto& slot = service_paths();
    std::lock_guard lock(slot.mutex);
    copy = slot.paths;
  }
  if (!copy) return std::unexpected(NodeError::of(std::string(text::paths_missing)));
  rt::hold_shutdown_signals();
  auto runtime = rt::Runtime::multi_thread();
  auto outcome = runtime.block_on(service_main(**connection, std::move(*copy)));
  if (!outcome) {
    // The run loop never ran to its end; the manager learns of it from the exit status.
    return std::unexpected(NodeError::of(outcome.error().message()));
  }
  return std::move(*outcome);
}

std::expected<void, NodeError> run_standin_manager(const std::filesystem::path& dir, const std::string& name) {
  if (sm::standin::manager_process_main(dir, name) != 0) {
    return std::unexpected(NodeError::of(std::string(text::manager_process_failed)));
  }
  return {};
}

}  // namespace node::service_host
