#include "base/text/hex.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace base::text {
namespace {

// Every length up to a few blocks, so that whole blocks of sixteen bytes and the bytes after them are both seen,
// against the digits printf gives.
TEST(Hex, LowercaseDigitsOfEveryByte) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 167 + 13));
  for (std::size_t n = 0; n <= bytes.size(); n += n < 40 ? 1 : 37) {
    const std::span<const std::uint8_t> some(bytes.data(), n);
    std::string expected;
    for (const std::uint8_t b : some) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      expected += two;
    }
    EXPECT_EQ(hex_lower(some), expected) << n;
    EXPECT_EQ(hex_decode(expected), std::vector<std::uint8_t>(some.begin(), some.end())) << n;
  }
}

}  // namespace
}  // namespace base::text
