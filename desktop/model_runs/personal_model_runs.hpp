// Personal model runs on this PC: the poller that collects the runs the platform queues for the user's own
// runtime, and the four tasks that carry one run. The run task (acceptance, which awaits execution) checks the
// run, starts the runtime session and turns its result into the terminal event; the publisher posts the run's
// events in order; the control watcher applies the platform's controls; the forwarder streams the runtime's
// text while the turn runs. They meet through the run token, the end flag, the event sink, the delivery watch,
// the session slot, the cloud tools and the continuation table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/rt/broadcast.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/channel.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/sync.hpp"
#include "base/rt/watch.hpp"
#include "base/text/uuid.hpp"
#include "desktop/model_runs/personal_workspaces.hpp"
#include "edge-core/error.hpp"
#include "edge-core/personal_runtimes/events.hpp"
#include "edge-core/runtime_drivers/model_run/cloud_tools.hpp"
#include "edge-core/runtime_drivers/model_run/continuation.hpp"
#include "edge-core/runtime_drivers/model_run/events.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"
#include "edge-core/personal_runtimes/store.hpp"
#include "edge-core/run_records/queued_runs.hpp"
#include "edge-core/velmor/client.hpp"

namespace platform::ui {
class Application;
}
namespace desktop::state {
struct EdgeState;
}

namespace desktop::model_runs {

using AppHandle = std::shared_ptr<platform::ui::Application>;
using edge::personal_runtimes::ProviderFailure;

namespace texts {
inline constexpr std::string_view kPollerStarted = "personal model-run poller started";
inline constexpr std::string_view kReadSessionFailed = "personal model runs: read session failed: {}";
inline constexpr std::string_view kNodeCredentialUnavailable = "personal model runs: node credential unavailable: {}";
inline constexpr std::string_view kRegistrationFailed = "personal model-run registration failed: {}; backing off {}s";
inline constexpr std::string_view kPollFailed = "personal model-run poll failed: {}; backing off {}s";
inline constexpr std::string_view kRunEndedLocally = "personal model run ended locally: {}";
inline constexpr std::string_view kEventStreamClosed = "personal model event stream closed before a terminal event";
inline constexpr std::string_view kPublishFailed = "publish personal model event failed: {}";
inline constexpr std::string_view kShuttingDown = "Desktop is shutting down";
inline constexpr std::string_view kPublisherStopped = "personal model event publisher stopped: {}";
inline constexpr std::string_view kHistoryFingerprintFailed =
    "Personal Agent history fingerprint after turn failed; skipping resume";
inline constexpr std::string_view kContinuationNotPromoted = "Personal Agent continuation was not promoted";
inline constexpr std::string_view kCancelledByUser = "personal model run was cancelled by the user";
inline constexpr std::string_view kInterrupted = "personal model run was interrupted";
inline constexpr std::string_view kWatcherStopped = "personal model control watcher stopped";
inline constexpr std::string_view kPublisherStoppedBeforeAccepted =
    "personal model event publisher stopped before Accepted was acknowledged";
inline constexpr std::string_view kCancelledBeforePrompt =
    "personal model run was cancelled before the provider prompt started";
inline constexpr std::string_view kTurnCancelled = "the personal model turn was cancelled";
inline constexpr std::string_view kControlPollFailed = "personal model control poll failed: {}";
inline constexpr std::string_view kStaleControl = "ignored stale personal model control: {}";
}  // namespace texts

inline constexpr std::string_view kStartCursor = "0-0";
inline constexpr std::uint64_t kRunPollWaitSecs = 25;
inline constexpr std::chrono::seconds kSignedOutWait{10};
inline constexpr std::uint64_t kMaxBackoffSecs = 60;
inline constexpr std::chrono::milliseconds kPostRetryStep{250};
inline constexpr int kPostAttempts = 3;
inline constexpr std::chrono::seconds kHeartbeatInterval{15};
inline constexpr std::chrono::seconds kForwarderDrain{5};
inline constexpr std::uint64_t kControlWaitBeforeSession = 1;
inline constexpr std::uint64_t kControlWaitWithSession = 25;

// Shared by the publisher and the control watcher: whichever gives the run up first clears the flag and counts
// the end once.
struct EndFlag {
  std::atomic<bool> open{true};
  std::atomic<std::uint64_t> ended{0};

  // True for the caller that closed it.
  bool give_up() {
    if (!open.exchange(false)) return false;
    ended.fetch_add(1);
    return true;
  }
};

// The run's runtime session once execution has started it.
using SessionSlot = base::rt::Locked<std::shared_ptr<edge::personal_runtimes::RuntimeSession>>;
// The assistant's text of the turn, appended by the forwarder.
using TextBuffer = base::rt::Locked<std::string>;
// The sequence of the last event the platform accepted.
using DeliveryWatch = std::optional<std::uint64_t>;

struct ControlBundle {
  base::rt::CancellationToken user_cancel;
  base::rt::CancellationToken interrupt;
  base::rt::WatchReceiver<std::uint64_t> poll_counter;
};

// The user-cancel token is a child of `parent` (a nested turn's scope) when there is one, else new; the
// interrupt token is the run token; the counter starts at 0.
std::pair<ControlBundle, base::rt::WatchSender<std::uint64_t>> new_control_bundle(
    const base::rt::CancellationToken& run_token, const std::optional<base::rt::CancellationToken>& parent);

// The user's cancel first, then the interrupt; nothing while neither is set.
std::optional<ProviderFailure> cancellation_message(const ControlBundle& bundle);

// --- the poller ---

// One poll: POST "/edge/nodes/{node key}/personal-runs/poll" with the three capability parameters, the
// session cookie, the node secret and {"cursor", "wait_seconds"}.
base::rt::Task<std::expected<edge::run_records::PersonalModelRunBatch, edge::EdgeError>> poll_batch(
    const edge::velmor::PlatformClient& client, std::string session, std::string node_secret, std::string node_key,
    std::string cursor, std::uint64_t wait_seconds);

// Waits `duration` or until `shutdown` is cancelled, whichever comes first.
base::rt::Task<void> poll_select(base::rt::Duration duration, base::rt::CancellationToken shutdown);

// Starts the poller as a detached task on the calling runtime; returns at once. Called once, by set-up.
void spawn_poller(AppHandle app);
// The poller: registers this PC as the user's node, polls for runs and starts one run task per new run id.
// Ends when the shared state is gone or shut down.
base::rt::Task<void> poll_loop(AppHandle app);

// The runs whose task still lives.
using InFlightRuns = base::rt::Locked<std::set<base::text::Uuid>>;

struct RunTaskInputs {
  AppHandle app;
  edge::velmor::PlatformClient client;
  std::string session;
  std::string node_secret;
  std::string node_key;
  edge::run_records::PersonalModelRunDispatch dispatch;
  std::shared_ptr<InFlightRuns> in_flight;
  base::text::Uuid run_id;
};

// The run task: acceptance, a warning when it fails, then the run id leaves the in-flight set.
base::rt::Task<void> run_queued(RunTaskInputs inputs);

// --- the publisher ---

// POST "/edge/personal-runs/{run id}/events" with {"events": [event]}.
base::rt::Task<std::expected<void, edge::EdgeError>> post_event(const edge::velmor::PlatformClient& client,
                                                                std::string session, std::string node_secret,
                                                                base::text::Uuid run_id,
                                                                const edge::personal_runtimes::PersonalModelRunEvent& event);

struct PublisherInputs {
  std::string session;
  std::string node_secret;
  edge::velmor::PlatformClient client;
  base::rt::Receiver<edge::personal_runtimes::PersonalModelRunEvent> events;
  base::rt::WatchSender<DeliveryWatch> delivered;
  base::rt::CancellationToken interrupt;
  std::shared_ptr<EndFlag> end;
  std::shared_ptr<edge::personal_runtimes::model_run_continuation::ContinuationTable> continuations;
  base::text::Uuid run_id;
};

// Posts the run's events one at a time, each up to three times (250 ms, then 500 ms apart), until a terminal
// event is delivered. Giving up closes the end flag, clears the run's continuation scope and interrupts the run.
base::rt::Task<std::expected<void, ProviderFailure>> publish_events(PublisherInputs inputs);

// --- the control watcher ---

struct WatcherInputs {
  edge::velmor::PlatformClient client;
  std::string session;
  std::string node_secret;
  base::text::Uuid run_id;
  std::shared_ptr<edge::personal_runtimes::model_run::ModelRunCloudTools> cloud_tools;
  std::shared_ptr<SessionSlot> session_slot;
  base::rt::CancellationToken user_cancel;
  base::rt::CancellationToken interrupt;
  std::shared_ptr<EndFlag> end;
  base::rt::WatchSender<std::uint64_t> poll_counter;
  std::shared_ptr<edge::personal_runtimes::model_run_continuation::ContinuationTable> continuations;
};

// Long-polls the run's controls and applies each in order. Ends when the interrupt token fires, when a poll
// fails (which interrupts the run) or after a batch that held a cancel.
base::rt::Task<void> poll_controls(WatcherInputs inputs);

// --- the forwarder ---

// Turns the session's text and reasoning deltas into run events, keeps the assistant's text, and sends a
// heartbeat every 15 s. Ends with the turn, the session's stream or a heartbeat that cannot be sent.
base::rt::Task<void> forward_provider_events(
    base::rt::BroadcastReceiver<edge::personal_runtimes::NormalizedProviderEvent> events,
    edge::personal_runtimes::model_run::CloudEventSink sink, std::shared_ptr<TextBuffer> text);

// --- execution ---

struct ExecutionInputs {
  edge::personal_runtimes::ProviderConnection connection;
  ControlBundle controls;
  std::shared_ptr<state::EdgeState> state;
  std::shared_ptr<const edge::run_records::PersonalModelRunDispatch> dispatch;
  base::rt::CancellationToken interrupt;
  std::shared_ptr<SessionSlot> session_slot;
  std::shared_ptr<edge::personal_runtimes::model_run::ModelRunCloudTools> cloud_tools;
  edge::personal_runtimes::model_run_continuation::ContinuationLease* lease = nullptr;  // none for the builder surface
  std::string node_key;
  edge::personal_runtimes::model_run::CloudEventSink sink;
  base::rt::WatchReceiver<DeliveryWatch> delivered;
};

struct ExecutionResult {
  std::string final_text;
  std::string provider_session_id;
};

// The turn on the user's runtime: workspace and grants, one more control poll, the session, "accepted" and its
// delivery, then the prompt raced against the user's cancel and the interrupt.
base::rt::Task<std::expected<ExecutionResult, ProviderFailure>> execute_run(ExecutionInputs inputs);

// --- acceptance ---

// The whole life of one run, from the poller's hand-over until the platform has its terminal event.
base::rt::Task<std::expected<void, ProviderFailure>> accept_run(AppHandle app, edge::velmor::PlatformClient client,
                                                                std::string session, std::string node_secret,
                                                                std::string node_key,
                                                                edge::run_records::PersonalModelRunDispatch dispatch);

// --- the shared state's forms of the model workspace ---

// The conversation's workspace: the mapped folder copied out under the configuration lock, else the documents
// folder's.
base::rt::Task<std::expected<std::filesystem::path, ProviderFailure>> model_workspace(state::EdgeState& state,
                                                                                      std::string key);
// The run's grants over the workspace, against the state's denylist and the manager's runtime homes.
std::expected<edge::records::GrantSet, ProviderFailure> resolve_workspace_grants(
    const state::EdgeState& state, edge::personal_runtimes::PersonalProvider provider,
    const std::filesystem::path& workspace);

}  // namespace desktop::model_runs
