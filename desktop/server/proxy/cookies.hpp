// The platform's cookies live in the desktop, never in the browser: the session in the secret stores under
// "velmor/session", every other platform cookie in the server's in-memory jar. This builds the Cookie value of
// an upstream request and takes the cookies of an upstream answer.
//
//   auto cookie = co_await proxy::upstream_headers(state, request.headers(), url);
//   ... send upstream ...
//   if (auto kept = co_await proxy::capture_session_cookies(state, response.headers()); !kept) -> 502
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/http_client.hpp"
#include "base/rt/task.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/state.hpp"
#include "edge-core/error.hpp"

namespace base::net {
class Url;
}

namespace desktop::server::proxy {

// The Cookie value for a request to `upstream_url`: the browser's cookies (its first Cookie line, without
// `edge` and `session`), then the jar's, then the stored session; none when there is nothing to send. The
// session goes only to an https URL or plain http on this computer; otherwise it is left out and the log says
// so once per origin. A store that cannot be read adds no session.
base::rt::Task<std::optional<std::string>> upstream_headers(const LocalServerState& state, const HeaderLines& headers,
                                                            std::string_view upstream_url);
// The same for a URL its caller has parsed already (a text that does not parse gets no session).
base::rt::Task<std::optional<std::string>> upstream_headers(const LocalServerState& state, const HeaderLines& headers,
                                                            std::string_view upstream_url,
                                                            const base::net::Url* parsed);
// The same at once where the session store answers without a wait (the file store, or no session to send);
// nothing where it has to be asked on the blocking pool.
std::optional<std::optional<std::string>> upstream_headers_at_once(const LocalServerState& state,
                                                                   const HeaderLines& headers,
                                                                   std::string_view upstream_url,
                                                                   const base::net::Url* parsed);

// A Cookie value that `upstream_headers` made, without the session; empty when nothing else is left.
std::string cookie_without_session(std::string_view cookie);

// Takes every Set-Cookie of an upstream answer, in order: `session` into both stores (credential store first) or
// out of them, others into or out of the jar, `edge` never. A change of the session drops every frame token and
// every continuation lease. The first failing store operation ends it; what came before stays applied.
base::rt::Task<std::expected<void, edge::EdgeError>> capture_session_cookies(const LocalServerState& state,
                                                                             const base::net::Headers& headers);
// Whether the head has a Set-Cookie line at all: without one there is nothing to capture.
bool sets_cookies(const base::net::Headers& headers);

// Drops every continuation lease of personal model runs, when the server runs inside the application.
void clear_continuations(const LocalServerState& state);

// The secret stores' calls are D-Bus round trips or file writes flushed to disk: they run on the blocking pool,
// except a read of the file store, which is one small file.
base::rt::Task<std::expected<std::optional<std::string>, edge::EdgeError>> read_secret(
    std::shared_ptr<edge::secrets::SecretStore> store, std::string_view key);
// The same read when it needs no trip to the pool (the file store's), answered at once; none otherwise.
std::optional<std::expected<std::optional<std::string>, edge::EdgeError>> read_secret_at_once(
    const std::shared_ptr<edge::secrets::SecretStore>& store, std::string_view key);
base::rt::Task<std::expected<void, edge::EdgeError>> write_secret(std::shared_ptr<edge::secrets::SecretStore> store,
                                                                  std::string_view key,
                                                                  std::optional<std::string> value);

}  // namespace desktop::server::proxy
