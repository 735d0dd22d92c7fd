/*
 * Registers this node with the platform and reads the session token out of a sign-in reply. The
 * node secret itself is not sent by registration: the body carries its SHA-256, and a header
 * carries an HMAC, keyed with the session, over the node key and that same hash. Without a secret
 * both the hash and the header are left out.
 */
#include "edge-core/velmor/node.hpp"

#include <boost/asio.hpp>

#include "base/crypto/digest.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "edge-core/velmor/request.hpp"
#include "edge-core/velmor/texts.hpp"

namespace asio = boost::asio;

namespace edge::velmor {

std::string sha256_hex(std::string_view bytes) { return base::crypto::sha256_hex(bytes); }

std::string node_proof(std::string_view session, std::string_view node_key, std::string_view node_secret_hash) {
  // The line ends keep the parts apart: key "ab" with hash "c" and key "a" with hash "bc" would
  // otherwise give the same message.
  std::string message(kNodeProofDomain);
  message += '\n';
  message += node_key;
  message += '\n';
  message += node_secret_hash;
  return base::crypto::hmac_sha256_hex(session, message);
}

std::string registration_body(std::string_view node_key, std::string_view name,
                              std::optional<std::string_view> node_secret) {
  base::json::Object body{
      {"app_version", kNodeAppVersion},
      {"name", name},
      {"node_key", node_key},
      {"platform", kNodePlatform},
  };
  if (node_secret) body.insert_or_assign("node_secret_hash", sha256_hex(*node_secret));
  return base::json::to_string(base::json::Value(std::move(body)));
}

asio::awaitable<std::expected<void, EdgeError>> register_node(const PlatformClient& client, std::string session,
                                                              std::string node_key, std::string name,
                                                              std::optional<std::string> node_secret) {
  request::Call call{texts::kRegisterNode, "PUT", "/edge/nodes/me"};
  if (node_secret) {
    // Has to run before the session is moved into the call, since the session is the key of the
    // proof. The secret is hashed just as in registration_body, so header and body agree.
    call.extra.push_back({"X-Velmor-Node-Proof", node_proof(session, node_key, sha256_hex(*node_secret))});
  }
  call.json = registration_body(node_key, name, node_secret);
  call.session = std::move(session);
  auto reply = co_await request::send(client, std::move(call));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, EdgeError>{};
}

std::optional<std::string> session_from_set_cookie(const base::net::Headers& headers) {
  constexpr std::string_view kName = "session=";
  for (const auto& header : headers) {
    if (!base::text::equals_ignore_ascii_case(header.name, "set-cookie")) continue;
    const std::string_view value = header.value;
    // Runs before the name is looked at, so a bad byte in an unrelated cookie also ends the
    // search, even when a good session cookie follows.
    for (const unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    if (!value.starts_with(kName)) continue;
    auto token = value.substr(kName.size());
    // With no ";" find gives npos, and substr then keeps the whole rest of the value.
    token = token.substr(0, token.find(';'));
    // An empty token, as in "session=; Max-Age=0", is passed over, and a later header can still
    // supply one.
    if (!token.empty()) return std::string(token);
  }
  return std::nullopt;
}

}  // namespace edge::velmor
