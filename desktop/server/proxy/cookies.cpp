/*
 * Carries cookies between the browser, the platform and the stores. On the way out,
 * upstream_headers merges the browser's cookies, the shared jar and the stored session into one
 * Cookie value, adding the session only for a URL that passes the security check. On the way back,
 * capture_session_cookies writes the platform's session to both secret stores and puts its other
 * cookies in the jar. Secret reads are answered at once where the store allows it and otherwise go
 * to the blocking pool. The jar is shared, so it is touched only under its mutex.
 */
#include "desktop/server/proxy/cookies.hpp"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/log/log.hpp"
#include "base/net/url.hpp"
#include "base/rt/blocking.hpp"
#include "base/text/ascii.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/server/guards.hpp"
#include "desktop/server/proxy/tokens.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/velmor/request.hpp"
#include "platform/ui/app.hpp"

namespace desktop::server::proxy {

namespace {

using base::rt::Task;
using edge::EdgeError;

constexpr std::string_view kSession = "session";
constexpr std::string_view kBoot = "edge";

// Logged once per upstream origin that is neither https nor this computer.
void note_session_withheld(std::string_view upstream_url) {
  static std::mutex mutex;
  static std::set<std::string> told;
  // URLs that do not parse share the one key "null", so together they are logged once.
  auto url = base::net::Url::parse(upstream_url);
  std::string origin = url ? url->origin() : std::string("null");
  {
    // insert reports whether the origin is new, so check and entry are one step under the lock;
    // the log is written after the lock is released.
    std::lock_guard lock(mutex);
    if (!told.insert(origin).second) return;
  }
  base::log::warn(kLogTarget, "platform session withheld from an insecure upstream", {{"origin", origin}});
}

std::string_view trim_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// Turns a failed trip to the blocking pool into a secret error, so callers deal with one error
// type.
EdgeError blocking_failure(const base::rt::Error& e) { return EdgeError::secret(e.message()); }

}  // namespace

// Drops each session pair and leaves the others in order: "a=1; session=x; b=2" gives "a=1; b=2".
// Pairs are split at "; " exactly.
std::string cookie_without_session(std::string_view cookie) {
  std::string out;
  while (!cookie.empty()) {
    const auto end = cookie.find("; ");
    const auto pair = cookie.substr(0, end);
    // The "=" must follow the name directly, so a cookie such as "sessionid=1" is kept.
    if (!(pair.starts_with(kSession) && pair.substr(kSession.size()).starts_with('='))) {
      if (!out.empty()) out += "; ";
      out += pair;
    }
    if (end == std::string_view::npos) break;
    cookie.remove_prefix(end + 2);
  }
  return out;
}

// Three layers of result: an empty outer optional means the store has to be asked on the blocking
// pool, the expected holds a read error, and an empty inner optional means no such secret.
std::optional<std::expected<std::optional<std::string>, EdgeError>> read_secret_at_once(
    const std::shared_ptr<edge::secrets::SecretStore>& store, std::string_view key) {
  // The file store answers from memory while its folder's notices show no change, and from one small file read
  // whole after one: a trip to the blocking pool and back would cost the request several times either.
  if (dynamic_cast<edge::secrets::FileSecretStore*>(store.get())) return store->get(key);
  return std::nullopt;
}

Task<std::expected<std::optional<std::string>, EdgeError>> read_secret(std::shared_ptr<edge::secrets::SecretStore> store,
                                                                       std::string_view key) {
  if (auto now = read_secret_at_once(store, key)) co_return std::move(*now);
  // Named first: GCC 12 destroys a capturing temporary of a co_await expression twice.
  auto job = [store, k = std::string(key)] { return store->get(k); };
  // The job holds its own share of the store and a copy of the key, so it does not depend on the
  // caller's view while it runs on another thread.
  auto done = co_await base::rt::spawn_blocking(std::move(job));
  if (!done) co_return std::unexpected(blocking_failure(done.error()));
  co_return std::move(*done);
}

// Stores the value, or removes the key when there is none, always on the blocking pool.
Task<std::expected<void, EdgeError>> write_secret(std::shared_ptr<edge::secrets::SecretStore> store,
                                                  std::string_view key, std::optional<std::string> value) {
  auto job = [store, k = std::string(key), v = std::move(value)]() -> std::expected<void, EdgeError> {
    return v ? store->set(k, *v) : store->remove(k);
  };
  auto done = co_await base::rt::spawn_blocking(std::move(job));
  if (!done) co_return std::unexpected(blocking_failure(done.error()));
  co_return std::move(*done);
}

void clear_continuations(const LocalServerState& state) {
  if (!state.app) return;
  auto edge = state.app->try_state<state::EdgeState>();
  if (edge && edge->continuations) edge::personal_runtimes::model_run_continuation::clear_all(*edge->continuations);
}

Task<std::optional<std::string>> upstream_headers(const LocalServerState& state, const HeaderLines& headers,
                                                  std::string_view upstream_url) {
  // The parsed URL stays in this coroutine's frame until the inner task is done, so the pointer
  // passed on remains valid; it is null when parsing failed.
  const auto parsed = base::net::Url::parse(upstream_url);
  const base::net::Url* url = parsed ? &*parsed : nullptr;
  auto out = co_await upstream_headers(state, headers, upstream_url, url);
  co_return out;
}

namespace {

// The Cookie value of the browser's first Cookie line (without `edge` and `session`), the jar's and the session.
std::optional<std::string> cookie_value(const LocalServerState& state, const HeaderLines& headers,
                                        std::optional<std::string> session) {
  // Later entries replace earlier ones of the same name: the browser's first, then the jar's, then
  // the session. With "a=1; edge=x; b=2" from the browser, b=3 in the jar and the session S, the
  // result is "a=1; b=3; session=S", sorted by name.
  std::map<std::string, std::string> cookies;
  for (const auto& [name, value] : headers) {
    if (!base::text::equals_ignore_ascii_case(name, "cookie")) continue;
    // A first Cookie line that fails this check drops the browser's cookies altogether; later
    // lines are not tried in its place.
    if (!visible_ascii(value)) break;
    std::string_view rest = value;
    while (true) {
      const auto semi = rest.find(';');
      const auto piece = base::text::trim(rest.substr(0, semi));
      if (const auto eq = piece.find('='); eq != std::string_view::npos) {
        const auto n = piece.substr(0, eq);
        if (n != kBoot && n != kSession) cookies.insert_or_assign(std::string(n), std::string(piece.substr(eq + 1)));
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    break;  // the first Cookie line only
  }
  if (state.upstream_cookies) {
    std::lock_guard lock(state.upstream_cookies->mutex);
    for (const auto& [n, v] : state.upstream_cookies->entries) cookies.insert_or_assign(n, v);
  }
  if (session) cookies.insert_or_assign(std::string(kSession), std::move(*session));
  // None, rather than an empty text, tells the caller that there is no cookie to send.
  if (cookies.empty()) return std::nullopt;
  std::string out;
  for (const auto& [n, v] : cookies) {
    if (!out.empty()) out += "; ";
    out.append(n).append("=").append(v);
  }
  return out;
}

// Whether the session may go to the URL; the log says once per origin when it may not.
bool session_goes(std::string_view upstream_url, const base::net::Url* parsed) {
  // A URL that could not be parsed counts as insecure, so the session stays here.
  if (parsed && edge::velmor::request::secure_for_session(*parsed)) return true;
  note_session_withheld(upstream_url);
  return false;
}

// A failed read is treated like a missing session: the request goes out without it instead of
// failing.
std::optional<std::string> stored_session(std::expected<std::optional<std::string>, EdgeError> stored) {
  if (stored && *stored) return std::move(**stored);
  return std::nullopt;
}

}  // namespace

// An empty outer optional means the session must be waited for; an empty inner one is a finished
// answer without cookies.
std::optional<std::optional<std::string>> upstream_headers_at_once(const LocalServerState& state,
                                                                   const HeaderLines& headers,
                                                                   std::string_view upstream_url,
                                                                   const base::net::Url* parsed) {
  // Without a store, or for a URL the session may not go to, the secret is not even read.
  if (!state.credential_store || !session_goes(upstream_url, parsed)) return cookie_value(state, headers, std::nullopt);
  auto now = read_secret_at_once(state.credential_store, edge::secrets::session_name);
  if (!now) return std::nullopt;
  return cookie_value(state, headers, stored_session(std::move(*now)));
}

// The state, headers and URL are held by reference across the wait, so the caller must keep them
// alive until the task ends.
Task<std::optional<std::string>> upstream_headers(const LocalServerState& state, const HeaderLines& headers,
                                                  std::string_view upstream_url, const base::net::Url* parsed) {
  if (auto now = upstream_headers_at_once(state, headers, upstream_url, parsed)) co_return std::move(*now);
  // Only a store that waits gets here, and the URL passed the session's check.
  auto stored = co_await read_secret(state.credential_store, edge::secrets::session_name);
  co_return cookie_value(state, headers, stored_session(std::move(stored)));
}

bool sets_cookies(const base::net::Headers& headers) {
  for (const auto& h : headers) {
    if (base::text::equals_ignore_ascii_case(h.name, "set-cookie")) return true;
  }
  return false;
}

// Handles each Set-Cookie line in turn. Lines that fail the character check or have no "=" are
// skipped, while a secret store that fails ends the whole run with its error, leaving later lines
// unread.
Task<std::expected<void, EdgeError>> capture_session_cookies(const LocalServerState& state,
                                                             const base::net::Headers& headers) {
  for (const auto& h : headers) {
    if (!base::text::equals_ignore_ascii_case(h.name, "set-cookie")) continue;
    const std::string_view line = h.value;
    if (!visible_ascii(line)) continue;
    // Only the part before the first ";" is name and value: sid="abc"; Path=/ gives the name sid
    // and the value abc.
    const auto pair = line.substr(0, line.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = base::text::trim(pair.substr(0, eq));
    const auto value = trim_quotes(base::text::trim(pair.substr(eq + 1)));
    const bool removal = value.empty() || base::text::to_ascii_lower(line).find("max-age=0") != std::string::npos;
    // The platform cannot set a cookie named like the shell's own; it never enters the jar.
    if (name == kBoot) continue;
    if (name == kSession) {
      if (!state.credential_store || !state.file_secret_store) continue;
      // The old value has to be read before the writes below, or a change could no longer be told.
      auto stored = co_await read_secret(state.credential_store, edge::secrets::session_name);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      // A first session, a different one or a removal counts as a change; the same value sent
      // again does not.
      const bool changed = !*stored || removal || **stored != value;
      const std::optional<std::string> next = removal ? std::nullopt : std::optional<std::string>(value);
      for (const auto& store : {state.credential_store, state.file_secret_store}) {
        auto done = co_await write_secret(store, edge::secrets::session_name, next);
        if (!done) co_return std::unexpected(std::move(done.error()));
      }
      // Frame tokens and continuations are dropped only when the session changed, and only after
      // both stores took the new value, so a repeated session leaves them in place.
      if (changed) {
        clear_frame_tokens(*state.frame_tokens);
        clear_continuations(state);
      }
      continue;
    }
    {
      // The lock lives in a block without any co_await, so it is never held while the coroutine is
      // suspended.
      std::lock_guard lock(state.upstream_cookies->mutex);
      if (removal) {
        state.upstream_cookies->entries.erase(std::string(name));
      } else {
        state.upstream_cookies->entries.insert_or_assign(std::string(name), std::string(value));
      }
    }
  }
  co_return std::expected<void, EdgeError>{};
}

}  // namespace desktop::server::proxy
