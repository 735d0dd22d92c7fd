/*
 * Serves the page's requests about personal AI runtimes. A provider's route passes gates in a set
 * order: boot cookie, desktop state, signed-in user, known provider and, except for disconnect,
 * the preview check. A failed gate hands back its finished reply inside std::expected, and the
 * handler returns it unchanged. The handlers then call the steps functions on the shared runtime
 * manager and turn the outcome into a record or a ProviderFailure reply. Settings are read under
 * the config lock, which set_flag also holds while it saves.
 */
#include "desktop/runtimes_api/personal_runtimes_api.hpp"

#include <array>
#include <cassert>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "desktop/records/inputs.hpp"
#include "desktop/server/extract.hpp"
#include "desktop/server/guards.hpp"
#include "desktop/server/replies.hpp"
#include "desktop/state/persist.hpp"
#include "edge-core/bridges/mcp_bridge.hpp"
#include "edge-core/runtime_drivers/model_run/account_steps.hpp"
#include "edge-core/runtime_drivers/acp/descriptor.hpp"
#include "edge-core/personal_runtimes/providers.hpp"
#include "edge-core/velmor/device.hpp"
#include "platform/ui/app.hpp"

namespace desktop::personal_runtimes_api {

namespace json = base::json;
namespace rt = base::rt;
namespace steps = pr::manager;
using pr::ProviderErrorCode;
using server::Request;
using server::Response;

namespace {

// The order matters twice: the status route shows its cards in it and pairs the probe at index i
// with the provider at index i.
constexpr std::array<pr::PersonalProvider, 4> kProviders = {pr::PersonalProvider::codex, pr::PersonalProvider::grok,
                                                            pr::PersonalProvider::kimi, pr::PersonalProvider::minimax};

// A record written straight, members in declared order.
template <class T>
Response record_reply(std::uint16_t status, const T& record) {
  // A failed write is a programming error and stops a debug build. Where assertions are compiled
  // out, the reply is an empty object with the given status.
  auto text = json::write(record);
  assert(text && "reply records always write");
  return server::json_text_reply(text ? std::move(*text) : std::string("{}"), status);
}

// True when the bridge has no objection to the provider under the current setting. It discards the
// failure itself; require_provider asks the same function directly because it needs the failure
// for its reply.
bool preview_passes(pr::PersonalProvider provider, bool unverified_enabled) {
  return !edge::bridges::mcp_bridge::unverified_integrations_error(provider, unverified_enabled).has_value();
}

}  // namespace

// Sorts provider failures into HTTP statuses, so that the page can tell a sign-in problem (401)
// from a refusal (403) or a limit (429). For example, rate_limited and quota_exhausted both answer
// 429, and the code in the body tells them apart.
std::uint16_t status_for(ProviderErrorCode code) {
  switch (code) {
    case ProviderErrorCode::protocol_mismatch: return 400;
    case ProviderErrorCode::authentication_required:
    case ProviderErrorCode::authentication_expired:
    case ProviderErrorCode::invalid_credentials: return 401;
    case ProviderErrorCode::plan_not_eligible:
    case ProviderErrorCode::workspace_access_denied:
    case ProviderErrorCode::policy_denied:
    case ProviderErrorCode::user_authorization_denied: return 403;
    case ProviderErrorCode::session_not_found: return 404;
    case ProviderErrorCode::quota_exhausted:
    case ProviderErrorCode::rate_limited: return 429;
    case ProviderErrorCode::unsupported_capability: return 501;
    // What goes wrong in the runtime or at the provider answers 502, a cancelled login or turn
    // included.
    case ProviderErrorCode::runtime_not_installed:
    case ProviderErrorCode::runtime_version_unsupported:
    case ProviderErrorCode::runtime_start_failed:
    case ProviderErrorCode::authentication_cancelled:
    case ProviderErrorCode::provider_unavailable:
    case ProviderErrorCode::workspace_offline:
    case ProviderErrorCode::approval_timeout:
    case ProviderErrorCode::turn_cancelled:
    case ProviderErrorCode::runtime_crashed:
    case ProviderErrorCode::unknown_provider_error: return 502;
  }
  // Reached only by a value that is none of the enumerators. With no default label in the switch,
  // a compiler can still warn when a new code is not listed.
  return 502;
}

// The body is the failure's own JSON and the status is derived from its code, so the two cannot
// disagree.
Response failure_reply(const pr::ProviderFailure& failure) {
  return server::json_text_reply(failure.to_json(), status_for(failure.code));
}

// The first gate of the handlers. The cookie is checked before anything about the app is revealed,
// so a request without it gets 403 even while the desktop is still starting. The shared pointer it
// returns keeps the state alive across the caller's later awaits.
std::expected<std::shared_ptr<state::EdgeState>, Response> require_desktop(const server::LocalServerState& server,
                                                                           const Request& request) {
  if (!server::has_boot_cookie(server, request)) {
    return std::unexpected(Response::text(403, std::string(server::texts::boot_cookie_required)));
  }
  // The two 503 replies differ in their text: here the server has no app at all, below the app
  // exists but holds no EdgeState yet.
  if (!server.app) return std::unexpected(Response::text(503, std::string(texts::kRuntimeUnavailable)));
  auto edge = server.app->try_state<state::EdgeState>();
  if (!edge) return std::unexpected(Response::text(503, std::string(texts::kRuntimeNotReady)));
  return edge;
}

// Having no identity cache counts as being signed out. The result is an optional and not a reply,
// because the backends route goes on without a user.
rt::Task<std::optional<std::string>> signed_in_user(const state::EdgeState& state) {
  if (!state.identity_cache) co_return std::nullopt;
  auto user = co_await state.identity_cache->signed_in_identity();
  if (!user) co_return std::nullopt;
  co_return std::move(user->id);
}

// Turns a missing user into the 401 reply, for the routes that cannot go on without one.
rt::Task<std::expected<std::string, Response>> require_signed_in(const state::EdgeState& state) {
  auto user = co_await signed_in_user(state);
  if (!user) co_return std::unexpected(Response::text(401, std::string(texts::kSignInFirst)));
  co_return std::move(*user);
}

// Returns a copy of the setting, so the config guard lasts no longer than this call. The answer
// may be out of date once another request changes the flag.
rt::Task<bool> unverified_integrations_enabled(state::EdgeState& state) {
  auto config = co_await state.config.lock();
  co_return config->current.settings.personal_ai_runtimes;
}

rt::Task<std::string> device_id(state::EdgeState& state) {
  auto config = co_await state.config.lock();
  co_return config->current.settings.node_key;
}

// Runs the gates shared by the provider routes and collects what they found into one context. With
// preview_check false, a provider that the unverified setting currently blocks is let through. The
// provider text is a view and is parsed after an await, so the caller's string has to live until
// this task has finished; a temporary inside the co_await expression does.
rt::Task<std::expected<ProviderRouteContext, Response>> require_provider(const server::LocalServerState& server,
                                                                         const Request& request,
                                                                         std::string_view provider_text,
                                                                         bool preview_check) {
  auto edge = require_desktop(server, request);
  if (!edge) co_return std::unexpected(std::move(edge.error()));
  auto user = co_await require_signed_in(**edge);
  if (!user) co_return std::unexpected(std::move(user.error()));
  const auto provider = pr::parse_provider(provider_text);
  // An unknown name is refused with 404 only after the sign-in check, so a signed-out user gets
  // 401 whatever the name.
  if (!provider) co_return std::unexpected(Response::text(404, std::string(texts::kUnknownProvider)));
  if (preview_check) {
    const bool enabled = co_await unverified_integrations_enabled(**edge);
    if (auto refused = edge::bridges::mcp_bridge::unverified_integrations_error(*provider, enabled)) {
      co_return std::unexpected(failure_reply(*refused));
    }
  }
  ProviderRouteContext context;
  // The state moves into the context here, so the device id below has to be read through
  // context.state and no longer through edge.
  context.state = std::move(*edge);
  context.user_id = std::move(*user);
  context.device_id = co_await device_id(*context.state);
  context.provider = *provider;
  co_return context;
}

// Lists the connections of this user on this device that the current setting allows. Blocked ones
// are left out of the result but stay in the store, so they come back when the flag is switched on
// again.
rt::Task<std::vector<pr::ProviderConnection>> stored_connections(state::EdgeState& state, std::string_view user_id,
                                                                 std::string_view device_id) {
  const bool enabled = co_await unverified_integrations_enabled(state);
  std::vector<pr::ProviderConnection> visible;
  // Without a runtime manager the list is empty. A caller that got at least one connection can
  // therefore rely on the manager being there.
  if (!state.personal_runtimes) co_return visible;
  for (auto& connection : state.personal_runtimes->store()->list(user_id, device_id)) {
    if (preview_passes(connection.provider, enabled)) visible.push_back(std::move(connection));
  }
  co_return visible;
}

// Makes one entry per connection, in the same order. The models map may lack a provider; the
// backends route fills it only for connected ones whose listing succeeded.
std::vector<pr::SelectableModel> collect_backends(const std::vector<pr::ProviderConnection>& connections,
                                                  std::string_view device_id, std::string_view device_name,
                                                  const pr::model_run::ModelsByProvider& models) {
  std::vector<pr::SelectableModel> out;
  out.reserve(connections.size());
  for (const auto& connection : connections) {
    out.push_back(pr::model_run::personal_backend_entry(connection, device_id, device_name, models));
  }
  return out;
}

// The entry for the managed service depends on no connection, so it is selectable even when nobody
// is signed in.
pr::SelectableModel managed_backend(std::string_view device_id, std::string_view device_name) {
  pr::SelectableModel managed;
  managed.id = "velmor_managed";
  managed.label = "Velmor managed";
  managed.device_id = std::string(device_id);
  managed.device_name = std::string(device_name);
  managed.selectable = true;
  return managed;
}

// Reshapes a probe into the form the page shows, adding a download page to the missing
// prerequisites where one is known.
pr::RuntimeInstallStatus install_status(const pr::RuntimeProbe& probe) {
  pr::RuntimeInstallStatus status;
  status.provider = probe.provider;
  status.installed = probe.installed;
  status.version = probe.version;
  status.verdict = probe.verdict;
  for (const auto& name : probe.missing_prerequisites) {
    // The address starts empty and stays so when no description matches the name, or for codex,
    // whose description is not consulted.
    pr::MissingPrerequisite missing{name, ""};
    // The probe names a prerequisite by its display name; its download page is in the runtime's description.
    if (probe.provider != pr::PersonalProvider::codex) {
      for (const auto& p : pr::acp::descriptor(probe.provider).prerequisites) {
        if (p.display_name == name) missing.docs_url = std::string(p.download_url);
      }
    }
    status.missing_prerequisites.push_back(std::move(missing));
  }
  status.install.docs_url = probe.docs_url;
  // The command stays unset when the probe has none, so the page can tell that there is no command
  // to offer.
  if (!probe.install_command.empty()) status.install.command = probe.install_command;
  return status;
}

namespace {

const server::LocalServerState& server_of(const Request& request) {
  return request.state<server::LocalServerState>();
}

// Copies the path segment, since the parameter is a view. An absent parameter becomes empty text
// and goes through the same parsing as any other name.
std::string provider_segment(const Request& request) { return std::string(request.param("provider").value_or("")); }

steps::ConnectionOwner owner_of(const ProviderRouteContext& context) {
  return {context.provider, context.user_id, context.device_id};
}

// GET /edge/personal-runtimes
rt::Task<Response> status(Request& request) {
  // Probes the runtimes, brings the stored connections in line with what is installed and answers
  // with one card per provider. A GET here can therefore create or change stored connections.
  auto edge = require_desktop(server_of(request), request);
  if (!edge) co_return std::move(edge.error());
  auto& state = **edge;
  const std::string device = co_await device_id(state);
  auto user = co_await require_signed_in(state);
  if (!user) co_return std::move(user.error());
  const bool enabled = co_await unverified_integrations_enabled(state);
  auto& manager = *state.personal_runtimes;
  // One await covers the probes of all providers. The result has to follow the order of
  // kProviders, because the loop pairs the two by index.
  const auto probes = co_await manager.probe_runtimes();

  pr::DevicePairingStatus reply;
  reply.enabled = true;
  reply.unverified_enabled = enabled;
  reply.device_id = device;
  for (std::size_t i = 0; i < kProviders.size(); ++i) {
    const auto provider = kProviders[i];
    const auto& probe = probes[i];
    auto found = manager.store()->find_or_create(provider, *user, device);
    // The device id is masked in the error text before it leaves in the reply. Returning here
    // drops the cards built so far, but store changes made for earlier providers remain.
    if (!found) co_return Response::text(502, steps::mask_device(found.error().display(), device));
    pr::ProviderConnection connection = std::move(*found);
    // Filled only when the probe and the stored status disagree about installation. A runtime now
    // found but stored as not_installed becomes disconnected with no error code; one stored as
    // connected but now gone becomes not_installed with runtime_not_installed. A stored connected
    // status with the runtime present is left alone and causes no write.
    std::optional<std::pair<pr::ConnectionStatus, std::optional<ProviderErrorCode>>> change;
    if (probe.installed && connection.status == pr::ConnectionStatus::not_installed) {
      change.emplace(pr::ConnectionStatus::disconnected, std::nullopt);
    } else if (!probe.installed && connection.status != pr::ConnectionStatus::not_installed) {
      change.emplace(pr::ConnectionStatus::not_installed, ProviderErrorCode::runtime_not_installed);
    }
    if (change) {
      auto updated = manager.store()->set_status(connection.id, change->first, change->second);
      if (!updated) co_return Response::text(502, steps::mask_device(updated.error().display(), device));
      // The update may succeed without returning a connection; the one read before is then shown.
      if (*updated) connection = std::move(**updated);
    }
    pr::ProviderCard card;
    card.provider = provider;
    card.display_name = std::string(pr::display_name(provider));
    card.unverified = provider == pr::PersonalProvider::kimi || provider == pr::PersonalProvider::minimax;
    // A blocked provider still gets its card, marked as not enabled, where the other provider
    // routes would refuse it.
    card.enabled = preview_passes(provider, enabled);
    // Has to come before the next line, which moves the connection into the card.
    card.allowed_task_classes = pr::task_class_list(connection.allowed_task_classes);
    card.connection = std::move(connection);
    card.probe = install_status(probe);
    card.device_name = manager.device_name();
    card.console_url = std::string(pr::acp::console_url(provider));
    card.copy = pr::manager::provider_disclosure(provider);
    reply.cards.push_back(std::move(card));
  }
  reply.device_name = edge::velmor::device_name();
  co_return record_reply(200, reply);
}

// POST /edge/personal-runtimes/flag
rt::Task<Response> set_flag(Request& request) {
  auto body = co_await server::extract::json<records::FlagRequest>(request);
  if (!body) co_return Response::rejection(body.error());
  auto edge = require_desktop(server_of(request), request);
  if (!edge) co_return std::move(edge.error());
  auto& state = **edge;
  // The lock is held from reading the old value to the end of the save, so no other holder sees or
  // writes a setting that may yet be taken back.
  auto config = co_await state.config.lock();
  const bool before = config->current.settings.personal_ai_runtimes;
  config->current.settings.personal_ai_runtimes = body->enabled;
  auto saved = co_await state::persist::save_config(state.paths, *config);
  if (!saved) {
    // Puts the old value back so that memory does not claim what the disk lacks. If the flag was
    // false, the request said true and the save failed, it is false again and the reply is 500.
    config->current.settings.personal_ai_runtimes = before;
    co_return Response::text(500, std::move(saved.error()));
  }
  co_return server::json_text_reply(body->enabled ? R"({"enabled":true})" : R"({"enabled":false})");
}

// POST /edge/personal-runtimes/{provider}/install
rt::Task<Response> install(Request& request) {
  auto body = co_await server::extract::optional_json<records::InstallRequest>(request);
  if (!body) co_return Response::rejection(body.error());
  auto context = co_await require_provider(server_of(request), request, provider_segment(request), true);
  if (!context) co_return std::move(context.error());
  // Two layers: the body was read without error, but it may have been absent. An absent body
  // counts as not confirmed.
  const bool confirmed = *body && (*body)->confirmed;
  auto outcome = co_await steps::install(*context->state->personal_runtimes, context->provider, confirmed);
  if (!outcome) co_return failure_reply(outcome.error());
  co_return record_reply(200, *outcome);
}

// The connect body, read as every JSON body is; the bytes that carried a key are wiped once decoded.
rt::Task<server::Decoded<records::ConnectRequest>> read_connect_request(Request& request) {
  const auto type = server::extract::content_type(request);
  // Checks the content type with an empty body in place of the real one, so that a request of the
  // wrong type is refused before its body is read.
  if (auto refused = server::json_request_rejection(type, server::ReadBody::of({}))) {
    co_return std::unexpected(std::move(*refused));
  }
  auto body = co_await request.read_body(server::kBodyLimit);
  auto decoded = server::decode_json_request<records::ConnectRequest>(type, body.view());
  // Must follow the decoding, which reads these same bytes. It runs whether the decoding succeeded
  // or not, so a malformed body that held a key is wiped as well.
  base::crypto::wipe(body.bytes);
  co_return decoded;
}

// POST /edge/personal-runtimes/{provider}/connect
rt::Task<Response> connect(Request& request) {
  auto body = co_await read_connect_request(request);
  if (!body) co_return Response::rejection(body.error());
  // The key leaves the request record at once, so that it is wiped however the route ends.
  pr::LoginFlow::SubscriptionKey key;
  if (body->key) {
    key.key = *body->key;
    // The key was copied into the login key just above, so this clears the copy left in the
    // request record.
    base::crypto::wipe(*body->key);
  }
  // Asks whether a key was sent, not what it holds. Wiping the string leaves the optional engaged,
  // so the answer is still right at this point.
  const bool has_key = body->key.has_value();
  auto context = co_await require_provider(server_of(request), request, provider_segment(request), true);
  if (!context) co_return std::move(context.error());
  const auto flow = steps::parse_connect_flow(body->flow);
  if (!flow) co_return Response::text(400, fmt::format(fmt::runtime(steps::texts::kUnknownFlow), body->flow));
  // The flow is parsed after the gates, so a refused provider is reported before a wrong flow. A
  // key is demanded for subscription_key alone.
  if (*flow == steps::ConnectFlow::subscription_key && !has_key) {
    co_return Response::text(400, std::string(steps::texts::kKeyRequired));
  }
  // A key sent along with another flow is of no use there, so its content is cleared before the
  // login starts.
  if (*flow != steps::ConnectFlow::subscription_key) base::crypto::wipe(key.key);
  auto progress = co_await steps::connect(*context->state->personal_runtimes, owner_of(*context), *flow, std::move(key));
  if (!progress) co_return failure_reply(progress.error());
  co_return record_reply(200, *progress);
}

// POST /edge/personal-runtimes/{provider}/test
rt::Task<Response> test(Request& request) {
  auto context = co_await require_provider(server_of(request), request, provider_segment(request), true);
  if (!context) co_return std::move(context.error());
  // Checks the connection of this owner and answers with the connection record that the check
  // returns.
  auto connection = co_await steps::verify(*context->state->personal_runtimes, owner_of(*context));
  if (!connection) co_return failure_reply(connection.error());
  co_return record_reply(200, *connection);
}

// GET /edge/personal-runtimes/{provider}/quota
rt::Task<Response> quota(Request& request) {
  auto context = co_await require_provider(server_of(request), request, provider_segment(request), true);
  if (!context) co_return std::move(context.error());
  // Asks by provider alone, without the owner that connect and test pass on; the console address
  // goes along.
  auto view = co_await steps::quota(*context->state->personal_runtimes, context->provider,
                                    pr::acp::console_url(context->provider));
  if (!view) co_return failure_reply(view.error());
  co_return record_reply(200, *view);
}

// POST /edge/personal-runtimes/{provider}/disconnect
rt::Task<Response> disconnect(Request& request) {
  // No preview check, so that a provider connected earlier can still be disconnected after the
  // unverified integrations were switched off.
  auto context = co_await require_provider(server_of(request), request, provider_segment(request), false);
  if (!context) co_return std::move(context.error());
  // The continuations go over as a plain pointer; the state keeps owning them, and the context
  // keeps the state alive during the await.
  auto cleaned = co_await steps::disconnect(*context->state->personal_runtimes, context->state->continuations.get(),
                                            owner_of(*context));
  if (!cleaned) co_return failure_reply(cleaned.error());
  // An identity that could not be parsed during the cleanup is only logged. The disconnect itself
  // succeeded, so the page still gets 204.
  if (*cleaned == steps::ContinuationCleanup::identity_unparsed) {
    base::log::warn(kLogTarget, steps::texts::kDisconnectIdentity);
  }
  co_return Response::empty(204);
}

// POST /edge/personal-runtimes/{provider}/model
rt::Task<Response> set_model(Request& request) {
  auto body = co_await server::extract::json<records::SetModelRequest>(request);
  if (!body) co_return Response::rejection(body.error());
  auto context = co_await require_provider(server_of(request), request, provider_segment(request), true);
  if (!context) co_return std::move(context.error());
  auto connection =
      co_await steps::set_model(*context->state->personal_runtimes, owner_of(*context), std::move(body->model));
  if (!connection) co_return failure_reply(connection.error());
  co_return record_reply(200, *connection);
}

// GET /edge/personal-runtimes/backends
rt::Task<Response> backends(Request& request) {
  // Builds the list for choosing where a run takes place. Being signed out is no error here: the
  // reply then holds the managed entry alone.
  auto edge = require_desktop(server_of(request), request);
  if (!edge) co_return std::move(edge.error());
  auto& state = **edge;
  const std::string device = co_await device_id(state);
  const std::string name = edge::velmor::device_name();
  // The managed entry comes first, and the personal ones follow in stored order.
  std::vector<pr::SelectableModel> list{managed_backend(device, name)};
  if (auto user = co_await signed_in_user(state)) {
    const auto connections = co_await stored_connections(state, *user, device);
    pr::model_run::ModelsByProvider models;
    for (const auto& connection : connections) {
      // Runtimes are asked for models only when connected, but a skipped connection still gets its
      // entry below, without models in the map.
      if (connection.status != pr::ConnectionStatus::connected) continue;
      // A runtime that cannot list its models simply shows none.
      auto listed = co_await state.personal_runtimes->list_models(connection.provider);
      if (listed) models[connection.provider] = std::move(*listed);
    }
    for (auto& entry : collect_backends(connections, device, name, models)) list.push_back(std::move(entry));
  }
  auto entries = pr::to_value_selectable_models(list);
  // As in record_reply, a failed conversion stops a debug build; otherwise the reply keeps its
  // shape with an empty array.
  assert(entries && "backend entries always convert");
  json::Object reply;
  reply.insert_or_assign("backends", entries ? std::move(*entries) : json::Value(json::Array{}));
  co_return server::json_text_reply(json::to_string(json::Value(std::move(reply))));
}

}  // namespace

// The fixed paths flag and backends are one segment shorter than the provider paths, so neither
// can be taken for a provider's route. A new fixed path of four segments would lose that
// separation.
server::Router router() {
  server::Router r;
  r.route("GET", "/edge/personal-runtimes", status);
  r.route("POST", "/edge/personal-runtimes/flag", set_flag);
  r.route("POST", "/edge/personal-runtimes/{provider}/install", install);
  r.route("POST", "/edge/personal-runtimes/{provider}/connect", connect);
  r.route("POST", "/edge/personal-runtimes/{provider}/test", test);
  r.route("POST", "/edge/personal-runtimes/{provider}/disconnect", disconnect);
  r.route("GET", "/edge/personal-runtimes/{provider}/quota", quota);
  r.route("POST", "/edge/personal-runtimes/{provider}/model", set_model);
  r.route("GET", "/edge/personal-runtimes/backends", backends);
  return r;
}

}  // namespace desktop::personal_runtimes_api
