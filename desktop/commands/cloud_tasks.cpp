/*
 * Runs a platform task as a local agent run. run_cloud_agent_task goes through fixed steps: load
 * the agent's config, link it to a local agent, read its grants, start the run, then poll for the
 * recorded result. A step that fails before the start ends the call with a result that holds only
 * an error text. With a task id, a second coroutine forwards the run's activity events until the
 * wait is over.
 */
#include "desktop/commands/cloud_tasks.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/rt/clock.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/commands/agent_link.hpp"
#include "desktop/grants/store.hpp"
#include "desktop/state/persist.hpp"
#include "desktop/state/shared_records.hpp"
#include "edge-core/velmor/agents.hpp"
#include "edge-core/velmor/tasks.hpp"

namespace desktop::commands {
namespace {

using base::text::Uuid;
using edge::activity::ActivityKind;

// Sets the error alone; the other fields keep their defaults, which gives callers the nil run id.
records::TaskRunResult failed(std::string error) {
  records::TaskRunResult result;
  result.error = std::move(error);
  return result;
}

// The pattern is a runtime value, so fmt::runtime is needed to pass fmt's compile-time check.
// Braces inside `cause` are printed as they are, since only the pattern is parsed.
std::string filled(std::string_view pattern, std::string_view cause) {
  return fmt::format(fmt::runtime(pattern), cause);
}

edge::records::GrantSet task_grants(const std::vector<grants::ApplicationGrantDto>& applications) {
  edge::records::GrantSet set;
  set.applications = grants::to_application_grants(applications);
  return set;
}

// Events from services or the system hold another alternative of the variant, so get_if gives null
// and they do not match.
bool of_run(const edge::activity::ActivityEvent& event, const Uuid& run_id) {
  const auto* task = std::get_if<edge::activity::TaskSource>(&event.source);
  return task != nullptr && task->run_id == run_id;
}

}  // namespace

// The switch has no default, so a compiler can warn about a new kind that has no case; the last
// return covers values outside the enumerators.
std::string_view platform_activity_kind(ActivityKind::Type kind) {
  switch (kind) {
    case ActivityKind::Type::run_started: return "run_started";
    case ActivityKind::Type::tool_call: return "tool";
    case ActivityKind::Type::file_created: return "file_created";
    case ActivityKind::Type::file_read: return "file_read";
    case ActivityKind::Type::message_sent: return "message";
    case ActivityKind::Type::run_finished: return "run_finished";
    case ActivityKind::Type::error: return "error";
    case ActivityKind::Type::policy_denied: return "policy_denied";
    case ActivityKind::Type::info: return "info";
  }
  return "info";
}

// The parameters are taken by value because the coroutine is spawned and must own what it uses
// across its awaits.
base::rt::Task<void> post_task_activity(edge::velmor::PlatformClient client, std::string session,
                                        std::string task_id,
                                        base::rt::BroadcastReceiver<edge::activity::ActivityEvent> events,
                                        Uuid run_id) {
  for (;;) {
    auto next = co_await events.recv();
    if (!next) {
      if (next.error().kind == base::rt::RecvError::Kind::closed) co_return;
      continue;  // lagged: the missed events are gone, go on with the next
    }
    if (!of_run(*next, run_id)) continue;
    // A failed post is dropped; the next event follows it.
    (void)co_await edge::velmor::post_task_activity(client, session, task_id,
                                                    std::string(platform_activity_kind(next->kind.type)),
                                                    std::move(next->text));
  }
}

base::rt::Task<records::TaskRunResult> run_cloud_agent_task(
    AppHandle app, std::shared_ptr<state::EdgeState> state, Uuid agent_id,
    std::vector<edge::run_records::ChatTurn> conversation, std::string base_url, std::string session,
    std::optional<Uuid> task_id, std::optional<base::rt::OneshotSender<Uuid>> run_id_sender) {
  edge::velmor::PlatformClient client(std::move(base_url));
  auto config = co_await edge::velmor::agent_runtime_config(client, session, agent_id.to_string());
  if (!config) co_return failed(filled(text::kConfigNotLoaded, config.error().display()));

  // Linking comes before the grants check, so an agent without any application is still saved
  // locally.
  const AgentLink link{config->name, config->system_prompt, config->tools_enabled};
  if (auto linked = co_await link_agent(*state, agent_id, link); !linked) {
    co_return failed(filled(text::kAgentNotPrepared, linked.error()));
  }

  // Read anew for every task: the user may have changed the grants since the last one.
  auto store = grants::load_grants(state->paths);
  auto applications = grants::agent_grants(store, agent_id.to_string());
  if (applications.empty()) co_return failed(std::string(text::kNoApplication));

  // Subscribed before the start, so that events published while the run is starting are not
  // missed.
  std::optional<base::rt::BroadcastReceiver<edge::activity::ActivityEvent>> events;
  if (task_id) events.emplace(state->activity->subscribe());

  // The last argument is the computer consent, which the window's commands read from the page;
  // here it is given as true.
  auto started = co_await start_computer_run(app, state, agent_id, std::move(conversation), task_grants(applications),
                                             true);
  if (!started) co_return failed(filled(text::kRunNotStarted, started.error()));
  const Uuid run_id = *started;
  // Sent before the wait, so the receiver can know the run while it is still going. A failure to
  // send is ignored.
  if (run_id_sender) (void)run_id_sender->send(run_id);

  base::rt::JoinHandle<void> forwarder;
  if (events) {
    forwarder = base::rt::spawn(post_task_activity(client, session, task_id->to_string(), std::move(*events), run_id));
  }

  std::optional<records::TaskRunResult> outcome;
  for (;;) {
    // The result is looked up before the shutdown flag, so a run already recorded is reported even
    // while the desktop is closing.
    outcome = state::run_status(*state->run_results, run_id);
    if (outcome) break;
    if (state->shutdown.is_cancelled()) {
      outcome = failed(std::string(text::kShutDownFirst));
      break;
    }
    co_await base::rt::sleep(kRunResultPoll);
  }
  // The forwarder returns by itself only when the feed closes, so without the abort it would
  // outlive the run.
  if (forwarder.valid()) forwarder.abort();
  co_return std::move(*outcome);
}

}  // namespace desktop::commands
