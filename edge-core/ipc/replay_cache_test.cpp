#include "edge-core/ipc/replay_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace edge::ipc {
namespace {

ReplayCache::Nonce nonce_of(std::uint32_t i) {
  ReplayCache::Nonce n{};
  n[12] = static_cast<std::uint8_t>(i >> 24);
  n[13] = static_cast<std::uint8_t>(i >> 16);
  n[14] = static_cast<std::uint8_t>(i >> 8);
  n[15] = static_cast<std::uint8_t>(i);
  return n;
}

TEST(ReplayCache, KeepsANonceUntilItsRequestIsStale) {
  ReplayCache cache;
  const std::int64_t t = 1'700'000'000'000;
  // Accepted in this order, but the second was issued earlier and so leaves the window first.
  cache.insert(nonce_of(1), t + 20000);
  cache.insert(nonce_of(2), t - 25000);
  cache.insert(nonce_of(3), t);

  struct Step {
    std::int64_t now;
    bool has1, has2, has3;
  };
  const Step steps[] = {
      {t + 5000, true, true, true},    // 2 is fresh up to and including t + 5000
      {t + 5001, true, false, true},
      {t + 30000, true, false, true},
      {t + 30001, true, false, false},
      {t + 50000, true, false, false},
      {t + 50001, false, false, false},
  };
  for (const auto& s : steps) {
    cache.expire(s.now);
    EXPECT_EQ(cache.contains(nonce_of(1)), s.has1) << s.now - t;
    EXPECT_EQ(cache.contains(nonce_of(2)), s.has2) << s.now - t;
    EXPECT_EQ(cache.contains(nonce_of(3)), s.has3) << s.now - t;
  }
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ReplayCache, FullOfFreshNoncesUntilTheyExpire) {
  ReplayCache cache;
  const std::int64_t t = 1'700'000'000'000;
  for (std::uint32_t i = 0; i < ReplayCache::capacity; ++i) {
    ASSERT_FALSE(cache.full());
    cache.insert(nonce_of(i), t + i);  // issued one millisecond apart
  }
  EXPECT_TRUE(cache.full());
  cache.expire(t + 30000);
  EXPECT_TRUE(cache.full());
  EXPECT_TRUE(cache.contains(nonce_of(0)));
  cache.expire(t + 30001);  // only the first request has left its window
  EXPECT_FALSE(cache.full());
  EXPECT_FALSE(cache.contains(nonce_of(0)));
  EXPECT_TRUE(cache.contains(nonce_of(1)));
  EXPECT_EQ(cache.size(), ReplayCache::capacity - 1);
}

TEST(ReplayCache, IssueTimesAtTheEndOfTheRangeDoNotWrap) {
  ReplayCache cache;
  const std::int64_t max = INT64_MAX;
  cache.insert(nonce_of(1), max - 10);
  cache.expire(max);
  EXPECT_TRUE(cache.contains(nonce_of(1)));
}

}  // namespace
}  // namespace edge::ipc
