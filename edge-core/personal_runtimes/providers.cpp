/*
 * Compares the whole text with each name in turn; whatever matches none, the empty string
 * included, ends as nullopt, not a default provider.
 */
#include "edge-core/personal_runtimes/providers.hpp"

namespace edge::personal_runtimes {

std::optional<PersonalProvider> parse_provider(std::string_view text) {
  if (text == "codex") return PersonalProvider::codex;
  if (text == "grok") return PersonalProvider::grok;
  if (text == "kimi") return PersonalProvider::kimi;
  if (text == "minimax") return PersonalProvider::minimax;
  return std::nullopt;
}

}  // namespace edge::personal_runtimes
