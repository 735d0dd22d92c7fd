/*
 * Opens generated frames and recognises them again by their token. An open request from the shell
 * is checked, its fields are turned into a FrameTarget, a token is minted for that target and the
 * browser is redirected to a host name derived from it. Later requests on that host pass through
 * presented_frame_token, which finds the target in the state's shared token table and compares its
 * host with the one asked for. Validation has to come before minting, since the stored target is
 * what later requests are measured against.
 */
#include "desktop/server/proxy/frames.hpp"

#include "base/net/url.hpp"
#include "base/text/ascii.hpp"
#include "desktop/server/extract.hpp"
#include "desktop/server/guards.hpp"
#include "desktop/server/proxy/tokens.hpp"

// The build setting; it must equal the namespace the platform derives its system agents' ids under.
#ifndef VELMOR_SYSTEM_AGENT_NAMESPACE
#define VELMOR_SYSTEM_AGENT_NAMESPACE "a251df06-ebfd-41b8-9f0a-e353733f1897"
#endif

namespace desktop::server::proxy {

// Dot segments are compared whole, so "/a/../b" is refused while "/a..b" passes. They matter
// because a path could otherwise start with the permitted prefix and still resolve outside it.
bool is_safe_frame_path(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Catches the escaped forms of dot, slash and backslash, which would pass the segment check and
  // turn into the real characters on a later decoding. Lower-casing makes %2E and %2e the same.
  const auto lower = base::text::to_ascii_lower(path);
  for (std::string_view bad : {"%2e", "%2f", "%5c"}) {
    if (lower.find(bad) != std::string::npos) return false;
  }
  return true;
}

// Only scheme and port are taken from the setting; the host differs for each target. Without a
// result, opening answers 500 and no presented token is accepted.
std::optional<std::pair<std::string, std::uint16_t>> frame_origin_parts(const LocalServerState& state) {
  auto url = base::net::Url::parse(state.generated_frame_origin);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->port()) return std::nullopt;
  return std::pair{url->scheme(), *url->port()};
}

std::optional<std::string> frame_token_from_referer(const LocalServerState& state, const Request& request) {
  const auto referer = readable_header(request, "referer");
  if (!referer) return std::nullopt;
  auto url = base::net::Url::parse(*referer);
  if (!url) return std::nullopt;
  const auto parts = frame_origin_parts(state);
  const auto host = readable_header(request, "host");
  if (!parts || !host) return std::nullopt;
  if (url->origin() != parts->first + "://" + std::string(*host)) return std::nullopt;
  if (!url->query()) return std::nullopt;
  const auto token = sole_frame_token_param(*url->query());
  if (!token) return std::nullopt;
  return std::string(*token);
}

// A token may come in the header, the query or the Referer, and in several at once. All that are
// present must agree: the header with one value and the Referer with another gives nothing, rather
// than a choice by rank.
std::optional<PresentedToken> presented_frame_token(const LocalServerState& state, const Request& request,
                                                    base::rt::Instant now) {
  if (!is_generated_frame_host(state, request)) return std::nullopt;
  std::optional<std::string> candidates[3];
  candidates[0] = readable_header(request, kFrameTokenHeader);
  if (const auto q = request.query()) {
    if (const auto t = sole_frame_token_param(*q)) candidates[1] = std::string(*t);
  }
  candidates[2] = frame_token_from_referer(state, request);
  // Points into candidates, which must not change from here until the token is copied out below.
  const std::optional<std::string>* first = nullptr;
  for (const auto& c : candidates) {
    if (!c) continue;
    if (!first) {
      first = &c;
    } else if (*c != **first) {
      return std::nullopt;
    }
  }
  if (!first) return std::nullopt;
  const std::string token = **first;
  auto target = look_up_frame_token(*state.frame_tokens, token, now);
  if (!target) return std::nullopt;
  // A live token is not enough: it holds only on the host it was minted for, port included, so it
  // cannot be used on another frame's host. Case is ignored because host names do not depend on
  // it.
  const auto parts = frame_origin_parts(state);
  const auto host = readable_header(request, "host");
  if (!parts || !host ||
      !base::text::equals_ignore_ascii_case(*host, target->host + ":" + std::to_string(parts->second))) {
    return std::nullopt;
  }
  return PresentedToken{token, std::move(*target)};
}

}  // namespace desktop::server::proxy


namespace desktop::server::proxy {

namespace {

// The label begins the frame's host, so two surfaces of one agent get different hosts and thus
// different browser origins. The last return covers a value outside the enumeration.
std::string_view host_label(PreviewKind surface) {
  switch (surface) {
    case PreviewKind::builder_preview: return "builder-preview";
    case PreviewKind::published_agent: return "published-agent";
    case PreviewKind::team_preview: return "team-preview";
    case PreviewKind::published_team: return "published-team";
    case PreviewKind::system_agent: return "system-agent";
  }
  return "builder-preview";
}

// What a request target of the HTTP grammar may hold here: visible ASCII without the space.
bool is_request_target(std::string_view target) {
  for (unsigned char c : target) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// "a1" and "my-app" pass; "a" is too short, "1a" starts with a digit and "App" has a capital.
bool is_slug(std::string_view slug) {
  if (slug.size() < 2 || slug.size() > 32 || slug[0] < 'a' || slug[0] > 'z') return false;
  for (char c : slug) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

// Parsed on the first call and shared after that; the build setting must hold a readable UUID.
const base::text::Uuid& system_agent_namespace() {
  static const base::text::Uuid ns = *base::text::Uuid::parse(VELMOR_SYSTEM_AGENT_NAMESPACE);
  return ns;
}

// Checks the target's text first, then its path and query, then the rules of the surface, and
// returns the text of the first rule broken. The expiry time keeps its default here.
std::expected<FrameTarget, std::string_view> validate_frame_target(const records::FrameTargetQuery& request,
                                                                  const base::text::Uuid& system_namespace) {
  const std::string_view target = request.target;
  // A browser reads "//name/x" as another host, and a parameter placed after '#' would never reach
  // the server.
  if (target.empty() || !target.starts_with('/') || target.starts_with("//") ||
      target.find('#') != std::string_view::npos) {
    return std::unexpected(texts::not_relative);
  }
  // The target is copied into the Location header later, so line breaks and other control
  // characters must stop here.
  if (!is_request_target(target)) return std::unexpected(texts::invalid_target);
  const auto qmark = target.find('?');
  const auto path = target.substr(0, qmark);
  const auto query = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);
  if (!is_safe_frame_path(path)) return std::unexpected(texts::not_allowed);
  // The token parameter is added by the server alone; a target that brings its own is refused. The
  // loop also looks at the last piece, which has no '&' after it.
  if (qmark != std::string_view::npos) {
    std::size_t start = 0;
    while (true) {
      const auto amp = query.find('&', start);
      if (is_frame_token_piece(query.substr(start, amp == std::string_view::npos ? amp : amp - start))) {
        return std::unexpected(texts::not_allowed);
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }

  FrameTarget out;
  const bool with_resource = request.resource_id.has_value();
  switch (request.surface) {
    case PreviewKind::published_agent:
    case PreviewKind::published_team: {
      constexpr std::string_view kPublished = "/published-chat/";
      if (!path.starts_with(kPublished)) return std::unexpected(texts::wrong_family);
      const auto rest = path.substr(kPublished.size());
      // For "/published-chat/abc/page" the segment is abc and the scope "/published-chat/abc"; for
      // "/published-chat/" it is empty and refused.
      const auto segment = rest.substr(0, rest.find('/'));
      if (segment.empty()) return std::unexpected(texts::no_published_segment);
      if (request.surface == PreviewKind::published_team && !with_resource) {
        return std::unexpected(texts::team_needs_resource);
      }
      if (request.surface == PreviewKind::published_agent && with_resource) {
        return std::unexpected(texts::agent_without_resource);
      }
      out.scope = std::string(kPublished) + std::string(segment);
      out.slug = std::string(segment);
      break;
    }
    case PreviewKind::system_agent: {
      if (with_resource) return std::unexpected(texts::system_without_resource);
      constexpr std::string_view kApps = "/apps/";
      if (!path.starts_with(kApps)) return std::unexpected(texts::system_under_apps);
      const auto rest = path.substr(kApps.size());
      const auto slash = rest.find('/');
      // The slash after the slug is required: "/apps/demo/" passes this test and "/apps/demo" does
      // not.
      if (slash == std::string_view::npos || !is_slug(rest.substr(0, slash))) {
        return std::unexpected(texts::system_under_apps);
      }
      const auto slug = rest.substr(0, slash);
      // A version 5 UUID follows from namespace and name alone, so the id can be recomputed from
      // the slug. This ties the agent id to the app path; otherwise one agent's id could be sent
      // with another app's path.
      if (request.agent_id != base::text::Uuid::new_v5(system_namespace, slug)) {
        return std::unexpected(texts::system_agent_mismatch);
      }
      out.scope = std::string(kApps) + std::string(slug);
      out.slug = std::string(slug);
      break;
    }
    case PreviewKind::builder_preview:
    case PreviewKind::team_preview: {
      out.scope = "/api/frontend-builder/projects/" + request.agent_id.to_string() + "/preview";
      // The character after the prefix must be a slash, so "/preview/x" passes and "/previewer"
      // does not. Indexing it stays in range, because a path that starts with the scope but
      // differs from it is longer.
      if (path != out.scope && !(path.starts_with(out.scope) && path[out.scope.size()] == '/')) {
        return std::unexpected(texts::preview_agent_mismatch);
      }
      if (request.surface == PreviewKind::builder_preview) {
        if (with_resource) return std::unexpected(texts::builder_without_resource);
        break;
      }
      if (!with_resource) return std::unexpected(texts::team_preview_needs_resource);
      std::optional<std::string> team;
      int count = 0;
      // The parameter has to occur exactly once. With two, the one compared here might not be the
      // one the platform acts on, so a repeat is refused even if one of them matches.
      for (auto& [name, value] : base::net::parse_form_urlencoded(query)) {
        if (name != "team_id") continue;
        ++count;
        team = std::move(value);
      }
      const auto team_id = count == 1 ? base::text::Uuid::parse(*team) : std::unexpected(std::string());
      if (!team_id || *team_id != *request.resource_id) return std::unexpected(texts::team_preview_mismatch);
      break;
    }
  }
  // Made of surface, agent id and resource id or "none", so frames that differ in one of these do
  // not share an origin. The slug is not part of it.
  out.host = std::string(host_label(request.surface)) + "." + request.agent_id.to_simple() + "." +
             (request.resource_id ? request.resource_id->to_simple() : std::string("none")) + ".localhost";
  out.agent_id = request.agent_id;
  out.resource_id = request.resource_id;
  out.surface = request.surface;
  out.target = request.target;
  return out;
}

// The boot cookie and a Referer from the shell's origin are required. Origin and Sec-Fetch-Dest
// can only refuse: they are compared when sent in readable form, and their absence alone does not
// fail the request.
bool is_trusted_frame_open_request(const LocalServerState& state, const Request& request) {
  if (!has_boot_cookie(state, request)) return false;
  const auto referer = readable_header(request, "referer");
  if (!referer) return false;
  const auto url = base::net::Url::parse(*referer);
  if (!url || url->origin() != state.shell_origin) return false;
  const auto origin = request.header("origin");
  if (origin && visible_ascii(*origin) && *origin != state.shell_origin) return false;
  const auto dest = request.header("sec-fetch-dest");
  if (dest && visible_ascii(*dest) && !base::text::equals_ignore_ascii_case(*dest, "iframe")) return false;
  return true;
}

base::rt::Task<Response> open_generated_frame(const LocalServerState& state, Request& request) {
  if (!is_trusted_frame_open_request(state, request)) co_return Response::text(403, std::string(texts::untrusted_open));
  const auto fields = extract::query<records::FrameTargetQuery>(request);
  if (!fields) co_return Response::text(400, std::string(texts::invalid_frame_request));
  auto target = validate_frame_target(*fields, system_agent_namespace());
  if (!target) co_return Response::text(400, std::string(target.error()));
  const auto parts = frame_origin_parts(state);
  if (!parts) co_return Response::text(500, std::string(texts::frame_origin_unavailable));
  const auto clock = co_await base::rt::current_clock();
  const auto location = parts->first + "://" + target->host + ":" + std::to_string(parts->second);
  // This copy and the location above must be made before the target is moved into the token table
  // on the next step.
  const auto path_and_query = target->target;
  const auto token = mint_frame_token(*state.frame_tokens, std::move(*target), clock->now());
  Response r = Response::empty(307);
  r.header("Location", location + append_query_param(path_and_query, token));
  // The Location holds a freshly minted token; a stored redirect would hand the same one out again
  // after it had expired or been revoked.
  r.header("Cache-Control", "no-store");
  // The request that follows the redirect then names only the shell's origin as its Referer, not
  // the full address of the page.
  r.header("Referrer-Policy", "origin");
  co_return r;
}

}  // namespace desktop::server::proxy
