/*
 * Carries out pause and resume and answers whether the desktop is paused. `set_paused` works in a
 * fixed order: memory, the saved file, the runtime service, and only then the release of the
 * desktop's own kill switch. A failure on the way sets the paused state again and is collected, so
 * the later steps still run and the caller sees the failures together.
 */
#include "desktop/commands/pause.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop/commands/daemon.hpp"
#include "desktop/commands/runs.hpp"
#include "edge-core/services/supervisor.hpp"

namespace desktop::commands {
namespace {

namespace supervisor = edge::services::supervisor;

std::string joined(const std::vector<std::string>& failures) {
  return fmt::format("{}", fmt::join(failures, text::kFailureSeparator));
}

std::string filled(std::string_view pattern, std::string_view cause) {
  return fmt::format(fmt::runtime(pattern), cause);
}

// Services and computer use stopped again, and the pause taken in memory.
base::rt::Task<void> stop_everything(state::EdgeState& state) {
  supervisor::engage_kill_switch(*state.supervisor);
  co_await cancel_active_runs(state);
}

}  // namespace

base::rt::Task<std::expected<void, std::string>> set_paused(state::EdgeState& state, bool paused) {
  // Stops before waiting for the lock, so a pause takes effect even while another task holds the
  // configuration.
  if (paused) co_await stop_everything(state);

  auto config = co_await state.config.lock();
  // Again under the lock: a run that registered while this call waited for it is cancelled too.
  if (paused) co_await stop_everything(state);

  std::vector<std::string> failures;
  config->current.runtime_paused = paused;
  if (auto saved = co_await state::persist::save_config(state.paths, *config); !saved) {
    config->current.runtime_paused = true;
    co_await stop_everything(state);
    failures.push_back(filled(text::kPersistRequestedFailed, saved.error()));
  }

  if (!config->current.runtime_ipc_owner_sid.empty()) {
    const std::string key = config->current.settings.node_key;
    // A resume whose save failed is sent to the service as Pause, not Resume.
    const bool resume = !paused && failures.empty();
    edge::ipc::DaemonRequest request = edge::ipc::request::Pause{};
    if (resume) request = edge::ipc::request::Resume{};
    auto told = co_await daemon_request_with_timeout(key, request);
    if (!told) {
      failures.push_back(told.error());
      config->current.runtime_paused = true;
      co_await stop_everything(state);
      if (resume) {
        // The failed Resume may still have reached the service, for instance when only the reply
        // was lost, so a Pause follows.
        auto stopped = co_await daemon_request_with_timeout(key, edge::ipc::request::Pause{});
        if (!stopped) failures.push_back(filled(text::kConfirmStopFailed, stopped.error()));
      }
    }
  }

  if (failures.empty()) {
    if (!paused) {
      supervisor::release_kill_switch(*state.supervisor);
      state.computer_tools->resume();
    }
    co_return std::expected<void, std::string>{};
  }
  if (!paused) {
    // The file may already hold the unpaused state from the first save, so the paused one is
    // written over it.
    if (auto saved = co_await state::persist::save_config(state.paths, *config); !saved) {
      failures.push_back(filled(text::kPersistStoppedFailed, saved.error()));
    }
  }
  co_return std::unexpected(joined(failures));
}

base::rt::Task<bool> is_paused(state::EdgeState& state) {
  if (state.computer_tools->is_stopped()) co_return true;
  {
    auto config = co_await state.config.lock();
    if (config->current.runtime_paused) co_return true;
  }
  // Asked again, because computer use may have been stopped while this waited for the lock.
  co_return state.computer_tools->is_stopped();
}

base::rt::Task<bool> uses_runtime_service(state::EdgeState& state) {
  auto config = co_await state.config.lock();
  co_return !config->current.runtime_ipc_owner_sid.empty();
}

}  // namespace desktop::commands
