// Bringing services to life and taking them down: building a service's trigger, starting one service (with its
// grant checks, its channel and its two tasks), starting every enabled one, stopping one or all of them within
// bounded waits, and the body of the trigger task that keeps a trigger running.
//
//   co_await supervisor::start_enabled(supervisor, config.services);   // node start-up, reload
//   auto started = co_await supervisor::start_service_checked(supervisor, spec);
//   auto stopped = co_await supervisor::stop_all(supervisor);          // shutdown, drain, reload
//
// Every start and stop is audited with the actor `system`: "service_start" and "service_stop" with the target
// the service's name and the detail {"id": ...}, plus "shutdown": true when all services are stopped.
// A stop-all leaves the supervisor's `stopping` mark set; until something clears it (a reload), every start
// fails with "run cancelled".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/cancel.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/error.hpp"
#include "edge-core/records/service.hpp"
#include "edge-core/services/supervisor.hpp"
#include "edge-core/services/trigger.hpp"

namespace edge::services::supervisor {

// A failing trigger is run again after 2 s and 4 s; its third failure in the life of the task marks the
// service errored.
inline constexpr std::uint32_t trigger_attempt_limit = 3;
// How long a stop gives each task to end on its own before it is aborted; one shared deadline for stop-all.
inline constexpr base::rt::Duration stop_wait = std::chrono::seconds(5);

// Builds the trigger of `spec` and where its results go, from the context and the spec's validated grants.
// Starts nothing and makes no request. Refuses a Telegram service without a stored token, a watched path that
// the grants do not open for reading or that is not a directory, and a cloud-task service on a supervisor
// without a platform connection.
std::expected<BuiltTrigger, EdgeError> start_service(const SupervisorContext& context,
                                                     const records::ServiceSpec& spec,
                                                     const records::GrantSet& grants);

// Why `spec` could not start on a supervisor with this context: the checks of `start_service_checked` and
// `start_service` (application grants, the grants' policy, the bot's stored token, the watched folder, the cron
// expression, the platform connection) without starting, auditing, building or requesting anything. What
// `services list` says of a service before any node runs it.
std::expected<void, EdgeError> check_startable(const SupervisorContext& context, const records::ServiceSpec& spec);

// The one way a service is started (whatever its `enabled` flag): refuses application grants, a stopping
// supervisor, a running service and grants that the policy denies; stops what an earlier run left behind;
// builds the trigger (the context's builder when it has one, else `start_service`); audits "service_start";
// then spawns the trigger task and the event task and records the service as running. Takes the operation
// lock itself. On failure no task runs and an existing row keeps its state (a leftover run stopped first
// stays stopped).
base::rt::Task<std::expected<void, EdgeError>> start_service_checked(std::shared_ptr<Supervisor> supervisor,
                                                                     records::ServiceSpec spec);

// Starts each enabled spec in list order, one after the other; a failed start publishes the service's `error`
// "Autostart failed: {}", logs the warning "service could not start" with the service's name, id and the error,
// and the next one is started.
base::rt::Task<void> start_enabled(std::shared_ptr<Supervisor> supervisor, std::vector<records::ServiceSpec> specs);

// Stops one service: the row becomes stopped (keeping its spec and last event), its channel is cut, its token
// cancelled, both tasks given 5 s and then aborted, and "service_stop" is audited. An id without a row
// succeeds at once without a record. The caller holds the operation lock when stops and starts must not
// interleave. The only failure is the audit log's, returned after the service has stopped.
base::rt::Task<std::expected<void, EdgeError>> stop_service(std::shared_ptr<Supervisor> supervisor,
                                                            base::text::Uuid id);

// Sets the `stopping` mark, takes the operation lock, stops every row within one shared 5-second deadline and
// audits "service_stop" with "shutdown": true for each. Keeps going after a failed record and returns the
// first failure once every service is stopped.
base::rt::Task<std::expected<void, EdgeError>> stop_all(std::shared_ptr<Supervisor> supervisor);

// Waits for `task` until `deadline` (on the runtime's clock), then aborts it and waits for its end. How the
// task ended is not looked at. Nothing to do without a handle.
base::rt::Task<void> await_service_task(std::optional<base::rt::JoinHandle<void>> task, base::rt::Instant deadline);

// The body of a service's trigger task: runs the trigger with a copy of the sender and a child of the token,
// ends when the token is cancelled or a run succeeds, publishes each failure as "Trigger error: {} (attempt
// {}/3)", waits 2 s then 4 s between runs, and after the third failure marks the service errored.
base::rt::Task<void> run_trigger(std::shared_ptr<Supervisor> supervisor, std::shared_ptr<const TriggerSource> source,
                                 EventSender events, base::rt::CancellationToken cancel, std::string name,
                                 base::text::Uuid id);

}  // namespace edge::services::supervisor
