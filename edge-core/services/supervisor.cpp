/*
 * Holds the operations on a supervisor's shared state: the service table, the kill switch and the
 * stopping flag. Access to the table goes through table_mutex, while the two flags are read and
 * changed without it. Switching the kill switch also tells the activity hub, if the context has
 * one.
 */
#include "edge-core/services/supervisor.hpp"

#include <utility>

#include "edge-core/services/texts.hpp"

namespace edge::services::supervisor {

std::shared_ptr<Supervisor> create(SupervisorContext context) {
  return std::make_shared<Supervisor>(std::move(context));
}

std::vector<ServiceStatusInfo> status(Supervisor& supervisor) {
  std::vector<ServiceStatusInfo> rows;
  // Held until the function returns, so the rows are copies of one consistent moment. Rows with
  // equal names stay in the order in which the table yields them, as the sort is stable.
  std::lock_guard lock(supervisor.table_mutex);
  rows.reserve(supervisor.services.size());
  for (const auto& [id, entry] : supervisor.services) {
    rows.push_back({id, entry.spec.name, entry.state, entry.last_event, entry.last_event_ts});
  }
  sort_by_name(rows);
  return rows;
}

activity::ActivitySource service_source(const records::ServiceSpec& spec) {
  return activity::ServiceSource{spec.id, spec.name};
}

void publish(const Supervisor& supervisor, activity::ActivitySource source, activity::ActivityKind::Type kind,
             std::string text) {
  // The hub is optional; without one the message is dropped silently.
  if (const auto& hub = supervisor.context().activity) {
    hub->publish(std::move(source), activity::ActivityKind::of(kind), std::move(text));
  }
}

// Passes on only the error of the append and drops its success value. The context must hold an
// audit log, since it is dereferenced unchecked, and the supervisor must outlive the task, which
// keeps a reference to it.
base::rt::Task<std::expected<void, EdgeError>> append_audit(const Supervisor& supervisor, audit::AuditEvent event) {
  auto written = co_await audit::append(*supervisor.context().audit, std::move(event));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return std::expected<void, EdgeError>{};
}

namespace {

void announce(Supervisor& supervisor, std::string_view text) {
  publish(supervisor, activity::SystemSource{}, activity::ActivityKind::Type::info, std::string(text));
}

}  // namespace

void engage_kill_switch(Supervisor& supervisor) {
  // Set before the announcement, so whoever reacts to the message already finds the switch
  // engaged. The former value is ignored, so engaging twice announces twice.
  supervisor.kill_switch.exchange(true);
  announce(supervisor, texts::kill_switch_engaged);
}

void release_kill_switch(Supervisor& supervisor) {
  supervisor.kill_switch.exchange(false);
  announce(supervisor, texts::services_resumed);
}

bool is_kill_switch_engaged(const Supervisor& supervisor) { return supervisor.kill_switch.load(); }

void set_service_state(Supervisor& supervisor, const base::text::Uuid& id, ServiceState state) {
  // Declared outside the locked block so that the sender taken from the entry is destroyed only
  // after table_mutex is released.
  std::optional<EventSender> dropped;
  {
    std::lock_guard lock(supervisor.table_mutex);
    auto it = supervisor.services.find(id);
    // An unknown id is ignored, for instance when the service has left the table.
    if (it == supervisor.services.end()) return;
    ServiceEntry& entry = it->second;
    entry.state = std::move(state);
    // Whatever the new state is, the entry gives up its sender and its token, if it has one, is
    // cancelled.
    dropped = std::exchange(entry.events, std::nullopt);
    if (entry.cancel) entry.cancel->cancel();
  }
}

void record_last_event(Supervisor& supervisor, const base::text::Uuid& id, std::string_view text) {
  // Read before locking to keep the locked part short. Text and time are then set under one lock,
  // so a status row never pairs one event's text with another's time.
  const auto now = base::text::from_time_point(supervisor.context().clock->wall_now());
  std::lock_guard lock(supervisor.table_mutex);
  auto it = supervisor.services.find(id);
  if (it == supervisor.services.end()) return;
  it->second.last_event = std::string(text);
  it->second.last_event_ts = now;
}

bool is_stopping(const Supervisor& supervisor) { return supervisor.stopping.load(); }

void clear_stopping(Supervisor& supervisor) { supervisor.stopping.exchange(false); }

}  // namespace edge::services::supervisor
