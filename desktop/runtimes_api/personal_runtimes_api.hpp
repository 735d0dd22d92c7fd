// The /edge/personal-runtimes routes behind the "My AI subscriptions" page: the status cards, the switch for
// unverified integrations, install, connect, test, quota, model choice, disconnect and the backends list.
//
// Every handler runs the guards first (boot cookie, desktop runtime, then for the provider routes the signed-in
// user, the provider name and the preview check). Guard and save failures answer plain text; a runtime's
// failure answers the JSON error body with the status its code gives.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/task.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/state.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/runtime_drivers/model_run/backend_entry.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/replies.hpp"
#include "edge-core/personal_runtimes/store.hpp"

namespace desktop::personal_runtimes_api {

namespace pr = edge::personal_runtimes;

inline constexpr std::string_view kLogTarget = "velmor_desktop_lib::personal_runtimes_api";

namespace texts {
inline constexpr std::string_view kRuntimeUnavailable = "desktop runtime unavailable";
inline constexpr std::string_view kRuntimeNotReady = "desktop runtime not ready";
inline constexpr std::string_view kSignInFirst = "sign in to Velmor first";
inline constexpr std::string_view kUnknownProvider = "unknown provider";
}  // namespace texts

// What the provider guard hands a provider route.
struct ProviderRouteContext {
  std::shared_ptr<state::EdgeState> state;
  std::string user_id;
  std::string device_id;
  pr::PersonalProvider provider = pr::PersonalProvider::codex;
};

// The HTTP status of a runtime failure, by its code.
std::uint16_t status_for(pr::ProviderErrorCode code);
// The JSON error body of the failure with the status of its code.
server::Response failure_reply(const pr::ProviderFailure& failure);

// The boot cookie and the desktop runtime: the application's shared state, or the reply to send.
std::expected<std::shared_ptr<state::EdgeState>, server::Response> require_desktop(
    const server::LocalServerState& server, const server::Request& request);

// The signed-in platform user's id; nothing when nobody is signed in or the platform cannot tell. The answer
// is cached for 300 s per session.
base::rt::Task<std::optional<std::string>> signed_in_user(const state::EdgeState& state);
// The user's id, or the 401 reply.
base::rt::Task<std::expected<std::string, server::Response>> require_signed_in(const state::EdgeState& state);

// The switch for unverified integrations, read under the configuration lock.
base::rt::Task<bool> unverified_integrations_enabled(state::EdgeState& state);
// This device's id (the settings' node key), read under the configuration lock.
base::rt::Task<std::string> device_id(state::EdgeState& state);

// The provider routes' guard; `preview_check` is left off by disconnect only.
base::rt::Task<std::expected<ProviderRouteContext, server::Response>> require_provider(
    const server::LocalServerState& server, const server::Request& request, std::string_view provider_text,
    bool preview_check);

// The user's connections on this device that the page may see, by provider: Kimi and MiniMax only while
// unverified integrations are switched on.
base::rt::Task<std::vector<pr::ProviderConnection>> stored_connections(state::EdgeState& state,
                                                                       std::string_view user_id,
                                                                       std::string_view device_id);

// One backend entry per connection, in order.
std::vector<pr::SelectableModel> collect_backends(const std::vector<pr::ProviderConnection>& connections,
                                                  std::string_view device_id, std::string_view device_name,
                                                  const pr::model_run::ModelsByProvider& models);

// The platform-managed backend, first in every list.
pr::SelectableModel managed_backend(std::string_view device_id, std::string_view device_name);

// A probe as a card shows it: each missing prerequisite with its download page, the install page and command.
pr::RuntimeInstallStatus install_status(const pr::RuntimeProbe& probe);

// The routes above, with the local server's state type.
server::Router router();

}  // namespace desktop::personal_runtimes_api
