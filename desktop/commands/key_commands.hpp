// The model providers' API keys, kept in both secret stores (credential store first) and read from the
// credential store only, and the one-request test of a model with the stored key. No key is ever returned or
// logged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/records/agent.hpp"

namespace desktop::commands {

namespace text {
inline constexpr std::string_view kNoApiKey = "no API key stored for this provider";
}  // namespace text

// What the model is asked, and how long its answer may be.
inline constexpr std::string_view kModelTestPrompt = "Reply with exactly: OK";
inline constexpr std::uint32_t kModelTestMaxTokens = 16;

using edge::records::ProviderKind;

// The first store's failure ends each; nothing done in the first store is undone.
base::rt::Task<std::expected<void, std::string>> secret_set(state::EdgeState& state, ProviderKind provider,
                                                            std::string value);
base::rt::Task<std::expected<bool, std::string>> secret_exists(state::EdgeState& state, ProviderKind provider);
base::rt::Task<std::expected<void, std::string>> secret_delete(state::EdgeState& state, ProviderKind provider);

// The text blocks of the model's answer joined as they came, neither judged nor trimmed.
base::rt::Task<std::expected<std::string, std::string>> llm_test(state::EdgeState& state, ProviderKind provider,
                                                                 std::string model,
                                                                 std::optional<std::string> base_url);

}  // namespace desktop::commands
