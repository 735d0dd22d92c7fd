// The supervisor: the one shared owner of a process's background services. It holds what the services need
// from the rest of the system (its context), the table of services with each one's run state and last event,
// the kill switch that suppresses every firing, the `stopping` mark set while (and after) all services are
// stopped, and the operation lock that keeps starts and stops from overlapping.
//
//   auto supervisor = supervisor::create(std::move(context));
//   co_await supervisor::start_enabled(supervisor, config.services);          // lifecycle.hpp
//   auto rows = supervisor::status(*supervisor);
//   co_await supervisor::stop_all(supervisor);
//
// Locks: the table's mutex is held only for short sections that never wait; the operation lock (an async
// mutex) is taken first when both are needed. The kill switch and the `stopping` mark are lock-free.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/rt/cancel.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/sync.hpp"
#include "base/rt/task.hpp"
#include "base/text/time.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/audit/audit.hpp"
#include "edge-core/error.hpp"
#include "edge-core/records/service.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/services/status.hpp"
#include "edge-core/services/telegram.hpp"
#include "edge-core/services/trigger.hpp"
#include "edge-core/velmor/client.hpp"

namespace edge::agent {
class AgentRunner;
}
namespace edge::tools::policy {
class Denylist;
}

namespace edge::services::supervisor {

class Supervisor;

// Where a service's results go, fixed by its trigger kind when it starts.
struct TelegramChat {
  telegram::TelegramClient client;
};
struct PlatformTask {
  velmor::PlatformClient client;
};
using ReplyTarget = std::variant<std::monostate, TelegramChat, PlatformTask>;

// The node's platform connection, for cloud-task services.
struct PlatformConnection {
  std::string base_url;
  std::string node_key;
  std::string device_name;
};

// What `start_service` builds from a spec: the trigger (shared by the trigger task) and the reply target.
struct BuiltTrigger {
  std::shared_ptr<const TriggerSource> source;
  ReplyTarget reply;
};

struct SupervisorContext;

// Builds a service's trigger from its spec and validated grants; starts nothing.
using TriggerBuilder = std::function<std::expected<BuiltTrigger, EdgeError>(
    const SupervisorContext& context, const records::ServiceSpec& spec, const records::GrantSet& grants)>;

// A task that takes over a platform task meant for a personal runtime. It handles, audits and reports every
// outcome itself.
class PersonalRuntimeIntake {
 public:
  virtual ~PersonalRuntimeIntake() = default;
  virtual base::rt::Task<void> run_delegated_intake(records::TaskStart task,
                                                    std::shared_ptr<Supervisor> supervisor,
                                                    activity::ActivitySource source,
                                                    base::rt::CancellationToken cancel) = 0;
};

// The collaborators of a supervisor, fixed for its whole life.
struct SupervisorContext {
  // Replaces the public Bot API endpoint for every Telegram service (the node's --telegram-base-url).
  std::optional<std::string> telegram_base_url;
  // None: cloud-task services cannot start.
  std::optional<PlatformConnection> platform;
  std::shared_ptr<agent::AgentRunner> runner;
  std::shared_ptr<const tools::policy::Denylist> denylist;
  std::shared_ptr<base::rt::Locked<audit::AuditLog>> audit;
  std::shared_ptr<activity::ActivityHub> activity;
  std::shared_ptr<secrets::SecretStore> secrets;
  // None (the node): a delegated task is refused as "turned off" on this device.
  std::shared_ptr<PersonalRuntimeIntake> runtimes;
  // Empty: the built-in trigger kinds (`start_service`). Tests put a builder of scripted triggers here.
  TriggerBuilder build_trigger;
  // Options of the platform clients made for cloud-task services (time limits, address overrides in tests).
  velmor::PlatformClientOptions platform_options;
  // How the log tells a user to store a provider's key that a run found missing, "{}" standing for the
  // secret's name; none where the host has a way of its own (the desktop's Settings).
  std::optional<std::string> missing_key_hint;
  // The wall time of the services' last events.
  std::shared_ptr<base::rt::Clock> clock = base::rt::system_clock();
};

// One row of the service table, per service id started at least once in this process.
struct ServiceEntry {
  records::ServiceSpec spec;  // as it was when the service last started
  ServiceState state;
  std::optional<std::string> last_event;
  std::optional<base::text::Timestamp> last_event_ts;
  // The handles of the current run; all four empty after a stop.
  std::optional<base::rt::CancellationToken> cancel;
  std::optional<EventSender> events;
  std::optional<base::rt::JoinHandle<void>> trigger_task;
  std::optional<base::rt::JoinHandle<void>> event_task;

  bool holds_run() const { return cancel || trigger_task || event_task; }
};

// Shared (never copied) by the host, the daemon request handler and every service task. Its state is reached
// through the operations of this module and of lifecycle.hpp.
class Supervisor {
 public:
  explicit Supervisor(SupervisorContext context) : context_(std::move(context)) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  const SupervisorContext& context() const { return context_; }

  // The service table. Hold `table_mutex` only for a lookup or an update; never across a wait.
  std::mutex table_mutex;
  std::unordered_map<base::text::Uuid, ServiceEntry> services;
  // Serialises single starts, single stops, stop-all and manual firings.
  base::rt::Mutex ops;
  std::atomic<bool> stopping{false};
  std::atomic<bool> kill_switch{false};

 private:
  SupervisorContext context_;
};

// A supervisor with an empty table, the kill switch released and no `stopping` mark.
std::shared_ptr<Supervisor> create(SupervisorContext context);

// One row per table entry, sorted by name (sort_by_name).
std::vector<ServiceStatusInfo> status(Supervisor& supervisor);

// Sets the kill switch and publishes "Kill switch engaged: all service runs suppressed", on every call.
void engage_kill_switch(Supervisor& supervisor);
// Clears it and publishes "Services resumed", on every call.
void release_kill_switch(Supervisor& supervisor);
bool is_kill_switch_engaged(const Supervisor& supervisor);

// Replaces the state of a service, drops its table sender and cancels its token (kept in the entry). Used when a
// trigger gives up. An unknown id changes nothing.
void set_service_state(Supervisor& supervisor, const base::text::Uuid& id, ServiceState state);
// Stores `text` as the service's last event, stamped with the current UTC time. An unknown id changes nothing.
void record_last_event(Supervisor& supervisor, const base::text::Uuid& id, std::string_view text);

// Stop-all sets the `stopping` mark and nothing but a reload (or a desktop restarting its own services after a
// failed update) clears it; while it is set every start fails with "run cancelled".
bool is_stopping(const Supervisor& supervisor);
void clear_stopping(Supervisor& supervisor);

// ---- shared by the service operations ------------------------------------------------------------------------

// The activity source of a service's events.
activity::ActivitySource service_source(const records::ServiceSpec& spec);
// Publishes on the context's hub (nothing when it has none).
void publish(const Supervisor& supervisor, activity::ActivitySource source, activity::ActivityKind::Type kind,
             std::string text);
// Appends to the context's audit log, waiting for its lock.
base::rt::Task<std::expected<void, EdgeError>> append_audit(const Supervisor& supervisor, audit::AuditEvent event);

}  // namespace edge::services::supervisor
