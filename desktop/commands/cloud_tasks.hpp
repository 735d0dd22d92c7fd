// Platform tasks for an agent, run on this PC: the platform's agent becomes (or updates) a local agent, the run
// gets the applications that the user granted to that agent here, starts as every desktop run does (runs.hpp),
// and its activity is posted to the platform task while it lasts. The dispatch loop hands each task over and
// posts the outcome as the task's result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/broadcast.hpp"
#include "base/rt/channel.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/commands/runs.hpp"
#include "desktop/records/runs.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/velmor/client.hpp"

namespace desktop::commands {

namespace text {
inline constexpr std::string_view kConfigNotLoaded = "Could not load the agent's config: {}";
inline constexpr std::string_view kAgentNotPrepared = "Could not prepare the agent on this device: {}";
inline constexpr std::string_view kNoApplication =
    "I can control apps on this PC, but this agent has no app allowed yet. Open the agent's Tools → Computer use, "
    "add the app it needs (e.g. Telegram), then ask again.";
inline constexpr std::string_view kRunNotStarted = "Could not start the run: {}";
inline constexpr std::string_view kShutDownFirst = "The desktop shut down before the task finished.";
}  // namespace text

// The run's end is looked up this often.
inline constexpr std::chrono::milliseconds kRunResultPoll{500};

// The outcome: the run's recorded result when it ran; otherwise `ok` false, the failure in `error` and the nil
// run id. Never fails as a call. `task_id` set: the run's activity is posted to that task while it lasts.
base::rt::Task<records::TaskRunResult> run_cloud_agent_task(
    AppHandle app, std::shared_ptr<state::EdgeState> state, base::text::Uuid agent_id,
    std::vector<edge::run_records::ChatTurn> conversation, std::string base_url, std::string session,
    std::optional<base::text::Uuid> task_id, std::optional<base::rt::OneshotSender<base::text::Uuid>> run_id_sender);

// Posts each event of the run `run_id` from `events` to the platform task, one at a time and in order, until the
// subscription closes; missed events are skipped and failed posts dropped.
base::rt::Task<void> post_task_activity(edge::velmor::PlatformClient client, std::string session,
                                        std::string task_id,
                                        base::rt::BroadcastReceiver<edge::activity::ActivityEvent> events,
                                        base::text::Uuid run_id);

// The platform's kind of an activity event.
std::string_view platform_activity_kind(edge::activity::ActivityKind::Type kind);

}  // namespace desktop::commands
