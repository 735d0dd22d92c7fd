#include "desktop/server/guards.hpp"

#include <array>
#include <charconv>
#include <string>

#include "base/net/url.hpp"
#include "base/text/ascii.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/server/proxy/callbacks.hpp"

namespace desktop::server {

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string_view> readable_header(const Request& request, std::string_view name) {
  auto v = request.header(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return v;
}

namespace {

struct Surface {
  std::string_view name;
  bool resource_is_token;  // else the resource is exactly "none"
};
constexpr std::array<Surface, 5> kSurfaces{{
    {"builder-preview", false},
    {"published-agent", false},
    {"system-agent", false},
    {"team-preview", true},
    {"published-team", true},
}};

}  // namespace

std::string boot_cookie(std::string_view boot_token) {
  return "edge=" + std::string(boot_token) + "; Path=/; HttpOnly; SameSite=Strict";
}

bool is_simple_token(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_shell_only_path(std::string_view path) {
  return path == "/edge" || path.starts_with("/edge/") || path == "/edge-connect" ||
         path == "/__velmor_desktop_boot.js";
}

bool is_desktop_shell_host(const LocalServerState& state, const Request& request) {
  constexpr std::string_view kScheme = "http://";
  if (!std::string_view(state.shell_origin).starts_with(kScheme)) return false;
  const auto expected = std::string_view(state.shell_origin).substr(kScheme.size());
  const auto host = readable_header(request, "host");
  return host && base::text::equals_ignore_ascii_case(*host, expected);
}

std::optional<std::uint16_t> frame_origin_port(std::string_view frame_origin) {
  // Asked on every request, of the one origin the server was started with: the last answer is kept, per thread.
  thread_local std::optional<std::string> asked;
  thread_local std::optional<std::uint16_t> answer;
  if (asked && *asked == frame_origin) return answer;
  auto url = base::net::Url::parse(frame_origin);
  std::optional<std::uint16_t> port;
  if (url && (url->scheme() == "http" || url->scheme() == "https")) port = url->port();
  asked.emplace(frame_origin);
  answer = port;
  return port;
}

bool is_generated_frame_host(const LocalServerState& state, const Request& request) {
  const auto port = frame_origin_port(state.generated_frame_origin);
  if (!port) return false;
  auto host = readable_header(request, "host");
  if (!host) return false;
  char text[8] = {':'};
  const std::string_view ending(text, std::to_chars(text + 1, text + sizeof text, *port).ptr);
  if (!host->ends_with(ending)) return false;
  std::string_view rest = host->substr(0, host->size() - ending.size());
  // "<surface>.<token>.<resource>.localhost": four labels, no more.
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  while (true) {
    if (count == parts.size()) return false;
    const auto dot = rest.find('.');
    parts[count++] = rest.substr(0, dot);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (count != 4 || parts[3] != "localhost" || !is_simple_token(parts[1])) return false;
  for (const auto& s : kSurfaces) {
    if (parts[0] == s.name) return s.resource_is_token ? is_simple_token(parts[2]) : parts[2] == "none";
  }
  return false;
}

bool has_boot_cookie(const LocalServerState& state, const Request& request) {
  if (!is_desktop_shell_host(state, request)) return false;
  const auto cookie = readable_header(request, "cookie");
  if (!cookie) return false;
  std::string_view rest = *cookie;
  while (true) {
    const auto semi = rest.find(';');
    const auto piece = base::text::trim(rest.substr(0, semi));
    const auto eq = piece.find('=');
    if (eq == 4 && piece.substr(0, 4) == "edge" && piece.substr(5) == state.boot_token) return true;
    if (semi == std::string_view::npos) return false;
    rest.remove_prefix(semi + 1);
  }
}

bool query_has_boot_token(std::string_view target, const LocalServerState& state) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view rest = target.substr(q + 1);
  constexpr std::string_view kPrefix = "boot=";
  while (true) {
    const auto amp = rest.find('&');
    const auto piece = rest.substr(0, amp);
    if (piece.starts_with(kPrefix)) return piece.substr(kPrefix.size()) == state.boot_token;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

bool from_foreign_origin(const LocalServerState& state, const Request& request, bool shell_host) {
  // Most requests name no origin (a page's own reads) or their own; the rest is looked at only then.
  const auto origin = request.header("origin");
  if (!origin) return false;
  std::string_view expected = state.shell_origin;
  std::string frame_origin;
  if (!shell_host) {
    // The guard has found a frame host in the Host header: its origin is the frame origin's scheme and that host.
    const auto host = request.header("host");
    const std::string_view frame = state.generated_frame_origin;
    const auto scheme = frame.substr(0, frame.find("://"));
    frame_origin.reserve(scheme.size() + 3 + (host ? host->size() : 0));
    frame_origin.append(scheme).append("://").append(host.value_or(""));
    expected = frame_origin;
  }
  if (*origin == expected) return false;
  const auto& method = request.method();
  if (method == "GET" || method == "HEAD") {
    const auto upgrade = request.header("upgrade");
    if (!upgrade || !base::text::equals_ignore_ascii_case(base::text::trim(*upgrade), "websocket")) return false;
  }
  return !proxy::is_public_callback_path(request.path());
}

std::optional<Response> guard_refusal(const LocalServerState& state, const Request& request) {
  const bool shell = is_desktop_shell_host(state, request);
  if (is_shell_only_path(request.path()) && !shell) return Response::text(403, std::string(texts::shell_required));
  if (!shell && !is_generated_frame_host(state, request)) {
    return Response::text(403, std::string(texts::invalid_host));
  }
  // The boot cookie is sent along by the browser for a page on any port of this computer (one site, whose
  // cookies do not tell ports apart), so the cookie alone does not show that the shell sent a request.
  if (from_foreign_origin(state, request, shell)) return Response::text(403, std::string(texts::foreign_origin));
  return std::nullopt;
}

base::rt::Task<Response> guard_middleware(const LocalServerState& state, Request& request, Next next) {
  if (auto refused = guard_refusal(state, request)) co_return std::move(*refused);
  co_return co_await next(request);
}

Middleware guard_layer() {
  return [](Request& request, Next next) -> base::rt::Task<Response> {
    // The state outlives the request: the router holds it. The router's next step refers to the router only, not
    // to `next`, so its task is handed on without a frame of the guard's own around it.
    if (auto refused = guard_refusal(request.state<LocalServerState>(), request)) {
      return answer_now(std::move(*refused));
    }
    return next(request);
  };
}

}  // namespace desktop::server
