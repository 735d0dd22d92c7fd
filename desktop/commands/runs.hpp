// Desktop runs: an agent working on this PC with computer use. Every run, whether a command, a platform task,
// the local API or the local chat asked for it, starts through start_computer_run, which checks, registers the
// run under a new id, opens its computer-use session and hands it to a task of its own; the start never waits
// for the run. The run's end is recorded in the run result table and announced as the window event
// `task_result`.
//
//   auto run_id = co_await commands::start_computer_run(app, state, agent_id, turns, grants, consent);
//   co_await commands::cancel_run(*state, *run_id);
//   co_await commands::cancel_active_runs(*state);   // and computer use as a whole, until a resume
//
// Lock order: the configuration lock before the interactive-runs lock.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/records/agent.hpp"
#include "edge-core/records/service.hpp"
#include "edge-core/run_records/chat.hpp"
#include "edge-core/tools/tool.hpp"

namespace platform::ui {
class Application;
}

namespace desktop::commands {

// The application whose windows hear a run's events; none where the desktop runs without windows.
using AppHandle = std::shared_ptr<platform::ui::Application>;

inline constexpr std::string_view kComputerSessionEvent = "computer_session";
inline constexpr std::string_view kTaskResultEvent = "task_result";

namespace text {
inline constexpr std::string_view kShuttingDown = state::text::kShuttingDown;
inline constexpr std::string_view kAgentNotFound = "agent not found — link the cloud agent on this PC first";
inline constexpr std::string_view kConsentRequired = "explicit computer-use consent is required";
inline constexpr std::string_view kPaused = "computer use is paused — click Resume before starting another task";
}  // namespace text

// The consent record of an interactive run with applications.
inline constexpr std::string_view kConsentAction = "computer_session_consent";
inline constexpr std::string_view kConsentTarget = "interactive run";

// In this order, the first failure ending the start with its text and nothing registered: shutting down; the
// agent (by `id`, else by `platform_id` equal to the id's text); with application grants, consent (then the
// consent record, whose failure is the start's); the denylist; shutting down again and the pause, both under the
// configuration and interactive-runs locks, where the run is registered. `grants` are the run's grants exactly.
base::rt::Task<std::expected<base::text::Uuid, std::string>> start_computer_run(
    AppHandle app, std::shared_ptr<state::EdgeState> state, base::text::Uuid agent_id,
    std::vector<edge::run_records::ChatTurn> conversation, edge::records::GrantSet grants, bool computer_consent);

// Stores (active) or removes (inactive) the run's session record, then tells every window.
void emit_computer_session(const AppHandle& app, state::EdgeState& state, bool active, const base::text::Uuid& run_id,
                           std::string agent, std::vector<std::string> applications);

// The run's task: the agent runner's chat, the result recorded and announced, the run's entry removed, then its
// session (when the start opened one) closed.
base::rt::Task<void> emit_task_result(edge::records::AgentSpec agent,
                                      std::vector<edge::run_records::ChatTurn> conversation,
                                      edge::tools::ToolContext context, base::rt::CancellationToken token,
                                      base::text::Uuid run_id, bool session_opened, AppHandle app,
                                      std::shared_ptr<state::EdgeState> state);

// Cancels the run's token while the run is registered; any other id is ignored.
base::rt::Task<void> cancel_run(state::EdgeState& state, base::text::Uuid run_id);
// Stops computer use (the flag stays set until a resume clears it), then cancels every registered run.
base::rt::Task<void> cancel_active_runs(state::EdgeState& state);

}  // namespace desktop::commands
