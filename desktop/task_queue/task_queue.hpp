// The platform's task queue on this PC: one long-lived task that waits for a session and the node credential,
// registers the node, long-polls for the next task, runs each computer-use task as a run of its agent and posts
// the outcome. One task at a time; it ends when the desktop shuts down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/clock.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/records/runs.hpp"
#include "edge-core/run_records/chat.hpp"
#include "edge-core/velmor/tasks.hpp"

namespace platform::ui {
class Application;
}
namespace desktop::state {
struct EdgeState;
}

namespace desktop::task_queue {

using AppHandle = std::shared_ptr<platform::ui::Application>;

inline constexpr std::string_view kLogTarget = "velmor_desktop_lib::dispatch";

namespace text {
inline constexpr std::string_view kStarted = "dispatch poller started";
inline constexpr std::string_view kNoSession = "dispatch: no session yet ({}); waiting";
inline constexpr std::string_view kNothingStored = "nothing stored";
inline constexpr std::string_view kNodeCredentialUnavailable = "dispatch: node credential unavailable: {}";
inline constexpr std::string_view kRegistered = "dispatch: registered node {} at {}";
inline constexpr std::string_view kRegisterFailed = "dispatch: register_node failed: {}";
inline constexpr std::string_view kPollError = "dispatch poll error: {}; backing off {}s";
inline constexpr std::string_view kPostFailed = "dispatch post result failed: {}";
inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kNotComputer = "This device only runs computer-use tasks right now.";
inline constexpr std::string_view kNoAgent = "No agent was attached to this task.";
inline constexpr std::string_view kInvalidAgent = "Task has an invalid agent id.";
}  // namespace text

inline constexpr std::string_view kComputerKind = "computer";
inline constexpr std::chrono::seconds kCredentialWait{10};
inline constexpr std::uint64_t kMaxBackoffSecs = 60;

// How a task is run: the desktop's run path in the application, a scripted one in tests. Its arguments are
// those of commands::run_cloud_agent_task without a run-id channel.
using RunPath = std::function<base::rt::Task<records::TaskRunResult>(
    AppHandle app, std::shared_ptr<state::EdgeState> state, base::text::Uuid agent_id,
    std::vector<edge::run_records::ChatTurn> conversation, std::string base_url, std::string session,
    std::optional<base::text::Uuid> task_id)>;

// Waits `duration` or until the desktop's shutdown signal fires, whichever comes first.
base::rt::Task<void> poll_select(base::rt::Duration duration, std::shared_ptr<state::EdgeState> state);

// Why the loop does not run a polled task itself; none when it runs. The agent id, once this is none, reads as
// a UUID.
std::optional<std::string_view> refusal(const edge::velmor::PolledTask& task);

// `text` with every occurrence of a non-empty `value` replaced by "[redacted]".
std::string redacted(std::string text, std::string_view value);

// The loop's body, on the desktop's run path. Ends when the shared state is gone or the desktop shuts down.
base::rt::Task<void> poll_loop(AppHandle app);
base::rt::Task<void> poll_loop(AppHandle app, RunPath run);

// Starts the loop as a detached task on the calling runtime and returns at once. Called once, by set-up.
void spawn_dispatch_poller(AppHandle app);

}  // namespace desktop::task_queue
