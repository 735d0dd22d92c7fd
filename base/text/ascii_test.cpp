#include "base/text/ascii.hpp"

#include <gtest/gtest.h>

namespace base::text {
namespace {

TEST(AsciiCase, OnlyAsciiLettersChange) {
  // The characters @ [ ` { sit directly beside the letter ranges, so an off-by-one bound would
  // change them.
  EXPECT_EQ(to_ascii_lower("HeLLo \xC3\x89" "Z@[`{"), "hello \xC3\x89z@[`{");
  EXPECT_EQ(to_ascii_upper("hello \xC3\xA9z@[`{"), "HELLO \xC3\xA9Z@[`{");
  EXPECT_TRUE(equals_ignore_ascii_case("PATH", "Path"));
  // The last bytes differ by 0x20, just like an ASCII letter pair, yet must not match.
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(equals_ignore_ascii_case("path", "paths"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("HTTPS://x", "https://"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("http", "https://"));
  EXPECT_TRUE(ends_with_ignore_ascii_case("TOOL.EXE", ".exe"));
}

}  // namespace
}  // namespace base::text
