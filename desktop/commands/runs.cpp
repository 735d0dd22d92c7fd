/*
 * Carries a run from request to result. start_computer_run checks the request, registers a
 * cancellation token under a new id and spawns emit_task_result, which awaits the agent runner,
 * publishes the outcome and removes the entry. The registry in interactive_runs links the two
 * halves with the cancel functions: these signal tokens and leave removal to the run's own task.
 * Session and result records are stored before their events go out, so a page reacting to an event
 * can already read the record.
 */
#include "desktop/commands/runs.hpp"

#include <optional>
#include <utility>

#include "base/json/record.hpp"
#include "base/rt/task.hpp"
#include "desktop/records/runs.hpp"
#include "desktop/state/shared_records.hpp"
#include "edge-core/audit/audit.hpp"
#include "edge-core/tools/policy.hpp"
#include "platform/ui/app.hpp"

namespace desktop::commands {
namespace {

namespace json = base::json;
using base::text::Uuid;

// The records go to the page as written, their members in declared order.
template <class T>
void emit(const AppHandle& app, std::string_view event, const T& record) {
  // The records here always write.
  if (app) app->emit_all_text(event, json::write(record).value());
}

template <class T>
json::Value value_of(const T& record) {
  // The records here always write.
  return json::to_value(record).value();
}

// {"applications": the grants in their stored form}.
json::Value consent_detail(const std::vector<edge::records::ApplicationGrant>& applications) {
  // One grant gives {"applications":[{...}]}, with each grant an object inside the list.
  json::Array list;
  for (const auto& grant : applications) list.push_back(value_of(grant));
  return json::Value(json::Object{{"applications", json::Value(std::move(list))}});
}

// Both ids are tested on each agent in a single pass, so the first match in list order is
// returned. The result is a copy, which lets the caller release the configuration lock before
// using it.
std::optional<edge::records::AgentSpec> find_agent(const edge::config::NodeConfig& config, const Uuid& id) {
  const std::string text = id.to_string();
  for (const auto& agent : config.agents) {
    if (agent.id == id || (agent.platform_id && *agent.platform_id == text)) return agent;
  }
  return std::nullopt;
}

}  // namespace

void emit_computer_session(const AppHandle& app, state::EdgeState& state, bool active, const Uuid& run_id,
                           std::string agent, std::vector<std::string> applications) {
  // The view is passed on as an lvalue because it is needed twice, for the store and then for the
  // event.
  records::ComputerSessionView view{active, run_id, std::move(agent), std::move(applications)};
  state::set_computer_session(*state.computer_sessions, view);
  emit(app, kComputerSessionEvent, view);
}

base::rt::Task<std::expected<Uuid, std::string>> start_computer_run(AppHandle app,
                                                                    std::shared_ptr<state::EdgeState> state,
                                                                    Uuid agent_id,
                                                                    std::vector<edge::run_records::ChatTurn> conversation,
                                                                    edge::records::GrantSet grants,
                                                                    bool computer_consent) {
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
  // An early exit that spares the work below; it does not replace the check made under the locks,
  // since shutdown can begin during the awaits in between.
  if (state->shutdown.is_cancelled()) co_return fail(text::kShuttingDown);

  std::optional<edge::records::AgentSpec> agent;
  {
    auto config = co_await state->config.lock();
    agent = find_agent(config->current, agent_id);
  }
  if (!agent) co_return fail(text::kAgentNotFound);

  std::vector<std::string> applications;
  // Taken from the grants as requested, so the session shows the paths the user chose and not the
  // validated ones.
  for (const auto& grant : grants.applications) applications.push_back(edge::tools::policy::path_text(grant.executable));

  // Folder grants alone need no consent and leave no consent record.
  if (!grants.applications.empty()) {
    if (!computer_consent) co_return fail(text::kConsentRequired);
    // Written before the grants are validated, so a start that the denylist then refuses still
    // leaves a record of the consent given.
    edge::audit::AuditEvent consent{edge::audit::Actor::user(), std::string(kConsentAction),
                                    std::string(kConsentTarget), "ok", consent_detail(grants.applications)};
    auto appended = co_await edge::audit::append(*state->audit, std::move(consent));
    if (!appended) co_return fail(appended.error().display());
  }

  auto validated = edge::tools::policy::validate_grants(*state->denylist, grants);
  if (!validated) co_return fail(validated.error().display());

  const Uuid run_id = Uuid::new_v4();
  // A child token: shutdown reaches the run through it, while cancelling this run leaves the
  // others going.
  base::rt::CancellationToken token = state->shutdown.child();
  {
    auto config = co_await state->config.lock();
    auto runs = co_await state->interactive_runs.lock();
    if (state->shutdown.is_cancelled()) co_return fail(text::kShuttingDown);
    // Checking and registering under one hold of the lock closes a gap with cancel_active_runs,
    // which sets the stop flag before it takes this lock. A start that misses the flag is
    // registered by the time the cancelling loop runs, and one that comes later sees the flag.
    if (config->current.runtime_paused || state->computer_tools->is_stopped()) co_return fail(text::kPaused);
    runs->emplace(run_id, token);
  }

  const bool session = !grants.applications.empty();
  // Announced before the task is spawned; otherwise a run that ends at once could close its
  // session before it was opened.
  if (session) emit_computer_session(app, *state, true, run_id, agent->name, applications);

  edge::tools::ToolContext context{std::move(*validated), edge::audit::Actor::agent(run_id), state->denylist,
                                   state->audit, state->activity, token};
  // The registry, the tool context and the runner each hold this token, so one cancel reaches the
  // tools as well as the chat.
  base::rt::spawn(emit_task_result(std::move(*agent), std::move(conversation), std::move(context), token, run_id,
                                   session, app, state));
  co_return run_id;
}

// Parameters are taken by value because the task outlives the call that spawned it; the shared
// pointers keep the application and the state alive until it ends.
base::rt::Task<void> emit_task_result(edge::records::AgentSpec agent,
                                      std::vector<edge::run_records::ChatTurn> conversation,
                                      edge::tools::ToolContext context, base::rt::CancellationToken token,
                                      Uuid run_id, bool session_opened, AppHandle app,
                                      std::shared_ptr<state::EdgeState> state) {
  // Cancellation gets no branch of its own: it arrives as an error from the runner and is reported
  // like other failures.
  auto outcome = co_await state->agent_runner->chat(std::move(agent), std::move(conversation), std::move(context),
                                                    std::move(token));
  records::TaskRunResult result;
  result.run_id = run_id;
  if (outcome) {
    result.ok = true;
    result.final_text = std::move(outcome->text);
    result.files_created = std::move(outcome->files_created);
  } else {
    result.error = outcome.error().display();
  }
  state::record_task_result(*state->run_results, result);
  emit(app, kTaskResultEvent, result);
  {
    // The inner scope releases the lock before the session event is sent. Until this erase the run
    // still counts as registered, even though its result is already out.
    auto runs = co_await state->interactive_runs.lock();
    runs->erase(run_id);
  }
  if (session_opened) emit_computer_session(app, *state, false, run_id, "", {});
}

base::rt::Task<void> cancel_run(state::EdgeState& state, Uuid run_id) {
  auto runs = co_await state.interactive_runs.lock();
  // The entry stays in place after the cancel; an id that has already ended is simply not found.
  if (auto found = runs->find(run_id); found != runs->end()) found->second.cancel();
}

base::rt::Task<void> cancel_active_runs(state::EdgeState& state) {
  // The flag must be set before the lock is taken. Set after the loop, it would let a start slip
  // in between, registered but never cancelled.
  state.computer_tools->stop();
  auto runs = co_await state.interactive_runs.lock();
  // Ending runs need this same lock to erase their entries, so the map cannot change during the
  // loop.
  for (const auto& [id, token] : *runs) token.cancel();
}

}  // namespace desktop::commands
