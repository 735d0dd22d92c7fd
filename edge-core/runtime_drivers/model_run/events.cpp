/*
 * Makes both ends of a run's event channel and queues events on it. Copies of a sink point at one
 * shared state, and relay_cloud_events holds that state's lock while it reads the counter, takes
 * the time and sends, so the order in the queue is the order of the numbers. The counter moves on
 * only after the channel has taken the event.
 */
#include "edge-core/runtime_drivers/model_run/events.hpp"

#include <mutex>

#include "base/text/time.hpp"
#include "edge-core/runtime_drivers/model_run/send.hpp"

namespace edge::personal_runtimes::model_run {

struct CloudEventSink::Shared {
  Shared(base::rt::UnboundedSender<PersonalModelRunEvent> sender, base::text::Uuid run_id,
         std::shared_ptr<base::rt::Clock> clock)
      : sender(std::move(sender)), run_id(run_id), clock(std::move(clock)) {}

  std::mutex mutex;  // numbering, stamping and the send, never held across a wait
  std::uint64_t next = 0;
  base::rt::UnboundedSender<PersonalModelRunEvent> sender;
  base::text::Uuid run_id;
  std::shared_ptr<base::rt::Clock> clock;
};

// Takes no lock: the id is set when the shared state is built and nothing here writes it
// afterwards.
const base::text::Uuid& CloudEventSink::run_id() const { return shared_->run_id; }

std::pair<CloudEventSink, base::rt::Receiver<PersonalModelRunEvent>> cloud_event_channel(
    const base::text::Uuid& run_id, std::shared_ptr<base::rt::Clock> clock) {
  auto [sender, receiver] = base::rt::unbounded_channel<PersonalModelRunEvent>();
  // A null clock is replaced by the system clock, so relay_cloud_events can use the pointer
  // unchecked.
  auto shared = std::make_shared<CloudEventSink::Shared>(std::move(sender), run_id,
                                                         clock ? std::move(clock) : base::rt::system_clock());
  return {CloudEventSink(std::move(shared)), std::move(receiver)};
}

std::expected<std::uint64_t, ProviderFailure> relay_cloud_events(const CloudEventSink& sink,
                                                                 PersonalModelRunEvent::Body body) {
  auto& shared = *sink.shared_;
  std::lock_guard lock(shared.mutex);
  const auto sequence = shared.next;
  PersonalModelRunEvent event{kModelRunProtocolVersion, shared.run_id, sequence,
                              base::text::from_time_point(shared.clock->wall_now()), std::move(body)};
  if (!shared.sender.send(std::move(event))) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::workspace_offline, kCloudEventChannelClosed));
  }
  // Only a queued event uses up its number: after 0 and 1 went out, a refused send leaves the
  // counter at 2.
  ++shared.next;
  return sequence;
}

bool is_terminal(const PersonalModelRunEvent& event) {
  return std::holds_alternative<run_events::Completed>(event.body) ||
         std::holds_alternative<run_events::Failed>(event.body);
}

}  // namespace edge::personal_runtimes::model_run
