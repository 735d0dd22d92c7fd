/*
 * Answers whether the desktop is paused and passes pause requests on to `set_paused`. Reading the
 * state can change it: when the runtime service in use is paused or gives no usable status,
 * `killswitch_get` stops the desktop's own work before it answers. `denylist` only reads, and
 * yields no paths when the state has no denylist.
 */
#include "desktop/commands/kill_switch.hpp"

#include "desktop/commands/daemon.hpp"
#include "desktop/commands/pause.hpp"
#include "desktop/commands/runs.hpp"
#include "edge-core/services/supervisor.hpp"
#include "edge-core/tools/policy.hpp"

namespace desktop::commands {
namespace {

// What an unreachable or paused runtime service means here: nothing of the desktop's own may go on running.
base::rt::Task<void> stop_everything(state::EdgeState& state) {
  edge::services::supervisor::engage_kill_switch(*state.supervisor);
  co_await cancel_active_runs(state);
}

}  // namespace

std::vector<std::string> denylist(const state::EdgeState& state) {
  std::vector<std::string> paths;
  if (!state.denylist) return paths;
  for (const auto& entry : state.denylist->entries()) paths.push_back(edge::tools::policy::path_text(entry));
  return paths;
}

base::rt::Task<std::expected<bool, std::string>> killswitch_get(state::EdgeState& state) {
  if (!co_await uses_runtime_service(state)) co_return co_await is_paused(state);
  auto status = co_await daemon_request(state, edge::ipc::request::Status{});
  if (!status) {
    co_await stop_everything(state);
    co_return std::unexpected(std::move(status.error()));
  }
  // Anything but an explicit false counts as paused.
  const base::json::Value* paused = status->find("paused");
  // With `"paused": false` this is true; a missing field, null or the string "false" makes it
  // false, which stops the desktop.
  const bool running = paused != nullptr && paused->is_bool() && !paused->as_bool();
  if (!running) {
    co_await stop_everything(state);
    co_return true;
  }
  // A running service does not settle it, as the desktop may be paused on its own account.
  co_return co_await is_paused(state);
}

base::rt::Task<std::expected<void, std::string>> killswitch_set(state::EdgeState& state, bool paused) {
  co_return co_await set_paused(state, paused);
}

}  // namespace desktop::commands
