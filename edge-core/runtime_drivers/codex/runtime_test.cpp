/*
 * Checks both version readers on the same texts and then the reading of a registry answer,
 * including the exact error texts that release_version passes on.
 */
#include "edge-core/runtime_drivers/codex/runtime.hpp"

#include <gtest/gtest.h>

namespace edge::personal_runtimes::codex_runtime {
namespace {

TEST(CodexRuntime, VersionReading) {
  struct Case {
    const char* text;
    std::optional<RuntimeVersion> lenient;
    std::optional<RuntimeVersion> strict;
  };
  const RuntimeVersion v{0, 147, 0};
  // Each row gives the lenient result and then the strict one. White space around the version is
  // the only extra that the strict reader lets through. The two huge numbers mark the limit:
  // 18446744073709551615 is the largest 64-bit value and is accepted, while the twenty nines
  // overflow, so the lenient reader moves on to 3.4.5.
  const Case cases[] = {
      {"0.147.0", v, v},
      {"0.147.0\n", v, v},
      {"  0.147.0  ", v, v},
      {"codex-cli 0.147.0", v, std::nullopt},
      {"v0.147.0", v, std::nullopt},
      {"0.147.0-alpha.1", v, std::nullopt},
      {"00.147.0", v, std::nullopt},
      {"1.2", RuntimeVersion{1, 2, 0}, std::nullopt},
      {"..1..2..3..", RuntimeVersion{1, 2, 3}, std::nullopt},
      {"build 7 of 1.2.3.4 then 2.0.1", RuntimeVersion{2, 0, 1}, std::nullopt},
      {"99999999999999999999.1.0 3.4.5", RuntimeVersion{3, 4, 5}, std::nullopt},
      {"18446744073709551615.0.1", RuntimeVersion{18446744073709551615u, 0, 1},
       RuntimeVersion{18446744073709551615u, 0, 1}},
      {"7", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.lenient) << c.text;
    EXPECT_EQ(parse_release_version(c.text), c.strict) << c.text;
  }
  // Versions compare as numbers; as text, "0.10.0" would sort before "0.9.9".
  EXPECT_LT((RuntimeVersion{0, 9, 9}), (RuntimeVersion{0, 10, 0}));
}

TEST(CodexRuntime, ReleaseCheck) {
  auto ok = release_version(R"({"name": "@openai/codex", "dist": {"tarball": "x", "a": [[[]]]}, "version": "0.147.0"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(to_string(*ok), "0.147.0");
  EXPECT_EQ(release_version(R"({"version": "0.147.0-alpha.1"})"), std::unexpected(std::string(kInvalidReleaseVersion)));
  // A missing field is noticed at the closing brace, which is column 13 of this text.
  EXPECT_EQ(release_version(R"({"name": "x"})"), std::unexpected(std::string("missing field `version` at line 1 column 13")));
  // Column 30 is the closing quote of the second key, so a repeat is refused even when both values
  // agree.
  EXPECT_EQ(release_version(R"({"version": "1.0.0", "version": "1.0.0"})"),
            std::unexpected(std::string("duplicate field `version` at line 1 column 30")));
  // The record may also come as an array with its fields by position. If reading failed, the
  // default version would differ from 2.1.0 and the check would fail.
  EXPECT_EQ(release_version(R"(["2.1.0"])").value_or(RuntimeVersion{}), (RuntimeVersion{2, 1, 0}));
}

}  // namespace
}  // namespace edge::personal_runtimes::codex_runtime
