/*
 * Checks a dispatched run in a fixed order and returns the stored connection, or the failure of
 * the first check that does not pass. The node comes first, then the signed-in user, then the
 * connection and its owner, and last whether the provider may be used under the current settings.
 */
#include "desktop/model_runs/personal_model_run_ctrl.hpp"

#include "desktop/state/edge_state.hpp"
#include "edge-core/bridges/mcp_bridge.hpp"
#include "edge-core/personal_runtimes/manager.hpp"
#include "edge-core/velmor/identity.hpp"

namespace desktop::model_runs {

namespace pr = edge::personal_runtimes;
using pr::ProviderErrorCode;
using pr::ProviderFailure;

// The state and the dispatch are held by reference across the awaits, so the caller must keep both
// alive until the task ends.
base::rt::Task<std::expected<pr::ProviderConnection, ProviderFailure>> authorize_connection(
    state::EdgeState& edge_state, std::string node_key, const edge::run_records::PersonalModelRunDispatch& dispatch) {
  using Result = std::expected<pr::ProviderConnection, ProviderFailure>;
  const auto refuse = [](ProviderErrorCode code, std::string_view message) {
    return Result(std::unexpect, ProviderFailure(code, message));
  };
  // Parsing makes this comparison independent of spelling, such as upper or lower case digits.
  const auto parsed = base::text::Uuid::parse(node_key);
  if (!parsed) co_return refuse(ProviderErrorCode::protocol_mismatch, texts::kInvalidNodeIdentity);
  if (*parsed != dispatch.node_key) co_return refuse(ProviderErrorCode::session_not_found, texts::kAnotherNode);

  // Without an identity cache this stays empty, which counts as nobody signed in.
  std::optional<edge::velmor::PlatformUser> identity;
  if (edge_state.identity_cache) identity = co_await edge_state.identity_cache->signed_in_identity();
  if (!identity) co_return refuse(ProviderErrorCode::authentication_required, texts::kNobodySignedIn);
  if (dispatch.user_id.to_string() != identity->id) {
    co_return refuse(ProviderErrorCode::session_not_found, texts::kAnotherUser);
  }

  auto connection = edge_state.personal_runtimes->store()->get(dispatch.connection_id);
  if (!connection) co_return refuse(ProviderErrorCode::session_not_found, texts::kConnectionGone);
  // The device is the configured node key as text, so another spelling of the same UUID does not pass.
  if (connection->user_id != identity->id || connection->device_id != node_key) {
    co_return refuse(ProviderErrorCode::session_not_found, texts::kConnectionOfSomeoneElse);
  }

  bool unverified_enabled = false;
  {
    auto config = co_await edge_state.config.lock();
    // The flag is copied inside its own scope, so the config lock is released before the provider
    // is checked.
    unverified_enabled = config->current.settings.personal_ai_runtimes;
  }
  if (auto refused = edge::bridges::mcp_bridge::unverified_integrations_error(connection->provider, unverified_enabled)) {
    co_return Result(std::unexpect, std::move(*refused));
  }
  co_return std::move(*connection);
}

}  // namespace desktop::model_runs
