/*
 * Decides from the path alone whether it is a public callback: one of five fixed paths, compared
 * byte for byte, or the agent skill pattern.
 */
#include "desktop/server/proxy/callbacks.hpp"

#include <array>

namespace desktop::server::proxy {

bool is_public_callback_path(std::string_view path) {
  static constexpr std::array<std::string_view, 5> kExact{
      "/auth/google/callback",   "/auth/github/callback", "/auth/microsoft/callback",
      "/api/mcp-oauth/callback", "/api/integrations/google/oauth/callback",
  };
  for (auto p : kExact) {
    if (path == p) return true;
  }
  // /api/agents/{agent}/skills/{skill}/oauth/callback
  constexpr std::string_view kAgents = "/api/agents/";
  if (!path.starts_with(kAgents)) return false;
  std::string_view rest = path.substr(kAgents.size());
  std::array<std::string_view, 5> seg;
  // The first four segments must end in a slash and the fifth must hold none, so
  // "a/skills/s/oauth/callback" splits into five, while a shorter path or a further "/x" is
  // refused.
  for (std::size_t i = 0; i < seg.size(); ++i) {
    const auto slash = rest.find('/');
    if (i + 1 == seg.size()) {
      if (slash != std::string_view::npos) return false;
      seg[i] = rest;
    } else {
      if (slash == std::string_view::npos) return false;
      seg[i] = rest.substr(0, slash);
      rest.remove_prefix(slash + 1);
    }
  }
  return !seg[0].empty() && seg[1] == "skills" && !seg[2].empty() && seg[3] == "oauth" && seg[4] == "callback";
}

}  // namespace desktop::server::proxy
