/*
 * Stops runs and services ahead of an update install and brings them back when the install fails,
 * asking uses_runtime_service anew each time which host to address. The preparation leaves
 * computer use stopped, and the restore decides by the pause flag whether to release it. Nothing
 * is handed from one to the other: the restore reads the configuration again.
 */
#include "desktop/commands/service_control.hpp"

#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "desktop/commands/daemon.hpp"
#include "desktop/commands/pause.hpp"
#include "desktop/commands/runs.hpp"
#include "edge-core/services/lifecycle.hpp"
#include "edge-core/services/supervisor.hpp"

namespace desktop::commands {
namespace {

namespace supervisor = edge::services::supervisor;

void log_restore_failed(const std::string& error) {
  base::log::warn(kLogTarget, text::kDaemonRestoreFailed, {{"error", error}});
}

}  // namespace

base::rt::Task<std::expected<void, std::string>> prepare_update_install(state::EdgeState& state) {
  co_await cancel_active_runs(state);
  if (co_await uses_runtime_service(state)) {
    auto drained = co_await daemon_request(state, edge::ipc::request::Drain{});
    if (!drained) co_return std::unexpected(std::move(drained.error()));
    co_return std::expected<void, std::string>{};
  }
  auto stopped = co_await supervisor::stop_all(state.supervisor);
  if (!stopped) co_return std::unexpected(stopped.error().display());
  co_return std::expected<void, std::string>{};
}

base::rt::Task<void> restore_services_after_failed_update(state::EdgeState& state) {
  bool paused = false;
  std::vector<edge::records::ServiceSpec> services;
  {
    // Both values are copied under one lock, so they belong to the same configuration, and the
    // block ends before the awaits below.
    auto config = co_await state.config.lock();
    paused = config->current.runtime_paused;
    services = config->current.services;
  }
  if (co_await uses_runtime_service(state)) {
    edge::ipc::DaemonRequest request = edge::ipc::request::Reload{};
    if (paused) request = edge::ipc::request::Pause{};
    auto told = co_await daemon_request(state, std::move(request));
    // A failure must not return early: the computer-use step below has to run either way.
    if (!told) log_restore_failed(told.error());
  } else if (!paused) {
    // The preparation's stop-all left the supervisor refusing every start; this restart is what lifts it.
    supervisor::clear_stopping(*state.supervisor);
    co_await supervisor::start_enabled(state.supervisor, std::move(services));
  }
  // This applies to both hosts: even when the runtime service was asked to pause, the desktop's
  // own kill switch is engaged too.
  if (paused) {
    supervisor::engage_kill_switch(*state.supervisor);
    state.computer_tools->stop();
  } else {
    state.computer_tools->resume();
  }
}

}  // namespace desktop::commands
