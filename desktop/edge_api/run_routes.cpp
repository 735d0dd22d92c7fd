// Computer-use runs of an agent on this PC for the page: the start (its grants and the user's consent checked,
// the agent linked in "node.json", then the one start every desktop run goes through), the status and cancel of
// one run, and the session that the running runs hold together with the pause state.
#include "desktop/edge_api/run_routes.hpp"

#include "base/text/uuid.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/commands/agent_link.hpp"
#include "desktop/commands/pause.hpp"
#include "desktop/commands/runs.hpp"
#include "desktop/edge_api/handler.hpp"
#include "desktop/grants/store.hpp"
#include "desktop/records/inputs.hpp"
#include "desktop/records/runs.hpp"
#include "desktop/state/shared_records.hpp"

namespace desktop::edge_api {
namespace {

using base::text::Uuid;

namespace text {
inline constexpr std::string_view kTaskRequired = "task is required";
inline constexpr std::string_view kInvalidAgentId = "invalid agent_id";
inline constexpr std::string_view kInvalidRunId = "invalid run_id";
inline constexpr std::string_view kNoGrants = "grant at least one application first";
inline constexpr std::string_view kConsentRequired = "computer_consent required for computer-use runs";
inline constexpr std::string_view kRunNotFound = "run not found";
}  // namespace text

base::rt::Task<Response> run_agent_task(Request& request) {
  auto path = server::extract::path<records::AgentPath>(request);
  if (!path) co_return Response::rejection(path.error());
  auto body = co_await server::extract::json<records::RunTaskBody>(request);
  if (!body) co_return Response::rejection(body.error());
  const auto& state = server_state(request);
  if (auto refused = server::boot_cookie_refusal(state, request)) co_return std::move(*refused);

  const std::string task(base::text::trim(body->task));
  if (task.empty()) co_return server::text_reply(400, text::kTaskRequired);
  auto agent_id = Uuid::parse(path->agent_id);
  if (!agent_id) co_return server::text_reply(400, text::kInvalidAgentId);
  auto desktop = server::desktop_runtime(state);
  if (!desktop) co_return std::move(desktop.error());

  // The grants and the consent come first: a start refused for either links nothing in "node.json", so a
  // mistyped id leaves no agent behind. Grants are looked up by the path's text as sent, as the page stored them.
  const auto applications = grants::agent_grants(*state.grants, path->agent_id);
  if (applications.empty()) co_return server::text_reply(400, text::kNoGrants);
  if (!body->computer_consent) co_return server::text_reply(400, text::kConsentRequired);

  commands::AgentLink link;
  link.tools_enabled = body->tools_enabled ? std::move(*body->tools_enabled) : std::vector<std::string>{"computer_use"};
  link.name = body->agent_name ? std::move(*body->agent_name) : std::string(commands::kDefaultAgentName);
  link.system_prompt = body->system_prompt ? std::move(*body->system_prompt) : std::string();
  if (auto linked = co_await commands::link_agent(*desktop->edge, *agent_id, link); !linked) {
    co_return server::text_reply(400, linked.error());
  }

  edge::records::GrantSet grant_set;
  grant_set.applications = grants::to_application_grants(applications);
  std::vector<edge::run_records::ChatTurn> conversation{{"user", task}};
  auto started = co_await commands::start_computer_run(desktop->app, desktop->edge, *agent_id,
                                                       std::move(conversation), std::move(grant_set), true);
  if (!started) co_return server::text_reply(400, started.error());
  co_return server::json_reply(base::json::Object{{"run_id", started->to_string()}});
}

// The run routes' common steps: the cookie, the run id, the desktop.
struct RunRequest {
  Uuid run_id;
  std::string text;  // as sent
  server::DesktopRuntime desktop;
};
std::expected<RunRequest, Response> run_request(Request& request) {
  auto path = server::extract::path<records::RunPath>(request);
  if (!path) return std::unexpected(Response::rejection(path.error()));
  const auto& state = server_state(request);
  if (auto refused = server::boot_cookie_refusal(state, request)) return std::unexpected(std::move(*refused));
  auto run_id = Uuid::parse(path->run_id);
  if (!run_id) return std::unexpected(server::text_reply(400, text::kInvalidRunId));
  auto desktop = server::desktop_runtime(state);
  if (!desktop) return std::unexpected(std::move(desktop.error()));
  return RunRequest{*run_id, std::move(path->run_id), std::move(*desktop)};
}

// A finished run's result first: a run stores it before it leaves the table of running ones, so a started run
// is always in one of the two.
base::rt::Task<Response> get_run(Request& request) {
  auto run = run_request(request);
  if (!run) co_return std::move(run.error());
  auto& edge = *run->desktop.edge;
  if (auto result = state::run_status(*edge.run_results, run->run_id)) co_return server::record_reply(*result);
  bool running = false;
  {
    auto runs = co_await edge.interactive_runs.lock();
    running = runs->contains(run->run_id);
  }
  if (!running) co_return server::text_reply(404, text::kRunNotFound);
  co_return server::json_reply(base::json::Object{{"run_id", run->text}, {"status", "running"}});
}

base::rt::Task<Response> cancel_run(Request& request) {
  auto run = run_request(request);
  if (!run) co_return std::move(run.error());
  co_await commands::cancel_run(*run->desktop.edge, run->run_id);
  co_return server::json_reply(base::json::Object{{"ok", true}});
}

base::rt::Task<Response> get_session(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  const bool paused = co_await commands::is_paused(*desktop->edge);
  base::json::Value session;
  if (auto view = state::computer_session(*desktop->edge->computer_sessions)) {
    auto value = base::json::to_value(*view);
    if (!value) co_return server::text_reply(500, value.error().to_string());
    session = std::move(*value);
  }
  co_return server::json_reply(base::json::Object{{"paused", paused}, {"session", std::move(session)}});
}

}  // namespace

void add_run_routes(server::Router& router) {
  router.route("POST", "/edge/agents/{agent_id}/run", run_agent_task);
  router.route("GET", "/edge/runs/{run_id}", get_run);
  router.route("POST", "/edge/runs/{run_id}/cancel", cancel_run);
  router.route("GET", "/edge/session", get_session);
}

}  // namespace desktop::edge_api
