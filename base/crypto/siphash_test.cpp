/*
 * Compares siphash24 with published results for message lengths around the 8-byte word.
 */
#include "base/crypto/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base::crypto {
namespace {

// The reference vectors of the SipHash paper's implementation: key 00 01 .. 0f, messages 00 01 .. (n - 1).
TEST(SipHash, ReferenceVectors) {
  SipHashKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // Lengths 7 and 15 fill all seven data bytes of the last word, while 0, 8 and 16 leave only the
  // length in it.
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
  };
  for (const auto& [n, want] : cases) {
    std::string message;
    for (std::size_t i = 0; i < n; ++i) message.push_back(static_cast<char>(i));
    EXPECT_EQ(siphash24(key, message), want) << n;
  }
}

}  // namespace
}  // namespace base::crypto
