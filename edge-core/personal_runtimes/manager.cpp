/*
 * Keeps the state that a user's personal runtimes share and routes requests to the right driver.
 * Connections and verifications go through the store, and loading a MiniMax connection also writes
 * its id into a shared cell, which the shared key source reads when asked for a key. Model lists
 * pass through a cache that one refresh at a time fills. Live sessions sit in a map behind an
 * async lock and are closed only after that lock is released. Shutdown empties the map first and
 * stops the drivers last.
 */
#include "edge-core/personal_runtimes/manager.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/text/time.hpp"

namespace edge::personal_runtimes {

namespace json = base::json;
namespace rt = base::rt;
using base::text::Uuid;

const json::Record<DataFlowNotice>& json_describe(json::Tag<DataFlowNotice>) {
  using D = DataFlowNotice;
  static const json::Record<D> r("DataFlowNotice", {
      json::field<&D::runs_on_this_device>("runs_on_this_device"),
      json::field<&D::credentials_stay_local>("credentials_stay_local"),
      json::field<&D::provider_receives>("provider_receives"),
      json::field<&D::execution_backend>("execution_backend"),
      json::field<&D::quota_managed>("quota_managed"),
      json::field<&D::scope_notice>("scope_notice").omit_absent(),
  });
  return r;
}

// Leaves out session and marker, so another session object with the same five ids still counts as
// the same one.
bool ActiveSession::same_identity(const ActiveSession& o) const {
  return user_id == o.user_id && device_id == o.device_id && agent_id == o.agent_id && session_key == o.session_key &&
         connection_id == o.connection_id;
}

namespace manager {

DataFlowNotice provider_disclosure(PersonalProvider provider) {
  DataFlowNotice n{
      "Runs on this device using your provider account.",
      "Your provider credentials stay on this device and are never sent to Velmor Cloud.",
      "The provider may receive the task prompt, selected context, and files you approve.",
      "This is an execution backend, so behavior and available tools may differ from Velmor Managed.",
      "Quota is managed by provider",
      std::nullopt,
  };
  if (provider == PersonalProvider::kimi) n.scope_notice = "Kimi Code membership is intended for development tasks.";
  if (provider == PersonalProvider::minimax) {
    n.scope_notice = "Use a Token Plan Subscription Key. Quota is shared across tools connected to the same subscription.";
  }
  return n;
}

std::expected<std::string, ProviderFailure> minimax_subscription_key(const PersonalRuntimeStore& store,
                                                                     const Uuid& connection_id) {
  auto connection = store.get(connection_id);
  if (!connection) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::session_not_found, "the MiniMax connection no longer exists"));
  }
  // Two layers: the outer result fails when the read itself fails, the inner optional is empty
  // when the read worked but found no key. They map to different codes, so an unreadable store
  // does not look like an unsaved key.
  auto key = read_subscription_key(store, *connection);
  if (!key) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::invalid_credentials,
                                           fmt::format("read Subscription Key failed: {}", key.error().display())));
  }
  if (!*key) {
    return std::unexpected(
        ProviderFailure(ProviderErrorCode::authentication_required, "MiniMax Subscription Key is not saved on this device"));
  }
  return std::move(**key);
}

// The returned function looks the id up again at each call, so a source built before any
// connection exists follows later loads. It shares ownership of the cell and the store and can
// outlive the manager.
MinimaxKeySource active_minimax_key(std::shared_ptr<ActiveMinimaxConnection> active,
                                    std::shared_ptr<PersonalRuntimeStore> store) {
  return [active = std::move(active), store = std::move(store)]() -> std::expected<std::string, ProviderFailure> {
    std::optional<Uuid> id;
    {
      // The lock covers only the copy of the id; a slow key read afterwards does not hold up
      // load_connection.
      std::lock_guard lock(active->mutex);
      id = active->id;
    }
    if (!id) {
      return std::unexpected(
          ProviderFailure(ProviderErrorCode::authentication_required, "no MiniMax connection is active on this device"));
    }
    return minimax_subscription_key(*store, *id);
  };
}

// The id is captured by value, so loading another MiniMax connection later does not change whose
// key this source returns.
MinimaxKeySource session_minimax_key(std::shared_ptr<PersonalRuntimeStore> store, Uuid connection_id) {
  return [store = std::move(store), connection_id] { return minimax_subscription_key(*store, connection_id); };
}

}  // namespace manager

PersonalRuntimeManager::PersonalRuntimeManager(Options o)
    : runtime_root_(std::move(o.runtime_root)),
      client_version_(std::move(o.client_version)),
      device_name_(std::move(o.device_name)),
      store_(std::move(o.store)),
      active_minimax_(std::move(o.active_minimax_connection)),
      clock_(o.clock ? std::move(o.clock) : rt::system_clock()) {
  // A later driver for the same provider replaces an earlier one. provider() has run before
  // insert_or_assign takes the pointer over.
  for (auto& runtime : o.runtimes) runtimes_.insert_or_assign(runtime->provider(), std::move(runtime));
}

PersonalRuntimeManager& PersonalRuntimeManager::with_bridge_launch(std::optional<BridgeLaunch> launch) {
  // Declared outside the locked block so that the old settings are destroyed after the mutex is
  // released, along with any last reference to the knowledge searcher.
  std::optional<BridgeLaunch> previous;
  {
    std::lock_guard lock(bridge_mutex_);
    previous = std::exchange(bridge_launch_, std::move(launch));
  }
  return *this;
}

std::optional<BridgeLaunch> PersonalRuntimeManager::bridge_launch() const {
  std::lock_guard lock(bridge_mutex_);
  return bridge_launch_;
}

std::expected<std::shared_ptr<PersonalRuntime>, ProviderFailure> PersonalRuntimeManager::runtime_for(
    PersonalProvider provider) const {
  if (auto it = runtimes_.find(provider); it != runtimes_.end()) return it->second;
  return std::unexpected(unsupported_by_runtime_error(fmt::format("{} runtime", display_name(provider))));
}

std::expected<ProviderConnection, ProviderFailure> PersonalRuntimeManager::load_connection(PersonalProvider provider,
                                                                                           std::string_view user_id,
                                                                                           std::string_view device_id) {
  auto connection = store_->find_or_create(provider, user_id, device_id);
  if (!connection) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::unknown_provider_error,
                                           fmt::format("load connection failed: {}", connection.error().display())));
  }
  // The most recently loaded MiniMax connection wins: after loads for device d1 and then d2, the
  // shared source serves the key of d2.
  if (provider == PersonalProvider::minimax) {
    std::lock_guard lock(active_minimax_->mutex);
    active_minimax_->id = connection->id;
  }
  return std::move(*connection);
}

namespace {
ProviderFailure update_failed(const EdgeError& error) {
  return ProviderFailure(ProviderErrorCode::unknown_provider_error, fmt::format("update connection failed: {}", error.display()));
}
}  // namespace

std::expected<void, ProviderFailure> PersonalRuntimeManager::update_connection(const ProviderConnection& connection,
                                                                               ConnectionStatus status,
                                                                               std::optional<ProviderErrorCode> last_error) {
  if (auto updated = store_->set_status(connection.id, status, last_error); !updated) {
    return std::unexpected(update_failed(updated.error()));
  }
  return {};
}

std::expected<ProviderConnection, ProviderFailure> PersonalRuntimeManager::record_verification(
    const ProviderConnection& connection, const ConnectionVerification& verification) {
  const auto now = base::text::from_time_point(clock_->wall_now());
  auto updated = store_->record_verification(connection.id, verification, now);
  if (!updated) return std::unexpected(update_failed(updated.error()));
  // The store worked but has no such connection any more; unlike in update_connection this is a
  // failure, as there is no updated record to return.
  if (!*updated) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::session_not_found, "connection disappeared while verifying"));
  }
  return std::move(**updated);
}

std::optional<std::vector<RuntimeModel>> PersonalRuntimeManager::cached_models(PersonalProvider provider) const {
  std::lock_guard lock(cache_mutex_);
  auto it = model_cache_.find(provider);
  if (it == model_cache_.end()) return std::nullopt;
  // The cast drops the fraction, so 599.999 s counts as 599 and is still fresh, while 600 s is
  // stale. A stale entry stays in the map until a refresh overwrites it or it is forgotten.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - it->second.fetched_at).count();
  if (age > manager::kModelCacheFreshSecs) return std::nullopt;
  return it->second.models;
}

std::vector<RuntimeModel> PersonalRuntimeManager::cached_models_or_empty(PersonalProvider provider) const {
  return cached_models(provider).value_or(std::vector<RuntimeModel>{});
}

void PersonalRuntimeManager::forget_cached_models(PersonalProvider provider) {
  std::lock_guard lock(cache_mutex_);
  model_cache_.erase(provider);
}

rt::Task<std::expected<std::vector<RuntimeModel>, ProviderFailure>> PersonalRuntimeManager::list_models(
    PersonalProvider provider) {
  // Taken before the cache is looked at and held to the end, across the driver call. A second
  // caller that waited here finds the list the first one stored and does not ask the driver again.
  auto refresh = co_await model_refresh_lock_.lock();
  if (auto cached = cached_models(provider)) co_return std::move(*cached);
  auto runtime = runtime_for(provider);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  auto models = co_await (*runtime)->list_models();
  if (!models && models.error().code != ProviderErrorCode::unsupported_capability) {
    co_return std::unexpected(std::move(models.error()));
  }
  std::vector<RuntimeModel> list = models ? std::move(*models) : std::vector<RuntimeModel>{};
  {
    // This thread mutex is held only around the insert, not across a co_await. The age counts from
    // the moment after the driver has answered.
    std::lock_guard lock(cache_mutex_);
    model_cache_.insert_or_assign(provider, CacheEntry{list, clock_->now()});
  }
  co_return list;
}

rt::Task<RuntimeProbe> PersonalRuntimeManager::probe_runtime(PersonalProvider provider) {
  RuntimeProbe fallback;
  fallback.provider = provider;
  auto runtime = runtime_for(provider);
  if (!runtime) co_return fallback;
  auto probed = co_await (*runtime)->probe();
  if (!probed) co_return fallback;
  co_return std::move(*probed);
}

rt::Task<std::array<RuntimeProbe, 4>> PersonalRuntimeManager::probe_runtimes() {
  constexpr std::array<PersonalProvider, 4> providers = {PersonalProvider::codex, PersonalProvider::grok,
                                                         PersonalProvider::kimi, PersonalProvider::minimax};
  std::vector<rt::JoinHandle<RuntimeProbe>> running;
  // All probes are started before the first is joined; joining by index keeps provider order
  // whichever finishes first.
  for (auto provider : providers) running.push_back(rt::spawn(probe_runtime(provider)));
  std::array<RuntimeProbe, 4> out;
  for (std::size_t i = 0; i < running.size(); ++i) {
    auto result = co_await running[i].join();
    if (result) {
      out[i] = std::move(*result);
    } else {
      out[i].provider = providers[i];
    }
  }
  co_return out;
}

rt::Task<std::optional<ActiveSession>> PersonalRuntimeManager::active_session(std::string session_key) {
  auto sessions = co_await sessions_.lock();
  auto it = sessions->find(session_key);
  if (it == sessions->end()) co_return std::nullopt;
  // A copy of the entry that shares the session object, so another caller may close that session
  // while this copy is in use.
  co_return it->second;
}

rt::Task<void> PersonalRuntimeManager::insert_active_session(ActiveSession session) {
  std::optional<ActiveSession> replaced;
  {
    auto sessions = co_await sessions_.lock();
    // Passed as an lvalue and copied, so session is still whole for the assignment below when the
    // key is taken.
    auto [it, inserted] = sessions->try_emplace(session.session_key, session);
    if (!inserted) {
      // Storing the same session object again only refreshes the entry; closing it would end the
      // session being kept. The old entry is moved out before the next line overwrites it.
      if (it->second.session != session.session) replaced = std::move(it->second);
      it->second = std::move(session);
    }
  }
  // Closed after the lock is released, so a slow close does not block lookups of other sessions.
  if (replaced) co_await replaced->session->close();
}

rt::Task<void> PersonalRuntimeManager::remove_active_session(std::string session_key) {
  std::optional<ActiveSession> removed;
  {
    auto sessions = co_await sessions_.lock();
    if (auto it = sessions->find(session_key); it != sessions->end()) {
      removed = std::move(it->second);
      sessions->erase(it);
    }
  }
  if (removed) co_await removed->session->close();
}

rt::Task<void> PersonalRuntimeManager::shutdown() {
  std::map<std::string, ActiveSession> taken;
  {
    auto sessions = co_await sessions_.lock();
    // Swapping empties the shared map in one step, so lookups find nothing while these sessions
    // are still being closed.
    taken.swap(*sessions);
  }
  for (auto& [key, entry] : taken) co_await entry.session->close();
  taken.clear();
  // A driver's failure is ignored so that the others are still shut down.
  for (auto& [provider, runtime] : runtimes_) (void)co_await runtime->shutdown();
}

}  // namespace edge::personal_runtimes
