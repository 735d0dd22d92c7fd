// What passes between a service's trigger and its event task: the event a trigger reports, the interface every
// trigger kind implements, and the bounded channel between the two.
//
//   class Ticker final : public TriggerSource {
//     Task<std::expected<void, EdgeError>> run(EventSender events, CancellationToken cancel) const override {
//       for (;;) {
//         auto woke = co_await rt::race(rt::sleep(60s), cancel.cancelled());
//         if (woke.index() == 1) co_return {};                           // stopped: success
//         if (!co_await emit_event(events, {.text = "tick"})) co_return {}; // service gone: success
//       }
//     }
//   };
//
// A run returns success when its token is cancelled or its channel has closed, and an error only for a failure
// that the trigger task should count and retry (three attempts in the life of the task, 2 s and 4 s apart).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/rt/cancel.hpp"
#include "base/rt/channel.hpp"
#include "base/rt/task.hpp"
#include "edge-core/error.hpp"
#include "edge-core/records/task_start.hpp"

namespace edge::services::supervisor {

// What a trigger hands to its service.
struct TriggerEvent {
  // One line describing what happened: the service's last event and the target of the firing's audit records.
  std::string text;
  // Filled into the task template; "chat_id" names the Telegram chat of the reply, "platform_task_id" the
  // platform task that gets the result.
  std::unordered_map<std::string, std::string> variables;
  // A platform task meant for one of the user's personal runtimes; the event is then delegated, not run.
  std::unique_ptr<records::TaskStart> task;
};

// At most this many events wait in a service's channel; a trigger that emits faster waits for room.
inline constexpr std::size_t event_channel_capacity = 16;

using EventSender = base::rt::Sender<TriggerEvent>;
using EventReceiver = base::rt::Receiver<TriggerEvent>;
using EmitError = base::rt::SendError<TriggerEvent>;

// A new service channel with room for `event_channel_capacity` events.
std::pair<EventSender, EventReceiver> event_channel();

// A built trigger. Immutable once built and shared by the trigger task, which calls `run` again after a failed
// run with a fresh copy of the sender and a fresh child of the service's token.
class TriggerSource {
 public:
  virtual ~TriggerSource() = default;
  virtual base::rt::Task<std::expected<void, EdgeError>> run(EventSender events,
                                                             base::rt::CancellationToken cancel) const = 0;
};

// Queues `event`, waiting while 16 events wait in the channel. Fails at once, handing the event back, when the
// event task is gone (the service stopped), and so does a wait that the channel's closing ends. It never waits
// for the event to be handled; abandoning a waiting emit gives the event up.
base::rt::Task<std::expected<void, EmitError>> emit_event(const EventSender& events, TriggerEvent event);

// The pause of a polling trigger after a failed poll: waits `seconds` (on the runtime's clock) unless `cancel`
// fires first. Gives the next pause, twice this one and at most `max_seconds`, or nothing when cancelled.
base::rt::Task<std::optional<std::int64_t>> back_off(std::int64_t seconds, std::int64_t max_seconds,
                                                     base::rt::CancellationToken cancel);

}  // namespace edge::services::supervisor
