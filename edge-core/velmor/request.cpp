/*
 * Sends one platform request and turns what comes back into a reply or an error text. Callers
 * first form the route, which encodes the id; send() then resolves the URL, refuses credentials
 * over an insecure one, adds the headers and body, waits for the head, judges the status and reads
 * the body if asked. A failure up to the status check ends the call with an error, whereas a
 * failed body read is handed over inside the reply.
 */
#include "edge-core/velmor/request.hpp"

#include <boost/asio.hpp>

#include <utility>
#include <variant>

#include "base/net/url.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/select.hpp"
#include "base/text/percent.hpp"
#include "edge-core/velmor/loopback.hpp"
#include "edge-core/velmor/texts.hpp"

namespace asio = boost::asio;

namespace edge::velmor::request {

namespace {

// Runs `op` until `deadline` on the runtime's clock; past it the operation is abandoned and reads as the HTTP
// client's own time-out. The client's limit covers connecting, the head and the body, so one deadline spans
// both waits.
template <typename T>
asio::awaitable<std::expected<T, base::net::HttpError>> within(base::rt::Instant deadline,
                                                               asio::awaitable<std::expected<T, base::net::HttpError>> op) {
  // Two layers again: an empty outer result means that the deadline passed, while an error of the
  // operation itself stays inside and is returned unchanged.
  auto outcome = co_await base::rt::timeout_at(deadline, std::move(op));
  if (!outcome) co_return std::unexpected(base::net::HttpError{base::net::HttpErrorKind::Timeout, {}});
  co_return std::move(*outcome);
}

}  // namespace

// A text that does not parse as a URL counts as not secure.
bool secure_for_session(std::string_view url) {
  auto parsed = base::net::Url::parse(url);
  return parsed && secure_for_session(*parsed);
}

bool secure_for_session(const base::net::Url& url) {
  if (url.scheme() == "https") return true;
  const auto host = url.host();
  return url.scheme() == "http" && host && is_loopback_host(*host);
}

std::optional<std::string> path_segment(std::string_view id) {
  // Dots are unreserved characters, so encoding would leave "." and ".." as they are and they
  // could still change the path. Other ids are encoded: "a/b" becomes "a%2Fb".
  if (id.empty() || id == "." || id == "..") return std::nullopt;
  return base::text::percent_encode_unreserved(id);
}

// The pattern must contain "{}". With "/edge/tasks/{}/result" it is found at 12, so the id "a/b"
// is put between the first 12 characters and the rest from 14 on, giving
// "/edge/tasks/a%2Fb/result".
std::expected<std::string, EdgeError> route_with(std::string_view prefix, std::string_view pattern,
                                                 std::string_view id, std::string_view what) {
  auto segment = path_segment(id);
  if (!segment) return std::unexpected(EdgeError::velmor(texts::bad_path_id(prefix, what)));
  const auto at = pattern.find("{}");
  std::string route(pattern.substr(0, at));
  route += *segment;
  route += pattern.substr(at + 2);
  return route;
}

asio::awaitable<std::expected<Reply, EdgeError>> send(const PlatformClient& client, Call call) {
  const auto fail = [&](std::string text) { return std::unexpected(EdgeError::velmor(std::move(text))); };
  const PlatformClient self = client;  // the caller's reference need not outlive the first wait

  base::net::HttpRequest http;
  http.method = std::move(call.method);
  http.url = co_await self.api_url(call.route);
  const auto clock = co_await base::rt::current_clock();
  // Taken once the URL is known, so the wait for api_url() does not use up the limit. The addition
  // saturates, so a huge timeout cannot wrap into the past.
  const auto deadline = base::rt::saturating_add(clock->now(), self.options().timeout);
  // Checked on the final URL before the headers are built. A call with neither session nor extra
  // headers may go over plain http.
  if ((call.session || !call.extra.empty()) && !secure_for_session(http.url)) {
    co_return fail(texts::insecure_base(call.prefix));
  }
  if (call.session) http.headers.push_back({"cookie", "session=" + *call.session});
  // The extra headers carry the node's secret or proof: no redirect takes them to another origin.
  for (auto& header : call.extra) {
    // The name is copied first because the next line moves the header away.
    http.credential_headers.push_back(header.name);
    http.headers.push_back(std::move(header));
  }
  if (call.json) {
    http.headers.push_back({"content-type", "application/json"});
    http.body = std::move(*call.json);
  }

  auto response = co_await within(deadline, self.http().send(std::move(http)));
  if (!response) co_return fail(texts::transport(call.prefix, response.error().text()));

  Reply reply{response->status(), response->headers(), std::string()};
  if (reply.status == 401 && call.answer_401) co_return reply;
  if (reply.status == 401) {
    // Some operations have no expired-session text; their 401 falls through to the status check
    // below and gets the text for any other status.
    if (auto text = texts::session_expired(call.prefix)) co_return fail(std::string(*text));
  }
  if (reply.status < 200 || reply.status > 299) {
    co_return fail(call.status_error ? call.status_error(call.prefix, reply.status)
                                     : texts::unexpected_status(call.prefix, reply.status));
  }
  // Uses the same deadline, so a slow head leaves less time for the body. An error is stored in
  // the reply rather than failing the call, and the caller chooses its text.
  if (call.body == Body::read) reply.body = co_await within(deadline, response->read_all(kReplyLimit));
  co_return reply;
}

}  // namespace edge::velmor::request
