/*
 * Stamps activity events, keeps a bounded history of them, passes them to subscribers and writes
 * them as JSON. A published event is copied into the history under the mutex and then sent through
 * the broadcast channel; recent() reads the same history under the same mutex. For JSON an event
 * is first flattened into a plain form, and the json_describe functions supply the names and tags
 * for its members.
 */
#include "edge-core/activity/activity.hpp"

#include <optional>

#include "base/json/fields.hpp"
#include "base/json/record.hpp"

namespace edge::activity {
namespace {

namespace json = base::json;

// The event as written: the kind's members stand in the event object itself.
struct EventForm {
  base::text::Uuid id;
  base::text::Timestamp ts;
  ActivitySource source;
  ActivityKind::Type kind = ActivityKind::Type::info;
  // Absent for every kind but policy_denied; the description below then leaves the member out
  // instead of writing a null.
  std::optional<std::string> rule;
  std::string text;
};

EventForm form_of(const ActivityEvent& e) {
  std::optional<std::string> rule;
  // A rule set on any other kind is dropped here, so it doesn't reach the JSON.
  if (e.kind.type == ActivityKind::Type::policy_denied) rule = e.kind.rule;
  return {e.id, e.ts, e.source, e.kind.type, std::move(rule), e.text};
}

}  // namespace
}  // namespace edge::activity

namespace edge::activity {
namespace {

const json::Record<EventForm>& json_describe(json::Tag<EventForm>) {
  static const json::Record<EventForm> r("ActivityEvent", {
      json::field<&EventForm::id>("id"),
      json::field<&EventForm::ts>("ts"),
      json::field<&EventForm::source>("source"),
      json::field<&EventForm::kind>("kind"),
      json::field<&EventForm::rule>("rule").omit_absent(),
      json::field<&EventForm::text>("text"),
  });
  return r;
}

}  // namespace

const json::UnitEnum<ActivityKind::Type>& json_describe(json::Tag<ActivityKind::Type>) {
  // Names are tied to enumerators by position alone, from run_started at 0 to info at 8. A new
  // enumerator needs its name at the same place in this list.
  static const json::UnitEnum<ActivityKind::Type> e(
      "ActivityKind", {"run_started", "tool_call", "file_created", "file_read", "message_sent", "run_finished",
                       "error", "policy_denied", "info"});
  return e;
}

const json::Record<TaskSource>& json_describe(json::Tag<TaskSource>) {
  static const json::Record<TaskSource> r = json::Record<TaskSource>("ActivitySource::Task", {
      json::field<&TaskSource::run_id>("run_id"),
      json::field<&TaskSource::agent>("agent"),
  }).variant();
  return r;
}

const json::Record<ServiceSource>& json_describe(json::Tag<ServiceSource>) {
  static const json::Record<ServiceSource> r = json::Record<ServiceSource>("ActivitySource::Service", {
      json::field<&ServiceSource::id>("id"),
      json::field<&ServiceSource::name>("name"),
  }).variant();
  return r;
}

const json::Tagged<ActivitySource>& json_describe(json::Tag<ActivitySource>) {
  // The tags follow the order of the variant's alternatives: TaskSource, ServiceSource,
  // SystemSource. Reordering one list without the other would mislabel the sources.
  static const json::Tagged<ActivitySource> t("ActivitySource", "type", {"task", "service", "system"});
  return t;
}

std::string ActivityEvent::to_json() const {
  // Every member has a JSON form (ids, times and texts), so writing cannot fail.
  return json::write(form_of(*this)).value();
}

json::Result<json::Value> ActivityEvent::to_value() const { return json::to_value(form_of(*this)); }

ActivityHub::ActivityHub(std::shared_ptr<base::rt::Clock> clock)
    : clock_(std::move(clock)), sender_(base::rt::broadcast<ActivityEvent>(channel_capacity)) {}

std::shared_ptr<ActivityHub> ActivityHub::create(std::shared_ptr<base::rt::Clock> clock) {
  // make_shared calls the constructor from outside the class, which is why that constructor is
  // public.
  return std::make_shared<ActivityHub>(std::move(clock));
}

void ActivityHub::publish(ActivitySource source, ActivityKind kind, std::string text) {
  // The id and time are taken before the lock, so events of concurrent publishers may stand in the
  // history in a different order than their times.
  ActivityEvent event{base::text::Uuid::new_v4(), base::text::from_time_point(clock_->wall_now()), std::move(source),
                      std::move(kind), std::move(text)};
  {
    std::lock_guard lock(mutex_);
    // Making room first keeps the history at 1000 at most: the 1001st event pushes out the first.
    if (recent_.size() >= recent_capacity) recent_.pop_front();
    // A copy, because the event itself is moved into the send below.
    recent_.push_back(event);
  }
  // Outside the lock: the send never waits, and with no subscriber the event is dropped.
  sender_.send(std::move(event));
}

std::vector<ActivityEvent> ActivityHub::recent(std::size_t n) const {
  std::lock_guard lock(mutex_);
  // The comparison keeps the unsigned subtraction from wrapping. With 1000 events kept, n = 2
  // skips 998, and n = 0 skips all and gives an empty result.
  std::size_t skip = n >= recent_.size() ? 0 : recent_.size() - n;
  return {recent_.begin() + static_cast<std::ptrdiff_t>(skip), recent_.end()};
}

}  // namespace edge::activity
