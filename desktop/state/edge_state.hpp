// The desktop's one shared state, built once by set-up and reached by every desktop subsystem: the edge core's
// long-lived services, the desktop's run, session, update and tray records, and the two signals of the exit path.
//
// Locks: the configuration, the audit log and the interactive-runs table sit behind asynchronous mutexes (the
// shortcut gate, which holds nothing, is always taken before the configuration lock); the small records behind
// standard mutexes held only to copy a value in or out; every other part is a shared service that locks itself.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/rt/cancel.hpp"
#include "base/rt/sync.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/records/updates.hpp"
#include "desktop/state/persist.hpp"
#include "desktop/state/shared_records.hpp"
#include "desktop/state/update_status.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/agent/runner.hpp"
#include "edge-core/audit/audit.hpp"
#include "edge-core/config/config.hpp"
#include "edge-core/error.hpp"
#include "edge-core/personal_runtimes/manager.hpp"
#include "edge-core/runtime_drivers/model_run/continuation.hpp"
#include "edge-core/runtime_drivers/sessions/intake.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/services/supervisor.hpp"
#include "edge-core/tools/computer_control.hpp"
#include "edge-core/tools/policy.hpp"
#include "edge-core/velmor/client.hpp"
#include "edge-core/velmor/identity.hpp"
#include "platform/file_lock.hpp"
#include "platform/ui/tray.hpp"

namespace platform::credentials {
class Backend;
}

namespace desktop::state {

inline constexpr std::string_view kLogTarget = "velmor_desktop_lib::state";

namespace text {
inline constexpr std::string_view kShuttingDown = "desktop is shutting down";
inline constexpr std::string_view kRunsDidNotDrain = "interactive runs did not drain before shutdown deadline";
inline constexpr std::string_view kServicesHeldElsewhere =
    "another process (pid {}) hosts the services of the node folder {}; the desktop starts none of them";
inline constexpr std::string_view kServicesHeldElsewhereUnknown =
    "another process hosts the services of the node folder {}; the desktop starts none of them";
inline constexpr std::string_view kServicesLockFailed = "cannot lock the node folder {}: {}; the desktop starts no services";
}  // namespace text

// The continuation leases of personal model runs live for two hours, at most 128 of them.
inline constexpr std::uint64_t kContinuationTtlSecs = 7200;
inline constexpr std::size_t kContinuationCap = 128;
// Interactive runs get this long to end once the services have stopped.
inline constexpr std::chrono::seconds kRunsDrainLimit{5};
inline constexpr std::chrono::milliseconds kRunsDrainPoll{20};

using InteractiveRuns = std::map<base::text::Uuid, base::rt::CancellationToken>;

struct EdgeState {
  edge::config::EdgePaths paths;
  std::shared_ptr<edge::secrets::SecretStore> credential_secrets;
  // "secrets.json": the platform session is copied here at every start, for the node on the same folder.
  std::shared_ptr<edge::secrets::SecretStore> file_secrets;
  std::shared_ptr<const edge::tools::policy::Denylist> denylist;
  std::shared_ptr<base::rt::Locked<edge::audit::AuditLog>> audit;
  std::shared_ptr<edge::activity::ActivityHub> activity;
  // Its stop flag, when set, ends every computer action with the kill-switch denial.
  std::shared_ptr<edge::tools::ComputerToolState> computer_tools;
  std::shared_ptr<edge::agent::AgentRunner> agent_runner;
  std::shared_ptr<edge::personal_runtimes::PersonalRuntimeManager> personal_runtimes;
  // The continuation leases of personal model runs: two hours, at most 128 of them.
  std::shared_ptr<edge::personal_runtimes::model_run_continuation::ContinuationTable> continuations;
  std::shared_ptr<const edge::velmor::IdentityResolver> identity_cache;
  // What delegated tasks of the services share (the task reporter and its platform client live inside).
  std::shared_ptr<const edge::personal_runtimes::PersonalRuntimeContext> runtime_context;
  std::shared_ptr<edge::services::supervisor::Supervisor> supervisor;
  // This process's claim on the node folder's services; none while another process (the node's `run`, the
  // runtime service) hosts them, and then the desktop starts none.
  std::optional<platform::FolderLock> services_folder;

  // Where bot tokens are checked instead of the public Bot API endpoint; empty in the product (tests point it
  // at a fake, and nothing a page sends can set it).
  std::string telegram_base_url;

  base::rt::Locked<DesktopConfig> config;
  // Serialises reading and changing the emergency shortcut; taken before `config`.
  base::rt::Mutex shortcut_gate;
  // Why a shortcut could not be registered, by its text (the facility's error, or another reason that this
  // session gives); dropped once it is registered.
  std::shared_ptr<Guarded<std::map<std::string, std::string>>> shortcut_refusals =
      std::make_shared<Guarded<std::map<std::string, std::string>>>();
  // Held only to enter, remove, cancel or copy out tokens, never across a wait.
  base::rt::Locked<InteractiveRuns> interactive_runs;
  std::shared_ptr<RunResults> run_results = std::make_shared<RunResults>();
  std::shared_ptr<ComputerSessions> computer_sessions = std::make_shared<ComputerSessions>();
  std::shared_ptr<Guarded<std::optional<records::UpdateProgress>>> update_progress =
      std::make_shared<Guarded<std::optional<records::UpdateProgress>>>();
  std::shared_ptr<Guarded<UpdateStatus>> update_status = std::make_shared<Guarded<UpdateStatus>>();
  std::shared_ptr<Guarded<std::optional<std::string>>> updated_from =
      std::make_shared<Guarded<std::optional<std::string>>>();
  std::shared_ptr<Guarded<std::optional<platform::ui::TrayMenuItem>>> tray_update_item =
      std::make_shared<Guarded<std::optional<platform::ui::TrayMenuItem>>>();
  // Told after each change of the update status that the tray shows; the shell puts it in with the tray.
  std::shared_ptr<Guarded<std::function<void(const EdgeState&)>>> update_status_follower =
      std::make_shared<Guarded<std::function<void(const EdgeState&)>>>();

  // Cancelled once, by the exit path.
  base::rt::CancellationToken shutdown;
  // Set by the first exit request, never cleared.
  std::atomic<bool> exit_requested{false};

  explicit EdgeState(edge::config::NodeConfig loaded) : config(std::move(loaded)) {}
  EdgeState(const EdgeState&) = delete;
  EdgeState& operator=(const EdgeState&) = delete;
};

struct EdgeStateOptions {
  // The user's credential store; none: the session's Secret Service, else the owner-only file in the folder.
  std::shared_ptr<platform::credentials::Backend> credentials;
  // Time limits and address overrides of the platform requests (tests).
  edge::velmor::PlatformClientOptions platform_options;
};

// Builds the state from the node folder of this user ("--config" is not read). Fails on the folders, the
// configuration or its node key, reading the stored session or copying it into "secrets.json", the audit log,
// the runtime homes and the personal runtime store; nothing is kept then. A saved `runtime_paused` engages the
// kill switch and stops computer actions before anything else can run.
std::expected<std::shared_ptr<EdgeState>, edge::EdgeError> create_edge_state(EdgeStateOptions options = {});

// The state's half of the exit path, each step finished before the next: the shutdown token, the continuation
// leases, the personal runtimes, the computer tools' stop flag, the interactive runs' tokens, the services;
// then at most 5 s for the runs to end. Answers how stopping the services went.
base::rt::Task<std::expected<void, edge::EdgeError>> shutdown(std::shared_ptr<EdgeState> state);

// Completes once the interactive-runs table is empty, looking every 20 ms.
base::rt::Task<void> wait_for_interactive_runs(std::shared_ptr<EdgeState> state);

// Whether the shell may hand `state`'s services to the supervisor: it holds the node folder's claim.
inline bool hosts_services(const EdgeState& state) { return state.services_folder.has_value(); }

// The tray's update entry, kept by set-up: a second reference to it, or none before set-up stored one.
inline void set_tray_update_item(EdgeState& state, platform::ui::TrayMenuItem item) {
  state.tray_update_item->set(std::move(item));
}
inline std::optional<platform::ui::TrayMenuItem> tray_update_item(const EdgeState& state) {
  return state.tray_update_item->get();
}

// The one that follows the update status (the shell's tray), and the update flow telling it of a change: the
// flow moves the status along and never reaches into the shell; nothing is told before set-up put one in.
inline void follow_update_status(EdgeState& state, std::function<void(const EdgeState&)> follower) {
  state.update_status_follower->set(std::move(follower));
}
inline void announce_update_status(const EdgeState& state) {
  if (auto follower = state.update_status_follower->get()) follower(state);
}

}  // namespace desktop::state
