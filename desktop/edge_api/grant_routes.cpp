// The agents' application grants: list them all, read, replace, add to and remove from one agent's list; and
// the agents this computer knows, to choose from. Each
// change goes through the shared store, which rewrites "desktop-agent-grants.json"; a change the file could not
// keep is undone and answered 500, so the page never shows a grant that runs and chat, which read the file,
// would not see.
#include "desktop/edge_api/grant_routes.hpp"

#include <fmt/format.h>

#include "base/text/whitespace.hpp"
#include "desktop/edge_api/handler.hpp"
#include "desktop/grants/store.hpp"
#include "desktop/records/inputs.hpp"
#include "desktop/records/lists.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/computer/app_catalog.hpp"

namespace desktop::edge_api {
namespace {

using records::AgentPath;
using records::ApplicationGrantDto;
using Applications = std::vector<ApplicationGrantDto>;

namespace text {
inline constexpr std::string_view kExecutableRequired = "executable required";
inline constexpr std::string_view kSaveFailed = "could not save the application grants: {}";
}  // namespace text

// An added application without capabilities of its own may do everything, in this order.
const std::vector<std::string>& default_capabilities() {
  static const std::vector<std::string> all = {"observe_windows", "capture_window", "observe_accessibility",
                                               "invoke_control",  "pointer_click",  "type_text",
                                               "activate_window"};
  return all;
}

Response agent_reply(Applications applications) {
  return server::record_reply(records::AgentGrantsDto{std::move(applications)});
}

Response saved_reply(grants::Saved<Applications> saved) {
  if (!saved) return server::text_reply(500, fmt::format(fmt::runtime(text::kSaveFailed), saved.error().message()));
  return agent_reply(std::move(*saved));
}

// The store the server opened at its start.
const grants::AgentGrantsStore& store_of(const server::LocalServerState& state) { return *state.grants; }

// An agent route's request taken apart: the path, then the body, then the boot cookie.
template <class Body>
struct AgentRequest {
  std::string agent_id;
  Body body;
};
template <class Body>
base::rt::Task<std::expected<AgentRequest<Body>, Response>> agent_request(Request& request) {
  auto path = server::extract::path<AgentPath>(request);
  if (!path) co_return std::unexpected(Response::rejection(path.error()));
  auto body = co_await server::extract::json<Body>(request);
  if (!body) co_return std::unexpected(Response::rejection(body.error()));
  if (auto refused = server::boot_cookie_refusal(server_state(request), request)) {
    co_return std::unexpected(std::move(*refused));
  }
  co_return AgentRequest<Body>{std::move(path->agent_id), std::move(*body)};
}

base::rt::Task<Response> list_grants(Request& request) {
  const auto& state = server_state(request);
  if (auto refused = server::boot_cookie_refusal(state, request)) co_return std::move(*refused);
  const auto rows = grants::all_grants(store_of(state));
  auto agents = records::to_value_grants_reply(rows);
  if (!agents) co_return server::text_reply(500, agents.error().to_string());
  co_return server::json_reply(base::json::Object{{"agents", std::move(*agents)}});
}

base::rt::Task<Response> get_agent_grants(Request& request) {
  auto path = server::extract::path<AgentPath>(request);
  if (!path) co_return Response::rejection(path.error());
  const auto& state = server_state(request);
  if (auto refused = server::boot_cookie_refusal(state, request)) co_return std::move(*refused);
  co_return agent_reply(grants::agent_grants(store_of(state), path->agent_id));
}

// The list that either replacing route was sent.
Applications sent_list(records::AgentGrantsDto body) { return std::move(body.applications); }
Applications sent_list(records::ApplicationGrantList body) { return body; }

// Both replacing routes: the list as sent, unchanged.
template <class Body>
base::rt::Task<Response> replace(Request& request) {
  auto taken = co_await agent_request<Body>(request);
  if (!taken) co_return std::move(taken.error());
  co_return saved_reply(co_await grants::save_agent_grants(store_of(server_state(request)), taken->agent_id,
                                                           sent_list(std::move(taken->body))));
}

// The name shown for an application that came without one: the file's name without its last extension.
std::optional<std::string> derived_name(std::string_view executable) {
  auto stem = edge::computer::app_catalog::file_stem(executable);
  if (!stem) return std::nullopt;
  return std::string(*stem);
}

base::rt::Task<Response> add_agent_application(Request& request) {
  auto taken = co_await agent_request<records::AddApplicationBody>(request);
  if (!taken) co_return std::move(taken.error());
  auto& body = taken->body;
  const std::string executable(base::text::trim(body.executable));
  if (executable.empty()) co_return server::text_reply(400, text::kExecutableRequired);
  ApplicationGrantDto added;
  added.executable = executable;
  added.capabilities = body.capabilities ? std::move(*body.capabilities) : default_capabilities();
  if (body.display_name && !base::text::is_blank(*body.display_name)) {
    added.display_name = std::string(base::text::trim(*body.display_name));
  } else {
    added.display_name = derived_name(executable);
  }
  // Read, changed and stored under one hold of the store's lock: adds issued together all stay.
  grants::GrantsChange change = [added](Applications current) {
    std::erase_if(current, [&](const ApplicationGrantDto& a) { return a.executable == added.executable; });
    current.push_back(added);
    return current;
  };
  co_return saved_reply(co_await grants::save_changed_agent_grants(store_of(server_state(request)), taken->agent_id,
                                                                   std::move(change)));
}

base::rt::Task<Response> remove_agent_application(Request& request) {
  auto taken = co_await agent_request<records::RemoveBody>(request);
  if (!taken) co_return std::move(taken.error());
  // Stored even when nothing matched: the file is written all the same.
  grants::GrantsChange change = [executable = taken->body.executable](Applications current) {
    std::erase_if(current, [&](const ApplicationGrantDto& a) { return a.executable == executable; });
    return current;
  };
  co_return saved_reply(co_await grants::save_changed_agent_grants(store_of(server_state(request)), taken->agent_id,
                                                                   std::move(change)));
}

// The agents of "node.json", for the page's agent picker: the id the grants and runs go by (the platform's
// where the agent is linked to one) comes from `platform_id`, or else `id`.
base::rt::Task<Response> list_agents(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  base::json::Array agents;
  {
    auto config = co_await desktop->edge->config.lock();
    for (const auto& agent : config->current.agents) {
      base::json::Value platform_id;
      if (agent.platform_id) platform_id = *agent.platform_id;
      base::json::Object entry{{"id", agent.id.to_string()}, {"name", agent.name}};
      entry.insert_or_assign("platform_id", std::move(platform_id));
      agents.emplace_back(std::move(entry));
    }
  }
  co_return server::json_reply(base::json::Object{{"agents", std::move(agents)}});
}

}  // namespace

void add_grant_routes(server::Router& router) {
  router.route("GET", "/edge/agents", list_agents);
  router.route("GET", "/edge/grants", list_grants);
  router.route("GET", "/edge/agents/{agent_id}/grants", get_agent_grants);
  router.route("PUT", "/edge/agents/{agent_id}/grants", replace<records::AgentGrantsDto>);
  router.route("POST", "/edge/agents/{agent_id}/grants/applications", add_agent_application);
  router.route("PUT", "/edge/agents/{agent_id}/grants/applications", replace<records::ApplicationGrantList>);
  router.route("POST", "/edge/agents/{agent_id}/grants/applications/remove", remove_agent_application);
}

}  // namespace desktop::edge_api
