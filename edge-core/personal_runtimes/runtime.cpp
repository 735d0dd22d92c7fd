/*
 * Backs the driver interfaces with what does not depend on a driver: message names, the
 * not-connected failure, the version verdict and the default `list_models`. It also wipes tokens
 * and subscription keys when their holders are destroyed.
 */
#include "edge-core/personal_runtimes/runtime.hpp"

#include <fmt/format.h>

#include "base/crypto/random.hpp"

namespace edge::personal_runtimes {

std::string_view display_name(PersonalProvider provider) {
  switch (provider) {
    case PersonalProvider::codex: return "OpenAI Codex";
    case PersonalProvider::grok: return "Grok";
    case PersonalProvider::kimi: return "Kimi Code";
    case PersonalProvider::minimax: return "MiniMax";
  }
  // Reached only by a value outside the four enumerators.
  return "OpenAI Codex";
}

ProviderFailure not_connected_failure(PersonalProvider provider) {
  return ProviderFailure(ProviderErrorCode::authentication_required,
                         fmt::format("{} is not connected on this device", display_name(provider)));
}

McpServerEntry::~McpServerEntry() {
  for (auto& [name, value] : env) base::crypto::wipe(value);
}

LoginFlow::SubscriptionKey::~SubscriptionKey() { base::crypto::wipe(key); }

std::variant<RuntimeProbe::Supported, RuntimeProbe::NewerThanTested, RuntimeProbe::TooOld> version_verdict(
    const RuntimeVersion& found, const RuntimeVersion& minimum, const RuntimeVersion& tested) {
  // Both comparisons are strict, so a version equal to `minimum` or `tested` falls through to
  // Supported.
  if (found < minimum) return RuntimeProbe::TooOld{found, minimum};
  if (found > tested) return RuntimeProbe::NewerThanTested{found, tested};
  return RuntimeProbe::Supported{};
}

Outcome<std::vector<RuntimeModel>> PersonalRuntime::list_models() {
  co_return std::unexpected(unsupported_by_runtime_error("list_models"));
}

}  // namespace edge::personal_runtimes
