// The background services as the window manages them: the definitions in "node.json" and each service's bot
// token in both secret stores are edited here, while everything about running them is the installed runtime
// service's, reached over the daemon socket. The desktop's own supervisor is never used: with no runtime
// service answering, listing and controlling fail.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/records/services.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/records/service.hpp"

namespace desktop::commands {

namespace text {
inline constexpr std::string_view kRestoreSecretFailed = "{}; restoring the previous service secret also failed: {}";
}  // namespace text

// The secret name of a service's bot token.
inline constexpr std::string_view kTelegramTokenSecret = "telegram_token";

// Every configured service in stored order with its row of the runtime service's `status` (3 seconds at
// most); a service it does not report is "stopped".
base::rt::Task<std::expected<std::vector<records::ServiceView>, std::string>> services_list(state::EdgeState& state);

// Stores a given, non-empty token in the credential store and then in "secrets.json", replaces the spec of the
// same id in place (else appends it), saves, and asks the runtime service to `reload`. A failed save puts the
// configuration and each store's previous token back.
base::rt::Task<std::expected<void, std::string>> service_save(state::EdgeState& state, edge::records::ServiceSpec spec,
                                                              std::optional<std::string> telegram_token);

// `stop_service` (its outcome not looked at), the spec removed and saved, `reload`, then the token deleted
// from both stores.
base::rt::Task<std::expected<void, std::string>> service_delete(state::EdgeState& state, base::text::Uuid id);

base::rt::Task<std::expected<void, std::string>> service_start(state::EdgeState& state, base::text::Uuid id);
base::rt::Task<std::expected<void, std::string>> service_stop(state::EdgeState& state, base::text::Uuid id);
base::rt::Task<std::expected<void, std::string>> service_run_now(state::EdgeState& state, base::text::Uuid id);

// The bot's user name from "getMe" (empty when it has none); the token is not stored.
base::rt::Task<std::expected<std::string, std::string>> telegram_validate_token(const state::EdgeState& state,
                                                                                std::string token);

}  // namespace desktop::commands
