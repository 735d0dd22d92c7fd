// The one way the platform operations send a request and judge its reply, so that every operation fails with
// the same family of texts (texts.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/http_client.hpp"
#include "edge-core/error.hpp"
#include "edge-core/velmor/client.hpp"

namespace base::net {
class Url;
}

namespace edge::velmor::request {

enum class Body : std::uint8_t { skip, read };

// The most of a platform reply's body that is read.
inline constexpr std::size_t kReplyLimit = std::size_t{8} << 20;

struct Call {
  std::string_view prefix;  // texts::kPollTasks, ...: a constant, never a temporary
  std::string method;
  std::string route;        // formed with path_segment() for every id in it
  // The session token, sent as the cookie "session=<token>". Refused over plain http to a host that is not
  // this computer, like every extra header (the node secret travels there).
  std::optional<std::string> session;
  base::net::Headers extra;          // after the cookie, in order
  std::optional<std::string> json;   // the body, sent as application/json
  Body body = Body::skip;            // read the body of a 2xx reply
  bool answer_401 = false;           // hand a 401 back as a reply instead of failing
  // The text for a status outside 2xx (the 401 text of texts::session_expired comes first).
  std::string (*status_error)(std::string_view prefix, unsigned status) = nullptr;
};

struct Reply {
  std::uint16_t status = 0;
  base::net::Headers headers;
  // Read only for a 2xx reply of a call that asked for it.
  std::expected<std::string, base::net::HttpError> body;
};

// Sends the call under the client's time limit, which covers the body read too.
boost::asio::awaitable<std::expected<Reply, EdgeError>> send(const PlatformClient& client, Call call);

// An id as one path segment: everything but the unreserved characters of RFC 3986 percent-encoded, so that
// "/", "?", "#" and "%" in an id never reach another route. Nothing for an empty id or a dot segment, which no
// encoding keeps in place.
std::optional<std::string> path_segment(std::string_view id);

// The route with each "{}" replaced by one id as a path segment, or the failure text naming `what`.
std::expected<std::string, EdgeError> route_with(std::string_view prefix, std::string_view pattern,
                                                 std::string_view id, std::string_view what);

// Whether a session may be sent to `url`: https, or http to a loopback host.
bool secure_for_session(std::string_view url);
bool secure_for_session(const base::net::Url& url);

}  // namespace edge::velmor::request
