// Small rules about the personal runtime providers, shared by the personal-runtimes API and the acceptance
// of personal model runs.
#pragma once

#include <optional>
#include <string_view>

#include "edge-core/personal_runtimes/store.hpp"

namespace edge::personal_runtimes {

// The provider of exactly this lower-case name ("codex", "grok", "kimi", "minimax"); no other spelling.
std::optional<PersonalProvider> parse_provider(std::string_view text);

}  // namespace edge::personal_runtimes
