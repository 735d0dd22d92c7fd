/*
 * Checks that each accepted name gives its own provider and that near misses give none.
 */
#include "edge-core/personal_runtimes/providers.hpp"

#include <gtest/gtest.h>

namespace edge::personal_runtimes {
namespace {

TEST(Providers, ParseProvider) {
  EXPECT_EQ(parse_provider("codex"), PersonalProvider::codex);
  EXPECT_EQ(parse_provider("grok"), PersonalProvider::grok);
  EXPECT_EQ(parse_provider("kimi"), PersonalProvider::kimi);
  EXPECT_EQ(parse_provider("minimax"), PersonalProvider::minimax);
  // The near misses cover case folding, trimming at either end, a provider's name with something
  // added after or before it, and empty text.
  for (const char* text : {"Kimi", " kimi", "kimi ", "kimi_code", "openai_codex", ""}) {
    EXPECT_EQ(parse_provider(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace edge::personal_runtimes
