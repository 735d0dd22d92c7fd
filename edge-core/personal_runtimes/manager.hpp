// The personal runtime manager: the one object through which the rest of the system reaches the user's personal
// runtimes. It owns the connection store, one driver per provider, the live sessions, a short-lived cache of
// each runtime's model list, how a runtime starts the MCP bridge, and which MiniMax connection is in use.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/describe.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/sync.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"
#include "edge-core/personal_runtimes/store.hpp"
#include "edge-core/version.hpp"

namespace edge::bridges::mcp_bridge {
class KnowledgeSearcher;
}  // namespace edge::bridges::mcp_bridge

namespace edge::personal_runtimes {

// The disclosure of a runtime's card: what runs where and what the provider receives.
struct DataFlowNotice {
  std::string runs_on_this_device;
  std::string credentials_stay_local;
  std::string provider_receives;
  std::string execution_backend;
  std::string quota_managed;
  std::optional<std::string> scope_notice;  // kimi and minimax only; left out when absent
  friend bool operator==(const DataFlowNotice&, const DataFlowNotice&) = default;
};
const base::json::Record<DataFlowNotice>& json_describe(base::json::Tag<DataFlowNotice>);

// How a runtime starts the MCP bridge: this program's executable, and the platform's knowledge search, offered
// to a delegated task's runtime as a tool group when present.
struct BridgeLaunch {
  std::filesystem::path executable;
  std::shared_ptr<bridges::mcp_bridge::KnowledgeSearcher> knowledge;
};

// A live session, under the `session_key` of its spec.
struct ActiveSession {
  std::string user_id;
  std::string device_id;
  std::string agent_id;
  std::string session_key;
  base::text::Uuid connection_id;
  std::shared_ptr<RuntimeSession> session;
  std::shared_ptr<std::uint64_t> marker = std::make_shared<std::uint64_t>(0);

  // Two requests name the same session when all five identity fields are equal.
  bool same_identity(const ActiveSession& other) const;
};

// The MiniMax connection that the shared key source serves.
struct ActiveMinimaxConnection {
  mutable std::mutex mutex;
  std::optional<base::text::Uuid> id;
};

// Returns the MiniMax subscription key, or why it cannot.
using MinimaxKeySource = std::function<std::expected<std::string, ProviderFailure>()>;

namespace manager {

// A cached model list is fresh while at most this many whole seconds have passed since it was stored.
inline constexpr std::int64_t kModelCacheFreshSecs = 599;

// The six texts of a provider's card.
DataFlowNotice provider_disclosure(PersonalProvider provider);

// The key of the connection with this id: session_not_found "the MiniMax connection no longer exists",
// invalid_credentials "read Subscription Key failed: {}", authentication_required "MiniMax Subscription Key is
// not saved on this device".
std::expected<std::string, ProviderFailure> minimax_subscription_key(const PersonalRuntimeStore& store,
                                                                     const base::text::Uuid& connection_id);
// The shared source: the key of the active MiniMax connection (authentication_required "no MiniMax connection
// is active on this device" before one was loaded).
MinimaxKeySource active_minimax_key(std::shared_ptr<ActiveMinimaxConnection> active,
                                    std::shared_ptr<PersonalRuntimeStore> store);
// A source bound to one connection, for one session.
MinimaxKeySource session_minimax_key(std::shared_ptr<PersonalRuntimeStore> store, base::text::Uuid connection_id);

}  // namespace manager

class PersonalRuntimeManager {
 public:
  struct Options {
    std::filesystem::path runtime_root;
    std::string client_version = std::string(edge::program_version());
    std::string device_name;
    std::shared_ptr<PersonalRuntimeStore> store;
    std::vector<std::shared_ptr<PersonalRuntime>> runtimes;  // registered under their own provider
    // The cell the shared MiniMax key source reads; the MiniMax driver is built with that source first.
    std::shared_ptr<ActiveMinimaxConnection> active_minimax_connection = std::make_shared<ActiveMinimaxConnection>();
    // Monotonic time of the model cache and wall time of verifications; the system's clocks when null.
    std::shared_ptr<base::rt::Clock> clock;
  };

  explicit PersonalRuntimeManager(Options options);
  PersonalRuntimeManager(const PersonalRuntimeManager&) = delete;
  PersonalRuntimeManager& operator=(const PersonalRuntimeManager&) = delete;

  // Replaces (and releases) the previous launch settings.
  PersonalRuntimeManager& with_bridge_launch(std::optional<BridgeLaunch> launch);
  std::optional<BridgeLaunch> bridge_launch() const;

  const std::filesystem::path& runtime_root() const { return runtime_root_; }
  const std::string& client_version() const { return client_version_; }
  const std::string& device_name() const { return device_name_; }
  const std::shared_ptr<PersonalRuntimeStore>& store() const { return store_; }
  const std::shared_ptr<ActiveMinimaxConnection>& active_minimax_connection() const { return active_minimax_; }

  // The provider's driver; unsupported_capability "{display name} runtime is not supported by this provider
  // runtime" when none is registered.
  std::expected<std::shared_ptr<PersonalRuntime>, ProviderFailure> runtime_for(PersonalProvider provider) const;

  // The provider's connection of this user and device, created when there is none; a MiniMax connection
  // becomes the active one.
  std::expected<ProviderConnection, ProviderFailure> load_connection(PersonalProvider provider, std::string_view user_id,
                                                                     std::string_view device_id);
  // A connection that is gone meanwhile is no failure.
  std::expected<void, ProviderFailure> update_connection(const ProviderConnection& connection, ConnectionStatus status,
                                                         std::optional<ProviderErrorCode> last_error);
  std::expected<ProviderConnection, ProviderFailure> record_verification(const ProviderConnection& connection,
                                                                         const ConnectionVerification& verification);

  // The cached list while fresh, else the driver's (one refresh at a time for the whole manager). A driver
  // without a model list gives an empty list, cached like any other; other failures are not cached.
  base::rt::Task<std::expected<std::vector<RuntimeModel>, ProviderFailure>> list_models(PersonalProvider provider);
  std::optional<std::vector<RuntimeModel>> cached_models(PersonalProvider provider) const;
  std::vector<RuntimeModel> cached_models_or_empty(PersonalProvider provider) const;
  void forget_cached_models(PersonalProvider provider);

  // The four providers' installations, probed concurrently, in provider order; a missing driver or a failed
  // probe reads as not installed.
  base::rt::Task<std::array<RuntimeProbe, 4>> probe_runtimes();
  // One provider's probe, or the not-installed fallback.
  base::rt::Task<RuntimeProbe> probe_runtime(PersonalProvider provider);

  // The live session under `session_key`, if any.
  base::rt::Task<std::optional<ActiveSession>> active_session(std::string session_key);
  // Stores a started or resumed session under its key. A session it replaces is closed, so that no runtime
  // keeps running unsupervised.
  base::rt::Task<void> insert_active_session(ActiveSession session);
  // Takes the session out of the map and closes it; an unknown key closes nothing.
  base::rt::Task<void> remove_active_session(std::string session_key);
  // Closes every session, one after the other, then shuts every driver down.
  base::rt::Task<void> shutdown();

 private:
  struct CacheEntry {
    std::vector<RuntimeModel> models;
    base::rt::Instant fetched_at;
  };

  const std::filesystem::path runtime_root_;
  const std::string client_version_;
  const std::string device_name_;
  const std::shared_ptr<PersonalRuntimeStore> store_;
  std::map<PersonalProvider, std::shared_ptr<PersonalRuntime>> runtimes_;
  const std::shared_ptr<ActiveMinimaxConnection> active_minimax_;
  const std::shared_ptr<base::rt::Clock> clock_;

  mutable std::mutex bridge_mutex_;
  std::optional<BridgeLaunch> bridge_launch_;

  base::rt::Locked<std::map<std::string, ActiveSession>> sessions_;

  mutable std::mutex cache_mutex_;
  std::map<PersonalProvider, CacheEntry> model_cache_;
  base::rt::Mutex model_refresh_lock_;
};

}  // namespace edge::personal_runtimes
