#pragma once
// Failures that the MCP bridge and the runtime sessions report about what a runtime can or may do.

#include <optional>
#include <string_view>

#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/store.hpp"

namespace edge::personal_runtimes::mcp_bridge {

// "{what} is not supported by this provider runtime", code unsupported_capability.
ProviderFailure unsupported_by_runtime_error(std::string_view what);

// Kimi and MiniMax may only be used once the user has switched on unverified integrations; nothing when the
// provider may be used.
std::optional<ProviderFailure> unverified_integrations_error(PersonalProvider provider,
                                                             bool unverified_integrations_enabled);

}  // namespace edge::personal_runtimes::mcp_bridge
