// The live feed of what agents, services and the system are doing. Producers publish short events; consumers
// subscribe to the stream (a receiver that falls more than 256 events behind is told how many it missed) or ask
// for the last events, of which the hub keeps 1000. Nothing is kept on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/rt/broadcast.hpp"
#include "base/rt/clock.hpp"
#include "base/text/time.hpp"
#include "base/text/uuid.hpp"

namespace edge::activity {

// Who caused an event. Written as an object tagged by `type`: "task", "service" or "system".
struct TaskSource {
  base::text::Uuid run_id;
  std::string agent;
  friend bool operator==(const TaskSource&, const TaskSource&) = default;
};
struct ServiceSource {
  base::text::Uuid id;
  std::string name;
  friend bool operator==(const ServiceSource&, const ServiceSource&) = default;
};
struct SystemSource {
  friend bool operator==(const SystemSource&, const SystemSource&) = default;
};
using ActivitySource = std::variant<TaskSource, ServiceSource, SystemSource>;

// What happened. Written into the event itself as `kind`, and for a policy refusal `rule` right after it.
struct ActivityKind {
  enum class Type : std::uint8_t {
    run_started,
    tool_call,
    file_created,
    file_read,
    message_sent,
    run_finished,
    error,
    policy_denied,
    info,
  };
  Type type = Type::info;
  std::string rule;  // the rule that refused the action; policy_denied only

  static ActivityKind of(Type type) { return {type, {}}; }
  static ActivityKind policy_denied(std::string rule) { return {Type::policy_denied, std::move(rule)}; }
  friend bool operator==(const ActivityKind&, const ActivityKind&) = default;
};

struct ActivityEvent {
  base::text::Uuid id;
  base::text::Timestamp ts;
  ActivitySource source;
  ActivityKind kind;
  std::string text;

  // The event's JSON: `id`, `ts`, `source`, `kind`, (`rule`), `text`.
  std::string to_json() const;
  base::json::Result<base::json::Value> to_value() const;
  friend bool operator==(const ActivityEvent&, const ActivityEvent&) = default;
};

class ActivityHub {
 public:
  static constexpr std::size_t channel_capacity = 256;
  static constexpr std::size_t recent_capacity = 1000;

  // A new hub without subscribers; events are stamped with the wall time of `clock`.
  static std::shared_ptr<ActivityHub> create(std::shared_ptr<base::rt::Clock> clock = base::rt::system_clock());

  // Stamps the event with a new id and the current time, keeps it among the recent ones and sends it to every
  // subscriber. Never fails: with no subscriber the event is only kept.
  void publish(ActivitySource source, ActivityKind kind, std::string text);
  // Copies of the last `n` events (all of them when there are fewer), oldest first.
  std::vector<ActivityEvent> recent(std::size_t n) const;
  // Every event published from now on.
  base::rt::BroadcastReceiver<ActivityEvent> subscribe() const { return sender_.subscribe(); }

  explicit ActivityHub(std::shared_ptr<base::rt::Clock> clock);

 private:
  std::shared_ptr<base::rt::Clock> clock_;
  base::rt::BroadcastSender<ActivityEvent> sender_;
  mutable std::mutex mutex_;
  std::deque<ActivityEvent> recent_;
};

inline void publish(ActivityHub& hub, ActivitySource source, ActivityKind kind, std::string text) {
  hub.publish(std::move(source), std::move(kind), std::move(text));
}

const base::json::UnitEnum<ActivityKind::Type>& json_describe(base::json::Tag<ActivityKind::Type>);
const base::json::Record<TaskSource>& json_describe(base::json::Tag<TaskSource>);
const base::json::Record<ServiceSource>& json_describe(base::json::Tag<ServiceSource>);
const base::json::Tagged<ActivitySource>& json_describe(base::json::Tag<ActivitySource>);

}  // namespace edge::activity
