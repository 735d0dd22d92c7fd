/*
 * Answers daemon requests by dispatching on the request variant to code that acts on the
 * supervisor, the config file or both. Each branch yields a result object or an error text, and
 * handle_request wraps that outcome into the reply body. Reload and start take service specs from
 * the file as it is now, while run_now looks in the supervisor's table. The coroutines hold the
 * supervisor through a shared pointer taken by value, which keeps it alive across their
 * suspensions.
 */
#include "edge-core/services/daemon_requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/record.hpp"
#include "base/rt/blocking.hpp"
#include "edge-core/services/lifecycle.hpp"
#include "edge-core/services/texts.hpp"

namespace edge::services::supervisor {

namespace json = base::json;
namespace rt = base::rt;

namespace {

using Outcome = std::expected<json::Value, std::string>;

json::Value object(std::string_view key, json::Value value) {
  return json::Value(json::Object{{std::string(key), std::move(value)}});
}

std::unexpected<std::string> failure(const EdgeError& error) { return std::unexpected(error.display()); }

// "node.json" is read and written on the blocking pool: a change waits for the file's lock, which the desktop
// may hold. (The jobs are named locals: GCC 12 destroys a closure handed to a coroutine as a temporary twice.)
rt::Task<std::expected<config::NodeConfig, EdgeError>> load_config(config::EdgePaths paths) {
  auto load = [paths] { return config::NodeConfig::load(paths); };
  auto done = co_await rt::spawn_blocking(std::move(load));
  // This error is the job itself failing to run; a failure of the load travels inside *done and is
  // returned below.
  if (!done) co_return std::unexpected(EdgeError::config(done.error().message()));
  co_return std::move(*done);
}

rt::Task<std::expected<config::NodeConfig, EdgeError>> save_paused(config::EdgePaths paths, bool paused) {
  auto save = [paths, paused] {
    // The lambda edits the config that update hands it and touches the pause flag alone, so no
    // earlier loaded copy is written back over newer settings.
    return config::NodeConfig::update(paths, [paused](config::NodeConfig& config) { config.runtime_paused = paused; });
  };
  auto done = co_await rt::spawn_blocking(std::move(save));
  if (!done) co_return std::unexpected(EdgeError::config(done.error().message()));
  co_return std::move(*done);
}

rt::Task<Outcome> reload(std::shared_ptr<Supervisor> supervisor, config::EdgePaths paths) {
  // Loading comes first, so an unreadable file leaves the running services alone. The stopping
  // state is cleared only after stop_all has succeeded, and the kill switch is set before
  // start_enabled, so services start under the pause state on disk.
  auto loaded = co_await load_config(paths);
  if (!loaded) co_return failure(loaded.error());
  if (auto stopped = co_await stop_all(supervisor); !stopped) co_return failure(stopped.error());
  clear_stopping(*supervisor);
  if (loaded->runtime_paused) {
    engage_kill_switch(*supervisor);
  } else {
    release_kill_switch(*supervisor);
  }
  co_await start_enabled(supervisor, std::move(loaded->services));
  co_return object("services", status_rows(*supervisor));
}

rt::Task<Outcome> set_paused(std::shared_ptr<Supervisor> supervisor, config::EdgePaths paths, bool paused) {
  // The switch moves first: a file that cannot be written must not keep the node running.
  if (paused) {
    engage_kill_switch(*supervisor);
  } else {
    release_kill_switch(*supervisor);
  }
  // A failed save is reported, but the switch stays where it was moved; a later reload sets it
  // from the file again.
  auto saved = co_await save_paused(paths, paused);
  if (!saved) co_return failure(saved.error());
  co_return object("paused", json::Value(paused));
}

rt::Task<Outcome> start_one(std::shared_ptr<Supervisor> supervisor, config::EdgePaths paths, base::text::Uuid id) {
  auto loaded = co_await load_config(paths);
  if (!loaded) co_return failure(loaded.error());
  auto& services = loaded->services;
  // The spec is searched for in the file, not among the supervisor's entries, so a service added
  // since the last reload can be found.
  auto it = std::find_if(services.begin(), services.end(), [&](const auto& spec) { return spec.id == id; });
  if (it == services.end()) co_return std::unexpected(std::string(texts::service_not_found));
  if (auto started = co_await start_service_checked(supervisor, std::move(*it)); !started) {
    co_return failure(started.error());
  }
  co_return object("started", json::Value(id.to_string()));
}

rt::Task<Outcome> stop_one(std::shared_ptr<Supervisor> supervisor, base::text::Uuid id) {
  std::expected<void, EdgeError> stopped;
  {
    // The operation lock is held across the awaited stop and released at the end of the block,
    // before the reply is built.
    auto ops = co_await supervisor->ops.lock();
    stopped = co_await stop_service(supervisor, id);
  }
  if (!stopped) co_return failure(stopped.error());
  co_return object("stopped", json::Value(id.to_string()));
}

rt::Task<Outcome> answer(std::shared_ptr<Supervisor> supervisor, config::EdgePaths paths,
                         ipc::DaemonRequest request) {
  namespace req = ipc::request;
  if (std::holds_alternative<req::Status>(request)) {
    co_return json::Value(json::Object{{"paused", json::Value(is_kill_switch_engaged(*supervisor))},
                                       {"services", status_rows(*supervisor)}});
  }
  if (std::holds_alternative<req::Reload>(request)) co_return co_await reload(supervisor, std::move(paths));
  if (std::holds_alternative<req::Drain>(request)) {
    // Unlike reload, drain neither clears the stopping state nor starts anything afterwards.
    if (auto stopped = co_await stop_all(supervisor); !stopped) co_return failure(stopped.error());
    co_return object("drained", json::Value(true));
  }
  if (std::holds_alternative<req::Pause>(request)) co_return co_await set_paused(supervisor, std::move(paths), true);
  if (std::holds_alternative<req::Resume>(request)) {
    co_return co_await set_paused(supervisor, std::move(paths), false);
  }
  if (const auto* stop = std::get_if<req::StopService>(&request)) co_return co_await stop_one(supervisor, stop->id);
  if (const auto* start = std::get_if<req::StartService>(&request)) {
    co_return co_await start_one(supervisor, std::move(paths), start->id);
  }
  // What remains must be a run request; std::get throws for a kind the tests above do not cover,
  // so a new request kind needs its own branch before this.
  const auto id = std::get<req::RunServiceNow>(request).id;
  if (auto queued = co_await run_now(supervisor, id); !queued) co_return failure(queued.error());
  co_return object("started_run", json::Value(id.to_string()));
}

}  // namespace

json::Value status_rows(Supervisor& supervisor) {
  json::Array rows;
  for (const auto& row : status(supervisor)) {
    auto value = json::to_value(row);
    // A row holds texts, a UUID and a time; none of them can fail to write.
    assert(value);
    rows.push_back(std::move(*value));
  }
  return json::Value(std::move(rows));
}

rt::Task<std::expected<void, EdgeError>> run_now(std::shared_ptr<Supervisor> supervisor, base::text::Uuid id) {
  std::optional<EventSender> events;
  {
    auto ops = co_await supervisor->ops.lock();
    // Taken after the operation lock. Nothing may be awaited while this guard lives, since a
    // suspended coroutine would keep the table locked.
    std::lock_guard lock(supervisor->table_mutex);
    auto it = supervisor->services.find(id);
    if (it == supervisor->services.end()) {
      co_return std::unexpected(EdgeError::config(std::string(texts::service_not_found)));
    }
    const ServiceEntry& entry = it->second;
    if (!std::holds_alternative<Running>(entry.state)) {
      co_return std::unexpected(EdgeError::config(fmt::format(fmt::runtime(texts::not_running), entry.spec.name)));
    }
    // A running entry may still have no sender, or one whose channel has closed; both are reported
    // as stopped.
    if (!entry.events || entry.events->is_closed()) {
      co_return std::unexpected(EdgeError::config(fmt::format(fmt::runtime(texts::stopped), entry.spec.name)));
    }
    // Copying the sender keeps it usable after the locks are gone, even if the entry is removed
    // meanwhile.
    events.emplace(*entry.events);
  }  // the table, then the operation lock, released before anything is sent
  TriggerEvent manual{std::string(texts::manual_run), {}, nullptr};
  // This may wait for room in the channel; under the operation lock that wait would also hold up
  // stop_one. The channel can still close after the check above, which shows up as a failed send.
  auto sent = co_await emit_event(*events, std::move(manual));
  if (!sent) co_return std::unexpected(EdgeError::config(std::string(texts::consumer_gone)));
  co_return std::expected<void, EdgeError>{};
}

rt::Task<json::Value> handle_request(std::shared_ptr<Supervisor> supervisor, config::EdgePaths paths,
                                     ipc::DaemonRequest request) {
  auto outcome = co_await answer(std::move(supervisor), std::move(paths), std::move(request));
  if (!outcome) co_return ipc::reply_error(outcome.error());
  co_return ipc::reply_ok(std::move(*outcome));
}

}  // namespace edge::services::supervisor
