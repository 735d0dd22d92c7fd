/*
 * Forwards requests of the desktop shell and of generated frames to the platform or the builder,
 * and relays the answers. reverse_proxy first settles who is asking, holds a frame to the routes
 * that frame_may_access grants it, and then hands WebSocket upgrades over or builds a fresh
 * upstream request with the URL from upstream_url. Answers lose their cookies, which are stored in
 * the desktop instead, and reach the browser as rewritten HTML, as one whole body or as a stream.
 * The LocalServerState supplies the base URLs, the frame token table and the secret stores used on
 * the way.
 */
#include "desktop/server/proxy/reverse_proxy.hpp"

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/net/url.hpp"
#include "base/rt/clock.hpp"
#include "base/text/ascii.hpp"
#include "base/text/uuid.hpp"
#include "desktop/server/guards.hpp"
#include "desktop/server/probes.hpp"
#include "desktop/server/proxy/callbacks.hpp"
#include "desktop/server/proxy/cookies.hpp"
#include "desktop/server/proxy/frame_boot.hpp"
#include "desktop/server/proxy/frames.hpp"
#include "desktop/server/proxy/tokens.hpp"
#include "desktop/server/proxy/upstream_client.hpp"
#include "desktop/server/proxy/websocket.hpp"

namespace desktop::server::proxy {

namespace {

using base::rt::Task;
using base::text::Uuid;

// Has no trailing slash because it goes through at_or_below, which checks the boundary itself;
// kPublishedPrefix is matched with starts_with and so carries its own slash.
constexpr std::string_view kBuilderPrefix = "/api/frontend-builder";
constexpr std::string_view kPublishedPrefix = "/published-chat/";
constexpr std::string_view kSignOutPrefix = "/api/auth/logout";
constexpr std::string_view kPresignSuffix = "/chat-files/presign";
constexpr std::uint16_t kAppsPort = 8080;

// The character after `x` must be a slash: "/preview/a" is below "/preview", but "/previews" is
// not. The size comparison comes first so that the index stays in range.
bool below(std::string_view path, std::string_view x) {
  return path.size() > x.size() && path.starts_with(x) && path[x.size()] == '/';
}
bool at_or_below(std::string_view path, std::string_view x) { return path == x || below(path, x); }

bool is_one_of(std::string_view method, std::initializer_list<std::string_view> methods) {
  for (auto m : methods) {
    if (method == m) return true;
  }
  return false;
}
bool is_read(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The "/"-separated segments after the leading "/".
std::vector<std::string_view> segments_of(std::string_view path) {
  // Empty segments are kept, so "/a//b/" gives "a", "", "b" and "", and an empty path gives one
  // empty segment. The views point into the text of `path` and must not outlive it.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

std::optional<Uuid> uuid_of(std::string_view segment) {
  auto u = Uuid::parse(segment);
  if (!u) return std::nullopt;
  return *u;
}
bool is_uuid(std::string_view segment) { return uuid_of(segment).has_value(); }
// Compares parsed ids rather than text, so any spelling that Uuid::parse accepts for the frame's
// agent will match.
bool is_agent(std::string_view segment, const FrameTarget& target) {
  const auto u = uuid_of(segment);
  return u && *u == target.agent_id;
}

// Whether `path` is `prefix` followed by exactly the segments that `pattern` names ("{uuid}", "{agent}" or
// literal text).
bool matches(std::string_view path, std::initializer_list<std::string_view> pattern, const FrameTarget& target) {
  // Equal counts are required, so a trailing slash already fails: "/api/collections/<id>/" has
  // four segments against a pattern of three.
  const auto segs = segments_of(path);
  if (segs.size() != pattern.size()) return false;
  std::size_t i = 0;
  for (auto p : pattern) {
    const auto s = segs[i++];
    if (p == "{uuid}") {
      if (!is_uuid(s)) return false;
    } else if (p == "{agent}") {
      if (!is_agent(s, target)) return false;
    } else if (s != p) {
      return false;
    }
  }
  return true;
}

bool is_websocket_upgrade(const Request& request) {
  const auto upgrade = request.header("upgrade");
  return upgrade && visible_ascii(*upgrade) && base::text::equals_ignore_ascii_case(*upgrade, "websocket");
}

Response upstream_failure(std::string_view text) {
  return Response::text(502, std::string(texts::upstream_error) + std::string(text));
}

// Upstream headers that never reach the browser: the layer frames the body itself, and the platform's cookies
// stay in the desktop.
bool dropped_answer_header(std::string_view name, bool frame) {
  using namespace std::string_view_literals;
  // With content-length gone, the length sent to the browser can differ from the upstream's, which
  // the HTML rewrite relies on. For a frame the upstream's Referrer-Policy goes as well, so that
  // it cannot stand beside the one set for HTML below.
  for (const auto n : {"connection"sv, "content-length"sv, "set-cookie"sv, "transfer-encoding"sv}) {
    if (base::text::equals_ignore_ascii_case(name, n)) return true;
  }
  return frame && base::text::equals_ignore_ascii_case(name, "referrer-policy"sv);
}

// One piece of the upstream body at a time: the next is asked for only once this one is written.
Task<std::expected<std::optional<std::string>, std::string>> next_chunk(UpstreamAnswer answer) {
  // `answer` is taken by value so that the coroutine holds its own copy while it is suspended.
  auto chunk = co_await answer.read_chunk();
  if (!chunk) co_return std::unexpected(chunk.error().text());
  co_return std::move(*chunk);
}

}  // namespace

bool builder_on_platform(std::string_view platform_base, std::string_view builder_base) {
  if (builder_base.empty() || builder_base == platform_base) return true;
  if (!builder_base.starts_with(platform_base)) return false;
  const auto rest = builder_base.substr(platform_base.size());
  return rest == "/frontend-builder" || rest == "/api/frontend-builder";
}

namespace {

// The pieces one after the other, in one allocation.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const auto p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (const auto p : pieces) out += p;
  return out;
}

}  // namespace

// Maps a local URI to its upstream URL. The builder and published paths are decided first, then
// the optional removal of "/api", and what is left is appended to the platform base unchanged.
std::string upstream_url(const LocalServerState& state, std::string_view uri) {
  const std::string_view b = strip_trailing_slashes(state.api_base);
  const std::string_view f = strip_trailing_slashes(state.builder_base);
  const auto qmark = uri.find('?');
  std::string_view path = uri.substr(0, qmark);
  if (path.empty()) path = "/";
  std::string kept;
  // The frame token belongs to the desktop alone and is taken out before the query goes upstream.
  // If nothing else was in the query, the "?" goes too.
  if (qmark != std::string_view::npos) kept = strip_frame_token_params(uri.substr(qmark + 1));
  const std::string_view q = kept.empty() ? std::string_view() : std::string_view("?");
  const auto or_root = [](std::string_view rest) { return rest.empty() ? std::string_view("/") : rest; };
  const bool on_platform = builder_on_platform(b, f);
  // Only the builder's own subtree: "/api/frontend-builder@evil.example/x" must not pick another host.
  if (at_or_below(path, kBuilderPrefix)) {
    // With a separate builder the prefix is cut: "/api/frontend-builder/projects/1" becomes
    // "/projects/1" under the builder base, and the bare prefix becomes "/".
    if (on_platform) return joined({b, path, q, kept});
    return joined({f, or_root(path.substr(kBuilderPrefix.size())), q, kept});
  }
  if (path.starts_with(kPublishedPrefix)) {
    const auto rest = path.substr(kPublishedPrefix.size());
    // A separate builder serves this subtree under another name, so "/published-chat/abc" becomes
    // "/published/abc" there.
    return on_platform ? joined({b, kPublishedPrefix, rest, q, kept}) : joined({f, "/published/", rest, q, kept});
  }
  // Has to come after the builder branch, or "/api/frontend-builder" would lose its "/api" here.
  if (state.strip_api_prefix) {
    if (path.starts_with("/api")) return joined({b, or_root(path.substr(4)), q, kept});
    if (path.starts_with("/apps/")) {
      // App paths go to an origin derived from the platform base, without any path that the base
      // has. If no origin can be derived, the plain join below is used.
      if (auto origin = parse_origin(b, kAppsPort)) return joined({*origin, path, q, kept});
    }
  }
  return joined({b, path, q, kept});
}

// Used in two places: to keep the shell from loading such content on its own origin, and to pick
// the HTML that receives the boot tag.
bool is_generated_content_path(std::string_view path) {
  if (path.starts_with(kPublishedPrefix) || path.starts_with("/apps/")) return true;
  constexpr std::string_view kProjects = "/api/frontend-builder/projects/";
  if (!path.starts_with(kProjects)) return false;
  const auto rest = path.substr(kProjects.size());
  // Skips the project id, whatever it is: "p1/preview/index.html" leaves "/preview/index.html",
  // which passes, while "p1/previews" does not.
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  return at_or_below(rest.substr(slash), "/preview");
}

// The allow list of a frame, tried from top to bottom; a path that no rule grants is refused at
// the end. Several rules return as soon as the path matches, so a wrong method is refused there
// and does not go on to later rules.
bool frame_may_access(const FrameTarget& target, std::string_view method, std::string_view path) {
  // Must come first, because the rules below compare raw text: "/apps/demo/../x" would otherwise
  // count as below the scope "/apps/demo".
  if (!is_safe_frame_path(path)) return false;
  if (at_or_below(path, target.scope)) return is_read(method);

  for (std::string_view ws : {"/api/chat/ws/", "/api/chat/personal/v3/ws/"}) {
    if (!path.starts_with(ws)) continue;
    // What follows must be one UUID segment, and it must be the frame's own agent.
    const auto id = path.substr(ws.size());
    if (id.find('/') == std::string_view::npos && is_uuid(id)) return method == "GET" && is_agent(id, target);
  }
  if (path == "/api/chat/stream" || path == "/api/chat/personal/v3/stream") return false;

  // The boundary check keeps the slug "demo" from also opening "/api/system-agents/demo2".
  if (target.surface == PreviewKind::system_agent && target.slug &&
      at_or_below(path, "/api/system-agents/" + *target.slug) &&
      is_one_of(method, {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH"})) {
    return true;
  }

  // "{agent}" has to be the frame's own agent, while "{uuid}" accepts any well-formed id.
  if (is_read(method) &&
      (path == "/api/auth/me" || matches(path, {"api", "agents", "{agent}"}, target) ||
       matches(path, {"api", "agent-files", "{agent}", "download"}, target) ||
       matches(path, {"api", "agent-files", "{agent}", "list"}, target) ||
       matches(path, {"api", "conversations", "{uuid}", "artifacts"}, target) ||
       matches(path, {"api", "conversations", "{uuid}", "artifacts", "{uuid}", "content"}, target))) {
    return true;
  }

  // Every path through this block returns. Beyond the two model lists, a published frame reaches
  // only the subtree of its own slug; a system agent has a slug too, but no subtree is set for it,
  // so it is refused.
  if (path.starts_with("/api/public/")) {
    if (path == "/api/public/media-models" || path == "/api/public/voice-models") return is_read(method);
    if (!target.slug) return false;
    std::string subtree;
    if (target.surface == PreviewKind::published_agent) subtree = "/api/public/agents/" + *target.slug;
    if (target.surface == PreviewKind::published_team) subtree = "/api/public/teams/" + *target.slug;
    if (subtree.empty() || !at_or_below(path, subtree)) return false;
    if (is_read(method)) return true;
    // A POST needs one of these exact endings; on the subtree itself `rest` is empty and the POST
    // is refused.
    const auto rest = path.substr(subtree.size());
    return method == "POST" && (rest == "/join" || rest == "/end-user-invites/accept" ||
                                (target.surface == PreviewKind::published_agent && rest == "/auth"));
  }

  if (matches(path, {"api", "collections", "{uuid}"}, target)) return is_read(method);
  if (matches(path, {"api", "conversations", "{uuid}"}, target)) return is_one_of(method, {"GET", "DELETE", "HEAD"});
  if (matches(path, {"api", "conversations", "{uuid}", "title"}, target)) return method == "PUT";
  if (matches(path, {"api", "conversations", "{uuid}", "messages"}, target)) return method == "DELETE";
  if (matches(path, {"api", "generated-files", "{uuid}", "download"}, target)) return is_read(method);

  constexpr std::string_view kAgents = "/api/agents/";
  if (!path.starts_with(kAgents)) return false;
  const auto after = path.substr(kAgents.size());
  const auto slash = after.find('/');
  // The bare "/api/agents/<agent>" has no slash left and stops here; reading it was already
  // granted above.
  if (slash == std::string_view::npos || !is_agent(after.substr(0, slash), target)) return false;
  const auto rest = after.substr(slash + 1);
  // `exact` compares the whole remainder, while the entries given to `prefix` end in a slash.
  // "state/x" can thus be read through the prefix, but "state" needs its own exact entry, which
  // reads have and POST does not.
  const auto exact = [&](std::initializer_list<std::string_view> list) {
    for (auto e : list) {
      if (rest == e) return true;
    }
    return false;
  };
  const auto prefix = [&](std::initializer_list<std::string_view> list) {
    for (auto p : list) {
      if (rest.starts_with(p)) return true;
    }
    return false;
  };
  if (is_read(method)) {
    return exact({"files", "state", "documents", "collections", "chat-settings", "conversations", "media-jobs",
                  "media-plans", "integrations/google/oauth/start", "integrations/google/connection"}) ||
           prefix({"state/", "db/", "media-jobs/", "media-plans/", "backend/covers/"});
  }
  if (method == "POST") {
    return exact({"conversations", "documents/presign", "documents/confirm", "chat-files/presign", "media-jobs",
                  "media-plans"}) ||
           prefix({"state/", "db/", "media-jobs/", "media-plans/"});
  }
  if (method == "PUT") return prefix({"state/", "db/", "chat-files/upload/uploads/"});
  if (method == "DELETE" || method == "PATCH") return prefix({"state/", "db/"});
  return false;
}

Task<Response> reverse_proxy(const LocalServerState& state, Request& request) {
  const std::string path(request.path());
  const auto clock = base::rt::clock_of(co_await boost::asio::this_coro::executor);

  // Who is asking: the shell (its boot cookie, or the sign-in callbacks), or a frame by its token.
  const bool shell = has_boot_cookie(state, request) ||
                     (is_desktop_shell_host(state, request) && is_public_callback_path(path));
  // Looked up for the shell as well: a valid token makes the request a frame's, with a frame's
  // limits, even when the boot cookie is there too.
  const auto presented = presented_frame_token(state, request, clock->now());
  if (!presented) {
    if (!shell) co_return Response::text(403, std::string(texts::missing_authorization));
    // The shell may not load generated content under its own origin; it has to open it on a frame
    // host.
    if (is_generated_content_path(path)) co_return Response::text(403, std::string(texts::frame_origin_required));
  } else {
    if (!frame_may_access(presented->target, request.method(), path)) {
      co_return Response::text(403, std::string(texts::frame_route_refused));
    }
    const auto header = request.header(kFrameTokenHeader);
    // Here the token came through the Referer alone. The redirect puts it into the URL, so
    // "/apps/demo/a" is asked for again with the token in its query, and the Referer of what that
    // page loads can carry it in turn. The second request has the parameter and does not come back
    // here.
    if (is_read(request.method()) && !sole_frame_token_param(request.query().value_or("")) &&
        (!header || !visible_ascii(*header))) {
      if (frame_token_from_referer(state, request)) {
        Response r = Response::empty(307);
        r.header("Location", append_query_param(request.target(), presented->token));
        r.header("Cache-Control", "no-store");
        co_return r;
      }
    }
  }
  const bool frame = presented.has_value();

  // `presented` lives in this coroutine, so the pointer to its target stays valid across the
  // await; null stands for the shell.
  if (is_websocket_upgrade(request)) {
    Response r = co_await proxy_websocket(state, request, frame ? &presented->target : nullptr);
    co_return r;
  }

  const auto url = upstream_url(state, request.target());
  const bool sign_out = path.starts_with(kSignOutPrefix);
  if (sign_out) {
    // Done before anything is sent, so open frames lose their tokens even if the upstream cannot
    // be reached.
    clear_continuations(state);
    clear_frame_tokens(*state.frame_tokens);
  }

  UpstreamRequest up;
  up.method = request.method();
  up.url = url;
  // Parsed once, for the session's check and for the exchange, and kept here until the answer's head.
  const auto parsed_url = base::net::Url::parse(url);
  const base::net::Url* parsed = parsed_url ? &*parsed_url : nullptr;
  up.parsed_url = parsed;
  // Of the browser's headers only these two are copied as they are. The cookie is worked out
  // separately below, and the Referer and the token header stay behind.
  for (std::string_view name : {"Content-Type", "Accept"}) {
    if (auto v = request.header(name)) up.headers.push_back({std::string(name), std::string(*v)});
  }
  if (path.ends_with(kPresignSuffix)) up.headers.push_back({"X-Velmor-Desktop-Upload", "true"});
  // Two layers of optional: the outer one is empty when the answer needs an await, the inner one
  // when there is no cookie to send.
  auto cookie = upstream_headers_at_once(state, request.headers(), url, parsed);
  if (!cookie) cookie = co_await upstream_headers(state, request.headers(), url, parsed);
  if (*cookie) {
    // Over plain http the session may only reach a listener of this computer (the session's own check), and
    // there only one of this user's: the exchange looks once it is connected, with this to send otherwise.
    if (parsed && parsed->scheme() == "http") {
      auto without = cookie_without_session(**cookie);
      // A shorter text means that a session was taken out; only then is a fallback needed. This
      // has to precede the move of the cookie below.
      if (without.size() != (*cookie)->size()) up.cookie_for_another_user = std::move(without);
    }
    up.headers.push_back({"Cookie", std::move(**cookie)});
  }

  // The body whole, before anything goes upstream; a declared length over the limit is never read.
  if (!request.body_done()) {
    auto body = co_await request.read_body(kProxyBodyLimit);
    if (body.state == ReadBody::State::too_long) {
      co_return upstream_failure("request body is larger than 67108864 bytes");
    }
    if (body.state == ReadBody::State::failed) co_return upstream_failure(body.error);
    up.body = std::move(body.bytes);
  }

  up.timeout = state.upstream_deadline;
  // `up` is moved, but its parsed_url still points at the local above, which lives until this
  // coroutine ends.
  auto sent = co_await send_upstream(std::move(up));
  if (!sent) co_return upstream_failure(sent.error().text());
  UpstreamAnswer answer = std::move(*sent);

  // Has to run before take_headers, since Set-Cookie lines are dropped from the browser's answer
  // and would be lost. If storing them fails, the browser gets a 502 instead of an answer that
  // looks complete.
  if (sets_cookies(answer.headers())) {
    auto kept = co_await capture_session_cookies(state, answer.headers());
    if (!kept) co_return upstream_failure(kept.error().display());
  }
  if (sign_out) {
    // Comes after the capture above, so a session cookie set by the sign-out answer itself is
    // removed as well. The upstream status plays no part, but if the exchange failed, this point
    // is not reached and the stored session remains.
    for (const auto& store : {state.credential_store, state.file_secret_store}) {
      if (!store) continue;
      auto gone = co_await write_secret(store, edge::secrets::session_name, std::nullopt);
      if (!gone) co_return upstream_failure(gone.error().display());
    }
  }

  const auto status = answer.status();
  const auto type = answer.header("content-type");
  // Worked out before take_headers, while the content type can still be read from the answer. The
  // prefix test lets "text/html; charset=utf-8" through.
  const bool frame_html = frame && is_generated_content_path(path) && status >= 200 && status < 300 && type &&
                          visible_ascii(*type) && type->starts_with("text/html");
  // The answer's lines are not asked for again: they move into the browser's answer.
  HeaderLines headers;
  auto lines = answer.take_headers();
  // One more than the upstream's lines, for the Referrer-Policy that a frame's HTML gets.
  headers.reserve(lines.size() + 1);
  for (auto& h : lines) {
    if (!dropped_answer_header(h.name, frame)) headers.emplace_back(std::move(h.name), std::move(h.value));
  }

  if (frame_html) {
    // The page is read whole because the boot tag is inserted into its text; one over the limit
    // becomes a 502.
    auto html = co_await answer.read_all(kProxyBodyLimit);
    if (!html) co_return upstream_failure(html.error().text());
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    // Under this policy the browser sends the full URL, token included, as the Referer to the
    // frame's own origin and no Referer to other origins. That is what lets the page's subrequests
    // be recognised.
    r.header("Referrer-Policy", "same-origin");
    r.body = inject_frame_boot_tag(std::move(*html));
    r.keep = answer.connection();
    co_return r;
  }

  // A small answer is often whole by the time its head is read: it goes out at once, in one write with the
  // head, rather than as chunks that each cost the browser a read. (HEAD, 204 and 304 keep the streamed form,
  // whose head declares no length of its own.)
  if (answer.body_arrived() && request.method() != "HEAD" && status >= 200 && status != 204 && status != 304) {
    // The size limit holds here too, although the bytes are already in memory.
    auto whole = answer.take_arrived_body(kProxyBodyLimit);
    if (!whole) co_return upstream_failure(whole.error().text());
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(*whole);
    r.keep = answer.connection();
    co_return r;
  }

  // Captures `answer` by value, because the producer is called after this coroutine has returned.
  const BodyProducer producer = [answer] { return next_chunk(answer); };
  Response r = Response::streamed(status, producer);
  r.headers = std::move(headers);
  co_return r;
}

}  // namespace desktop::server::proxy
