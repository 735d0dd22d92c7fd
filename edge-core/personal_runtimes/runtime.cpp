#include "edge-core/personal_runtimes/runtime.hpp"

#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/json/record.hpp"

namespace edge::personal_runtimes {

const base::json::Record<RuntimeModel>& json_describe(base::json::Tag<RuntimeModel>) {
  static const base::json::Record<RuntimeModel> r("RuntimeModel", {
      base::json::field<&RuntimeModel::id>("id"),
      base::json::field<&RuntimeModel::display_name>("display_name"),
      base::json::field<&RuntimeModel::is_default>("is_default"),
  });
  return r;
}

std::string_view display_name(PersonalProvider provider) {
  switch (provider) {
    case PersonalProvider::codex: return "OpenAI Codex";
    case PersonalProvider::grok: return "Grok";
    case PersonalProvider::kimi: return "Kimi Code";
    case PersonalProvider::minimax: return "MiniMax";
  }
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
  if (found < minimum) return RuntimeProbe::TooOld{found, minimum};
  if (found > tested) return RuntimeProbe::NewerThanTested{found, tested};
  return RuntimeProbe::Supported{};
}

Outcome<std::vector<RuntimeModel>> PersonalRuntime::list_models() {
  co_return std::unexpected(unsupported_by_runtime_error("list_models"));
}

}  // namespace edge::personal_runtimes
