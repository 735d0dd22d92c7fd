// Authentication of the daemon pipe between the desktop and the edge node.
//
// Every request travels as an AuthenticatedRequest and every reply as an AuthenticatedResponse, each carrying an
// HMAC-SHA256 keyed with the node key that both sides read from "node.json". A request must carry protocol
// version 1, must have been issued within 30 seconds of the node's clock, must not repeat a nonce that the node
// has accepted while it could still be replayed, and must carry the right code; a reply must answer the request
// that was sent and carry the right code. Failures are returned as texts that the callers log or report.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/ipc/replay_cache.hpp"

namespace edge::ipc {

inline constexpr std::uint16_t protocol_version = 1;
inline constexpr std::string_view pipe_name_prefix = R"(\\.\pipe\velmor-edge-)";

// The requests of the daemon pipe, written as an object tagged by `type`.
namespace request {
struct Status {};
struct Reload {};
struct Drain {};
struct Pause {};
struct Resume {};
struct StopService {
  base::text::Uuid id;
  friend bool operator==(const StopService&, const StopService&) = default;
};
struct StartService {
  base::text::Uuid id;
  friend bool operator==(const StartService&, const StartService&) = default;
};
struct RunServiceNow {
  base::text::Uuid id;
  friend bool operator==(const RunServiceNow&, const RunServiceNow&) = default;
};
inline bool operator==(const Status&, const Status&) { return true; }
inline bool operator==(const Reload&, const Reload&) { return true; }
inline bool operator==(const Drain&, const Drain&) { return true; }
inline bool operator==(const Pause&, const Pause&) { return true; }
inline bool operator==(const Resume&, const Resume&) { return true; }

using DaemonRequest = std::variant<Status, Reload, Drain, Pause, Resume, StopService, StartService, RunServiceNow>;
// Beside the variants, where the mapping finds it.
const base::json::Tagged<DaemonRequest>& json_describe(base::json::Tag<DaemonRequest>);
}  // namespace request

using request::DaemonRequest;

struct AuthenticatedRequest {
  std::uint16_t version = protocol_version;
  std::int64_t issued_at_ms = 0;
  base::text::Uuid nonce;
  DaemonRequest body;
  std::string mac;

  static base::json::Result<AuthenticatedRequest> from_json(std::string_view text);
  // Compact text, members in their fixed order.
  std::string to_json() const;

  friend bool operator==(const AuthenticatedRequest&, const AuthenticatedRequest&) = default;
};

struct AuthenticatedResponse {
  std::uint16_t version = protocol_version;
  base::text::Uuid request_nonce;
  base::json::Value body;
  std::string mac;

  static base::json::Result<AuthenticatedResponse> from_json(std::string_view text);
  std::string to_json() const;

  friend bool operator==(const AuthenticatedResponse&, const AuthenticatedResponse&) = default;
};

// Reply bodies: {"ok":true,"result":...} or {"error":"...","ok":false}.
base::json::Value reply_ok(base::json::Value result);
base::json::Value reply_error(std::string_view error);
// The outcome of a reply body: `result` (null when missing) when `ok` is true, else the text of `error`, or
// "daemon request failed" when there is none.
std::expected<base::json::Value, std::string> reply_outcome(const base::json::Value& body);

// "\\.\pipe\velmor-edge-" and the first 24 hexadecimal digits of the SHA-256 of the node key.
std::string pipe_name(std::string_view node_key);

// Milliseconds since the Unix epoch.
std::expected<std::int64_t, std::string> now_unix_ms();

// The code over the request's canonical bytes (its `mac` is not read).
std::expected<std::string, std::string> request_mac(const AuthenticatedRequest& request, std::string_view node_key);
std::expected<AuthenticatedRequest, std::string> sign_request(const DaemonRequest& body, std::string_view node_key);
// Checks a request as read from the pipe at the node's time `now_ms`; on success its nonce is recorded.
std::expected<void, std::string> verify_request(ReplayCache& cache, const AuthenticatedRequest& request,
                                                std::string_view node_key, std::int64_t now_ms);

std::expected<std::string, std::string> response_mac(const AuthenticatedResponse& response,
                                                     std::string_view node_key);
std::expected<AuthenticatedResponse, std::string> sign_response(const base::text::Uuid& request_nonce,
                                                                base::json::Value body, std::string_view node_key);
std::expected<void, std::string> verify_response(const AuthenticatedResponse& response,
                                                 const base::text::Uuid& request_nonce, std::string_view node_key);

}  // namespace edge::ipc
