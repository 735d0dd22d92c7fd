/*
 * Builds the desktop's shared state and takes it down again. Building goes from the node folder
 * and its configuration to the secrets, the audit log, the tools and the personal runtimes, then
 * joins these in the supervisor's context and moves the handles into one `EdgeState`. The same
 * audit log, activity hub, credential store and denylist go to several of these parts, so they all
 * work on one object. The claim on the node folder is tried last and may fail without failing the
 * build. Shutting down signals first, then stops the services, and finally waits a limited time
 * for interactive runs.
 */
#include "desktop/state/edge_state.hpp"

#include <unistd.h>

#include <climits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/select.hpp"
#include "edge-core/bridges/transport.hpp"
#include "edge-core/runtime_drivers/acp/driver.hpp"
#include "edge-core/runtime_drivers/codex/codex.hpp"
#include "edge-core/personal_runtimes/environment.hpp"
#include "edge-core/personal_runtimes/store.hpp"
#include "edge-core/services/lifecycle.hpp"
// ToolRegistry::create is defined with the built-in tool set.
#include "edge-core/tools/builtin_tools.hpp"
#include "edge-core/tools/registry.hpp"
#include "edge-core/velmor/device.hpp"
#include "edge-core/version.hpp"
#include "platform/credentials.hpp"

namespace desktop::state {
namespace {

namespace pr = edge::personal_runtimes;
namespace supervisor = edge::services::supervisor;
using edge::EdgeError;

// The running program, which personal runtimes start again as their MCP bridge; none when it cannot be told.
std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  // On Linux this link names the program that the process runs. The `error_code` form reports a
  // failure without throwing, and it then counts as an unknown path.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

// One driver per personal runtime; MiniMax runs through the Kimi command and reads the key of this device's
// active MiniMax connection at every launch.
std::shared_ptr<pr::PersonalRuntimeManager> personal_runtime_table(const pr::store::RuntimeHomes& homes,
                                                                   std::shared_ptr<pr::PersonalRuntimeStore> store,
                                                                   std::string version, std::string device_name) {
  // One object is shared by the MiniMax key source and the manager, so the key source looks at the
  // same active connection that the manager holds.
  auto active = std::make_shared<pr::ActiveMinimaxConnection>();
  pr::codex::CodexDriver::Options codex;
  codex.homes = homes;
  codex.client_version = version;
  auto minimax = pr::acp::set_shared_handler(
      std::make_shared<pr::acp::AcpDriver>(homes, pr::PersonalProvider::minimax, version),
      std::make_shared<const pr::MinimaxKeySource>(pr::manager::active_minimax_key(active, store)));
  pr::PersonalRuntimeManager::Options options;
  options.runtime_root = homes.root();
  options.client_version = version;
  options.device_name = std::move(device_name);
  // The last use of `store` here. The key source above was given it earlier, so this move has to
  // stay below that call.
  options.store = std::move(store);
  options.active_minimax_connection = active;
  options.runtimes = {
      std::make_shared<pr::codex::CodexDriver>(std::move(codex)),
      std::make_shared<pr::acp::AcpDriver>(homes, pr::PersonalProvider::grok, version),
      std::make_shared<pr::acp::AcpDriver>(homes, pr::PersonalProvider::kimi, version),
      std::move(minimax),
  };
  return std::make_shared<pr::PersonalRuntimeManager>(std::move(options));
}

// The folder's services are hosted by one process only; the desktop takes the claim when it is free.
std::optional<platform::FolderLock> claim_services(const edge::config::EdgePaths& paths) {
  // The attempt either gets the lock or reports who has it, and the three branches below turn that
  // into a log line. A holder of 4242 is named by its pid, a holder of 0 means the folder is taken
  // by a process that cannot be named, and no holder at all means that locking itself failed,
  // which is a warning.
  auto held = platform::FolderLock::try_acquire(paths.config_dir);
  if (held) return std::move(*held);
  const std::string folder = paths.config_dir.string();
  if (held.error().holder && *held.error().holder > 0) {
    base::log::info(kLogTarget, fmt::format(fmt::runtime(text::kServicesHeldElsewhere), *held.error().holder, folder));
  } else if (held.error().holder) {
    base::log::info(kLogTarget, fmt::format(fmt::runtime(text::kServicesHeldElsewhereUnknown), folder));
  } else {
    base::log::warn(kLogTarget, fmt::format(fmt::runtime(text::kServicesLockFailed), folder, held.error().code.message()));
  }
  // Not an error for the caller: the state is still built, and `hosts_services` then answers
  // false.
  return std::nullopt;
}

// Outside the coroutines: GCC 12 cannot keep an initializer list in a coroutine frame.
void log_runs_not_drained() { base::log::warn(kLogTarget, text::kRunsDidNotDrain); }

}  // namespace

// Each step that can fail returns its error at once, and the `EdgeState` is made only after the
// last of them, so a caller gets either a complete state or none. The order follows the
// dependencies: folders before the files in them, the credential store before the session, runner
// and runtime store that use it.
std::expected<std::shared_ptr<EdgeState>, EdgeError> create_edge_state(EdgeStateOptions options) {
  auto paths = edge::config::EdgePaths::discover();
  if (!paths) return std::unexpected(std::move(paths.error()));
  if (auto made = paths->ensure_dirs(); !made) return std::unexpected(std::move(made.error()));

  auto loaded = edge::config::NodeConfig::load(*paths);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The key becomes both the device id of the personal runtimes and part of the supervisor's
  // platform connection, so both present the same device.
  auto node_key = loaded->ensure_node_key(*paths);
  if (!node_key) return std::unexpected(std::move(node_key.error()));

  // A store given by the caller wins; otherwise the default one is opened for the configuration
  // folder.
  auto backend = options.credentials ? options.credentials : platform::credentials::open_default(paths->config_dir);
  std::shared_ptr<edge::secrets::SecretStore> credentials = std::make_shared<edge::secrets::CredentialSecretStore>(backend);
  std::shared_ptr<edge::secrets::SecretStore> file_secrets =
      std::make_shared<edge::secrets::FileSecretStore>(paths->secrets_file());

  // The node on the same folder reads the session from "secrets.json": it gets this start's copy.
  auto session = credentials->get(edge::secrets::session_name);
  // There are two levels here: the outer one says whether reading worked, the inner one whether a
  // session is stored. Having no session is normal and copies nothing; failing to read or to copy
  // ends the build.
  if (!session) return std::unexpected(std::move(session.error()));
  if (*session) {
    if (auto copied = file_secrets->set(edge::secrets::session_name, **session); !copied)
      return std::unexpected(std::move(copied.error()));
  }

  auto denylist = std::make_shared<const edge::tools::policy::Denylist>(
      edge::tools::policy::Denylist::create(paths->config_dir, paths->data_dir));
  auto opened = edge::audit::open(paths->audit_log(), paths->audit_head());
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto audit = std::make_shared<base::rt::Locked<edge::audit::AuditLog>>(std::move(*opened));
  auto activity = edge::activity::ActivityHub::create();

  auto tools = std::make_shared<const edge::tools::ToolRegistry>(edge::tools::ToolRegistry::create(paths->data_dir));
  // Taken from the registry that the runner also uses, so that stopping it, here or at shutdown,
  // concerns the tools the runner works with.
  auto computer_tools = tools->computer_control();
  // A copy, since the runner, the identity resolver, the reporter and the supervisor are all built
  // from it while `loaded` is moved away further down.
  const std::string base_url = loaded->settings.velmor_base_url;
  auto runner = std::make_shared<edge::agent::LocalAgentRunner>(base_url, credentials, tools, options.platform_options);

  auto homes = pr::store::RuntimeHomes::create();
  if (!homes) return std::unexpected(std::move(homes.error()));
  auto store = pr::PersonalRuntimeStore::open(paths->config_dir, credentials);
  if (!store) return std::unexpected(std::move(store.error()));
  auto manager = personal_runtime_table(*homes, std::shared_ptr<pr::PersonalRuntimeStore>(std::move(*store)),
                                        std::string(edge::program_version()), edge::velmor::device_name());
  // Without a known program path the manager is simply given no bridge launch; the build goes on.
  if (auto executable = running_executable()) manager->with_bridge_launch(pr::BridgeLaunch{*executable, nullptr});

  auto continuations = pr::model_run_continuation::ContinuationTable::create(kContinuationTtlSecs, kContinuationCap);
  auto identity = std::make_shared<const edge::velmor::IdentityResolver>(
      edge::velmor::PlatformClient(base_url, options.platform_options), credentials);
  // Shared by the reporter and the runtime context, so both see the same control-plane state.
  auto control_plane = std::make_shared<pr::ControlPlaneState>();
  auto reporter = std::make_shared<edge::bridges::PlatformTaskReporter>(
      edge::velmor::PlatformClient(base_url, options.platform_options), credentials, control_plane);
  // Filled in completely while it can still be changed; the state later keeps it as a pointer to
  // const.
  auto runtime_context = std::make_shared<pr::PersonalRuntimeContext>();
  runtime_context->device_id = *node_key;
  runtime_context->denylist = denylist;
  runtime_context->audit = audit;
  runtime_context->activity = activity;
  runtime_context->identity = identity;
  runtime_context->manager = manager;
  runtime_context->reporter = reporter;
  runtime_context->control_plane = control_plane;

  supervisor::SupervisorContext context;
  context.platform = supervisor::PlatformConnection{base_url, *node_key, edge::velmor::device_name()};
  context.runner = runner;
  context.denylist = denylist;
  context.audit = audit;
  context.activity = activity;
  context.secrets = credentials;
  context.runtimes = std::make_shared<pr::DelegatedTaskIntake>(runtime_context);
  context.platform_options = options.platform_options;
  auto services = supervisor::create(std::move(context));

  // Paused durably: nothing may fire or act from the first moment on.
  if (loaded->runtime_paused) {
    // The kill switch belongs to the supervisor and the stop flag to the computer tools, so a
    // pause has to set both. This happens before the state is returned, and no caller gets a
    // paused desktop with either one still open.
    supervisor::engage_kill_switch(*services);
    computer_tools->stop();
  }

  // Nothing from here on returns an error. `loaded` is empty of its contents after this move, so
  // the pause flag and the base URL have to be read above.
  auto state = std::make_shared<EdgeState>(std::move(*loaded));
  state->paths = std::move(*paths);
  state->credential_secrets = std::move(credentials);
  state->file_secrets = std::move(file_secrets);
  state->denylist = std::move(denylist);
  state->audit = std::move(audit);
  state->activity = std::move(activity);
  state->computer_tools = std::move(computer_tools);
  state->agent_runner = std::move(runner);
  state->personal_runtimes = std::move(manager);
  state->continuations = std::move(continuations);
  state->identity_cache = std::move(identity);
  state->runtime_context = std::move(runtime_context);
  state->supervisor = std::move(services);
  // Uses `state->paths` because the local `paths` has been moved from. Since the claim comes last,
  // a build that fails earlier has never taken it.
  state->services_folder = claim_services(state->paths);
  return state;
}

base::rt::Task<void> wait_for_interactive_runs(std::shared_ptr<EdgeState> state) {
  for (;;) {
    bool empty = false;
    {
      // The inner block releases the lock before the sleep. Held across it, the lock would keep
      // ending runs from removing their entries, and the table could not become empty.
      auto runs = co_await state->interactive_runs.lock();
      empty = runs->empty();
    }
    if (empty) co_return;
    co_await base::rt::sleep(kRunsDrainPoll);
  }
}

// The result of stopping the services is kept while the runs drain and is what the caller gets. If
// the services stop well but one run hangs, this waits five seconds, logs a warning and still
// answers success.
base::rt::Task<std::expected<void, EdgeError>> shutdown(std::shared_ptr<EdgeState> state) {
  state->shutdown.cancel();
  pr::model_run_continuation::clear_all(*state->continuations);
  co_await state->personal_runtimes->shutdown();
  state->computer_tools->stop();
  std::vector<base::rt::CancellationToken> tokens;
  {
    // The tokens are copied out under the lock and cancelled after it is released, so a run that
    // reacts by taking the table's lock does not meet this one.
    auto runs = co_await state->interactive_runs.lock();
    for (const auto& [id, token] : *runs) tokens.push_back(token);
  }
  for (auto& token : tokens) token.cancel();
  auto stopped = co_await supervisor::stop_all(state->supervisor);
  // The limit is needed because the wait has no end of its own: at one look every 20 ms, five
  // seconds allow about 250 looks.
  auto drained = co_await base::rt::timeout(kRunsDrainLimit, wait_for_interactive_runs(state));
  if (!drained) log_runs_not_drained();
  co_return stopped;
}

}  // namespace desktop::state
