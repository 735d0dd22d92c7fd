// Node registration: the node key, the device name and, for the desktop, the hash of the node secret with a
// proof that ties key and hash to the signed-in session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/http_client.hpp"
#include "edge-core/error.hpp"
#include "edge-core/velmor/client.hpp"

namespace edge::velmor {

// The first line of every node-proof message; the platform checks proofs with the same text.
inline constexpr std::string_view kNodeProofDomain = "velmor-node-proof-1";
static_assert(kNodeProofDomain.size() == 19);

// What registration says about the program: wire values the platform knows, which stay as they are when the
// program's own version (edge::program_version) moves on.
inline constexpr std::string_view kNodeAppVersion = "0.1.0";
inline constexpr std::string_view kNodePlatform = "windows";

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Lowercase hex HMAC-SHA256 keyed with the session token over the domain text, the node key and the
// node-secret hash, one per line, with no line end after the last.
std::string node_proof(std::string_view session, std::string_view node_key, std::string_view node_secret_hash);

// The compact registration body: app_version, name, node_key, node_secret_hash (only with a node secret),
// platform.
std::string registration_body(std::string_view node_key, std::string_view name,
                              std::optional<std::string_view> node_secret);

// PUT "/edge/nodes/me". With a node secret the body carries its hash and the request the header
// X-Velmor-Node-Proof. The reply body is never read.
boost::asio::awaitable<std::expected<void, EdgeError>> register_node(const PlatformClient& client, std::string session,
                                                                     std::string node_key, std::string name,
                                                                     std::optional<std::string> node_secret);

// The session token of a sign-in reply: the first Set-Cookie value that begins with exactly "session=" and
// holds a non-empty token before its first ";". A value with a byte outside tab and 0x20..0x7E ends the search
// with none.
std::optional<std::string> session_from_set_cookie(const base::net::Headers& headers);

}  // namespace edge::velmor
