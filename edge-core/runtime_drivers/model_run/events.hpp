// The cloud event channel of one personal model run. Every task of the run emits through a clone of the run's
// sink, which numbers and stamps each event under one lock, so the channel holds the run's events in the order
// of their sequence, from 0 and without gaps, whoever emits them. The run's publisher alone takes them out.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "base/rt/channel.hpp"
#include "base/rt/clock.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/runtime_drivers/model_run/run_events.hpp"

namespace edge::personal_runtimes::model_run {

inline constexpr std::string_view kCloudEventChannelClosed = "the cloud event channel closed";

// Cheap to copy: every clone shares the counter and the channel, which closes for the publisher once the last
// clone is gone.
class CloudEventSink {
 public:
  const base::text::Uuid& run_id() const;

 private:
  friend std::pair<CloudEventSink, base::rt::Receiver<PersonalModelRunEvent>> cloud_event_channel(
      const base::text::Uuid&, std::shared_ptr<base::rt::Clock>);
  friend std::expected<std::uint64_t, ProviderFailure> relay_cloud_events(const CloudEventSink&,
                                                                          PersonalModelRunEvent::Body);
  struct Shared;
  explicit CloudEventSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// A new channel for the run: its sink (next sequence 0) and the receiving end. `clock` stamps `emitted_at`.
std::pair<CloudEventSink, base::rt::Receiver<PersonalModelRunEvent>> cloud_event_channel(
    const base::text::Uuid& run_id, std::shared_ptr<base::rt::Clock> clock = base::rt::system_clock());

// Numbers, stamps and queues one event; never waits. Once the receiving end is gone the event is dropped, the
// counter stays as it was, and the failure is workspace_offline "the cloud event channel closed".
std::expected<std::uint64_t, ProviderFailure> relay_cloud_events(const CloudEventSink& sink,
                                                                 PersonalModelRunEvent::Body body);

// The terminal events: after delivering one of these the publisher stops.
bool is_terminal(const PersonalModelRunEvent& event);

}  // namespace edge::personal_runtimes::model_run
