// The window's own sign-in to the platform with an e-mail address and a password, the sign-out, the
// signed-in account's user, credits and agents, and the tool catalog. The session lives under
// "velmor/session" in both secret stores and is read from the credential store; it never reaches a reply, a
// log line or an error text. Every call builds a platform client of its own from `velmor_base_url`, and no
// lock is held while the platform is asked.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/net/http_client.hpp"
#include "base/rt/task.hpp"
#include "desktop/records/account.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/tools/catalog.hpp"

namespace desktop::commands {

namespace text {
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kCredits = "credits";
inline constexpr std::string_view kAgents = "agents";
inline constexpr std::string_view kToolsCatalog = "tools catalog";
inline constexpr std::string_view kNoSessionCookie = "login ok but no session cookie";
inline constexpr std::string_view kSessionRejected = "session rejected right after login";
inline constexpr std::string_view kCatalogFetchFailed = "tools catalog fetch failed, using cache/fallback: {}";
}  // namespace text

// The session of a sign-in reply: the first Set-Cookie value, in the order received, that begins with
// "session=" and holds a non-empty value (up to its first ";"). A value with a byte outside visible ASCII
// and tab ends the search with none.
std::optional<std::string> session_from_cookies(const base::net::Headers& headers);

// A number as plain decimal text, the shortest that reads back the same; a string as itself; nothing else.
std::optional<std::string> amount_text(const base::json::Value* value);

// Sign-in; 401 and 403 are answers. The new session is checked with "/auth/me" and stored in both stores;
// a session that differs from the stored one ends the continuation leases.
base::rt::Task<std::expected<records::PlatformSessionStatus, std::string>> velmor_login(state::EdgeState& state,
                                                                                        std::string email,
                                                                                        std::string password);
// The signed-in user, or none; a session the platform refuses is forgotten in both stores.
base::rt::Task<std::expected<std::optional<records::PlatformUser>, std::string>> velmor_me(state::EdgeState& state);
// Ends the leases, tells the platform (its answer not looked at) and forgets the session in both stores.
base::rt::Task<std::expected<void, std::string>> velmor_logout(state::EdgeState& state);
base::rt::Task<std::expected<std::optional<records::PlatformQuota>, std::string>> velmor_credits(
    state::EdgeState& state);
base::rt::Task<std::expected<std::vector<records::PlatformAgent>, std::string>> velmor_platform_agents(
    state::EdgeState& state);

// The platform's catalog when it gives a non-empty one (then cached), else the cache, else the built-in
// list. Platform trouble is one warning; only reading the session can fail.
base::rt::Task<std::expected<edge::tools::ToolCatalogView, std::string>> tools_catalog(state::EdgeState& state);

}  // namespace desktop::commands
