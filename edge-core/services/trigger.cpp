#include "edge-core/services/trigger.hpp"

#include <utility>

namespace edge::services::supervisor {

std::pair<EventSender, EventReceiver> event_channel() {
  return base::rt::channel<TriggerEvent>(event_channel_capacity);
}

base::rt::Task<std::expected<void, EmitError>> emit_event(const EventSender& events, TriggerEvent event) {
  co_return co_await events.send(std::move(event));
}

}  // namespace edge::services::supervisor
