/*
 * Checks parsing, printing and ordering of versions on fixed texts. Accepted forms must print back
 * unchanged, refused ones must give the exact error text, and an ascending chain is compared pair
 * by pair. A small helper parses the texts that are expected to be valid.
 */
#include "base/text/semver.hpp"

#include <gtest/gtest.h>

namespace base::text {
namespace {

// On a bad text this records a failure and returns 0.0.0, so the calling test goes on. error() is
// evaluated only when the expectation has failed, never on a parsed value.
SemVer v(std::string_view text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  return parsed.value_or(SemVer{});
}

TEST(SemVer, ReadsAndWritesTheForms) {
  // Includes the largest 64-bit number as a major version, and "0A", whose leading zero is allowed
  // because the identifier is not all digits.
  const std::string_view forms[] = {"0.3.0", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                                    "1.0.0-alpha+001", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                                    "1.0.0+21AF26D3----117B344092BD", "18446744073709551615.0.0", "1.0.0-0A.is.legal"};
  for (auto form : forms) EXPECT_EQ(v(form).to_string(), form);
  const auto x = v("0.3.0");
  EXPECT_EQ(x.major, 0u);
  EXPECT_EQ(x.minor, 3u);
  EXPECT_EQ(x.patch, 0u);
  EXPECT_TRUE(x.pre_release.empty());
  EXPECT_TRUE(x.build.empty());
}

TEST(SemVer, RefusesWhatTheGrammarDoesNot) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Each text reaches a different check or reaches it by another route. In "1.2.3+a+b" the split
  // is at the first plus, so the second counts as a bad character of the identifier.
  const Case cases[] = {
      {"", "expected MAJOR.MINOR.PATCH, found ``"},
      {"1.2", "expected MAJOR.MINOR.PATCH, found `1.2`"},
      {"1.2.3.4", "expected MAJOR.MINOR.PATCH, found `1.2.3.4`"},
      {"v1.2.3", "major version `v1` is not a number"},
      {"01.2.3", "major version `01` has a leading zero"},
      {"1..3", "minor version is empty"},
      {"1.2.3 ", "patch version `3 ` is not a number"},
      {"1.2.18446744073709551616", "patch version `18446744073709551616` is too large"},
      {"1.2.3-", "pre-release has an empty identifier"},
      {"1.2.3-a..b", "pre-release has an empty identifier"},
      {"1.2.3-01", "pre-release identifier `01` has a leading zero"},
      {"1.2.3-a_b", "pre-release identifier `a_b` has a character outside [0-9A-Za-z-]"},
      {"1.2.3+", "build metadata has an empty identifier"},
      {"1.2.3+a+b", "build metadata identifier `a+b` has a character outside [0-9A-Za-z-]"},
  };
  for (const auto& c : cases) {
    const auto parsed = SemVer::parse(c.text);
    // Must be an ASSERT: error() may not be called on a result that holds a value.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
  // Build metadata may have leading zeros.
  EXPECT_TRUE(SemVer::parse("1.2.3+001").has_value());
}

TEST(SemVer, OrdersByPrecedence) {
  // The chain of the standard's section 11, then the numbers.
  const std::string_view ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                        "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0"};
  // Neighbours are enough for a chain, and both directions are tried. "beta.2" before "beta.11"
  // and "1.1.0" before "1.10.0" would fail if numbers were compared as plain text.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(v(ascending[i + 1]), v(ascending[i])) << ascending[i + 1] << " > " << ascending[i];
  }
  // Equality is derived from the ordering, which skips build metadata.
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("0.3.0"), v("0.3.0"));
  EXPECT_LT(v("0.3.0"), v("0.3.1"));
  EXPECT_LT(v("0.3.0"), v("0.4.0"));
  EXPECT_LT(v("0.2.9"), v("0.3.0"));
}

}  // namespace
}  // namespace base::text
