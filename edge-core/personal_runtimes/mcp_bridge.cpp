/*
 * Builds the failures for a capability a runtime lacks and for a provider whose use the user has
 * not enabled; each passes only a code and a text, and the failure's constructor derives the rest.
 */
#include "edge-core/personal_runtimes/mcp_bridge.hpp"

#include <fmt/format.h>

namespace edge::personal_runtimes::mcp_bridge {
namespace {

namespace texts {
constexpr const char* kUnsupported = "{} is not supported by this provider runtime";
constexpr std::string_view kEnableUnverified = "enable unverified integrations in My AI subscriptions first";
}  // namespace texts

}  // namespace

ProviderFailure unsupported_by_runtime_error(std::string_view what) {
  return ProviderFailure(ProviderErrorCode::unsupported_capability, fmt::format(texts::kUnsupported, what));
}

std::optional<ProviderFailure> unverified_integrations_error(PersonalProvider provider,
                                                             bool unverified_integrations_enabled) {
  // Any provider not named here passes whatever the flag says: codex with it off gives nullopt,
  // kimi with it off is refused.
  const bool gated = provider == PersonalProvider::kimi || provider == PersonalProvider::minimax;
  if (!gated || unverified_integrations_enabled) return std::nullopt;
  return ProviderFailure(ProviderErrorCode::user_authorization_denied, texts::kEnableUnverified);
}

}  // namespace edge::personal_runtimes::mcp_bridge
