/*
 * Thin wrappers over the runtime's channel, sleep and race, which triggers use to hand events on
 * and to pause between failed polls.
 */
#include "edge-core/services/trigger.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/rt/clock.hpp"
#include "base/rt/select.hpp"

namespace edge::services::supervisor {

std::pair<EventSender, EventReceiver> event_channel() {
  return base::rt::channel<TriggerEvent>(event_channel_capacity);
}

base::rt::Task<std::expected<void, EmitError>> emit_event(const EventSender& events, TriggerEvent event) {
  co_return co_await events.send(std::move(event));
}

base::rt::Task<std::optional<std::int64_t>> back_off(std::int64_t seconds, std::int64_t max_seconds,
                                                     base::rt::CancellationToken cancel) {
  auto pause = base::rt::sleep(std::chrono::seconds(seconds));
  auto stopped = cancel.cancelled();
  auto waited = co_await base::rt::race(std::move(pause), std::move(stopped));
  // Index 1 is the race's second argument, the token, so a cancel ends the pause early.
  if (waited.index() == 1) co_return std::nullopt;
  // Doubled, then capped: 40 with a maximum of 60 gives 60.
  co_return std::min(seconds * 2, max_seconds);
}

}  // namespace edge::services::supervisor
