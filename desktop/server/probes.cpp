/*
 * Finds out by GET requests how a platform is reached: whether its API goes without the /api
 * prefix, and which origin serves its builder. Base URLs lose their trailing slashes first, then
 * are either settled from the text alone or probed through a client built by probe_client. Failed
 * sends, unwanted statuses and unreadable bodies turn into an empty optional or a plain no, so the
 * callers pick a fallback instead of handling errors. No state is kept between calls.
 */
#include "desktop/server/probes.hpp"

#include <algorithm>

#include "base/text/ascii.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/velmor/loopback.hpp"
#include "platform/sockets.hpp"

namespace desktop::server {

namespace {

namespace net = base::net;
using base::rt::Task;

// Probe bodies are read up to this much.
constexpr std::size_t kProbeBodyLimit = std::size_t{1} << 20;


// `own_listeners_only`: a connection is made only to a listener of this user's or root's.
net::HttpClient probe_client(const ProbeOptions& options, bool own_listeners_only = false) {
  net::HttpClientOptions o;
  o.timeout = options.timeout;
  o.follow_redirects = false;
  o.resolve = options.resolve;
  if (own_listeners_only) {
    // An ownership check that gives no result counts as a stranger's listener, so the connection
    // is refused.
    o.admit_connection = [](int socket) { return platform::sockets::listener_is_own(socket).value_or(false); };
  }
  return net::HttpClient(std::move(o));
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The status of a GET, or none when no answer came.
Task<std::optional<std::uint16_t>> status_of(const net::HttpClient& client, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  auto res = co_await client.send(std::move(request));
  if (!res) co_return std::nullopt;
  co_return res->status();
}

// The body of a 2xx answer, or none.
Task<std::optional<std::string>> success_body(const net::HttpClient& client, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  auto res = co_await client.send(std::move(request));
  if (!res || !success(res->status())) co_return std::nullopt;
  auto body = co_await res->read_all(kProbeBodyLimit);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

}  // namespace

std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

bool is_loopback_origin(std::string_view text) { return edge::velmor::is_loopback_url(text); }

std::optional<std::string> parse_origin(std::string_view text, std::uint16_t default_port) {
  auto t = strip_trailing_slashes(base::text::trim(text));
  const auto sep = t.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto scheme = t.substr(0, sep);
  auto rest = t.substr(sep + 3);
  const auto authority = rest.substr(0, rest.find('/'));
  // The last colon is taken because an IPv6 host has colons of its own: "[::1]:8000" leaves the
  // host "[::1]".
  const auto colon = authority.rfind(':');
  const auto host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
  const auto lower = base::text::to_ascii_lower(host);
  if (lower != "localhost" && lower != "127.0.0.1" && lower != "[::1]" && lower != "::1") return std::nullopt;
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(default_port);
}

std::vector<std::string> allowed_origins(std::string_view base, std::uint16_t port) {
  std::vector<std::string> out;
  if (auto own = parse_origin(base, port)) out.push_back(std::move(*own));
  out.push_back("http://localhost:" + std::to_string(port));
  out.push_back("http://127.0.0.1:" + std::to_string(port));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Task<bool> probe_api_prefix(std::string base, ProbeOptions options) {
  const std::string b(strip_trailing_slashes(base));
  const auto client = probe_client(options);
  const auto with_prefix = co_await status_of(client, b + "/api/config/platform");
  const auto without = co_await status_of(client, b + "/config/platform");
  // A 2xx under the prefix wins even when both paths answer; with no 2xx from either, a loopback
  // base is taken to need no prefix.
  if (with_prefix && success(*with_prefix)) co_return false;
  if (without && success(*without)) co_return true;
  co_return is_loopback_origin(b);
}

Task<bool> probe_builder_origin(const net::HttpClient& client, std::string origin) {
  // A 2xx alone is not enough: the body must contain "templates", or else that of /health must
  // contain "ok" or "status".
  if (auto body = co_await success_body(client, origin + "/templates");
      body && body->find("templates") != std::string::npos) {
    co_return true;
  }
  auto body = co_await success_body(client, origin + "/health");
  co_return body && (body->find("ok") != std::string::npos || body->find("status") != std::string::npos);
}

Task<std::string> resolve_builder_base(std::string base, std::string configured, ProbeOptions options) {
  const std::string b(strip_trailing_slashes(base));
  const std::string c(strip_trailing_slashes(base::text::trim(configured)));
  if (!c.empty()) co_return c;
  if (!is_loopback_origin(b)) co_return b;
  for (const auto& candidate : allowed_origins(b, options.builder_port)) {
    const auto client = probe_client(options, true);
    if (co_await probe_builder_origin(client, candidate)) co_return candidate;
  }
  if (auto own = parse_origin(b, options.builder_port)) co_return *own;
  co_return "http://localhost:" + std::to_string(options.builder_port);
}

}  // namespace desktop::server
