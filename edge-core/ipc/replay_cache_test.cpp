/*
 * Drives the cache with a manual clock, so each expiry can be checked to the millisecond without
 * waiting. One test follows two nonces across their expiry times; the other fills the cache, frees
 * a single place, then empties and refills it.
 */
#include "edge-core/ipc/replay_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace edge::ipc {
namespace {

using namespace std::chrono_literals;

// Spreads `i` big-endian over the last four bytes, so distinct numbers give distinct nonces, as
// insert requires.
ReplayCache::Nonce nonce_of(std::uint32_t i) {
  ReplayCache::Nonce n{};
  n[12] = static_cast<std::uint8_t>(i >> 24);
  n[13] = static_cast<std::uint8_t>(i >> 16);
  n[14] = static_cast<std::uint8_t>(i >> 8);
  n[15] = static_cast<std::uint8_t>(i);
  return n;
}

TEST(ReplayCache, KeepsEachNonceForTheWidthOfTheWindow) {
  auto clock = std::make_shared<base::rt::ManualClock>();
  ReplayCache cache(clock);
  cache.insert(nonce_of(1));
  clock->advance(20s);
  cache.insert(nonce_of(2));

  struct Step {
    std::chrono::milliseconds advance;
    bool has1, has2;
  };
  const Step steps[] = {
      {0ms, true, true},
      {39'999ms, true, true},  // 59.999 s after the first
      {1ms, false, true},
      {19'999ms, false, true},
      {1ms, false, false},
  };
  // The advances add up: the checks fall at 20, 59.999, 60, 79.999 and 80 s. A nonce is gone at
  // exactly 60 s after its insertion, because expire compares with <=.
  for (const auto& s : steps) {
    clock->advance(s.advance);
    cache.expire();
    EXPECT_EQ(cache.contains(nonce_of(1)), s.has1) << clock->elapsed().count();
    EXPECT_EQ(cache.contains(nonce_of(2)), s.has2) << clock->elapsed().count();
  }
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ReplayCache, FullOfFreshNoncesUntilTheyExpire) {
  auto clock = std::make_shared<base::rt::ManualClock>();
  ReplayCache cache(clock);
  for (std::uint32_t i = 0; i < ReplayCache::capacity; ++i) {
    ASSERT_FALSE(cache.full());
    cache.insert(nonce_of(i));
    clock->advance(1ms);  // accepted one millisecond apart
  }
  EXPECT_TRUE(cache.full());
  // The clock stands at 4096 ms, and 60000 - 4097 more makes 59999, one short of the first nonce's
  // expiry.
  clock->advance(ReplayCache::retention - std::chrono::milliseconds(ReplayCache::capacity + 1));
  cache.expire();
  EXPECT_TRUE(cache.full());
  EXPECT_TRUE(cache.contains(nonce_of(0)));
  clock->advance(1ms);  // only the first has been kept its full time
  cache.expire();
  EXPECT_FALSE(cache.full());
  EXPECT_FALSE(cache.contains(nonce_of(0)));
  EXPECT_TRUE(cache.contains(nonce_of(1)));
  EXPECT_EQ(cache.size(), ReplayCache::capacity - 1);
  // Emptied and filled again and again, the queue keeps working from its first allocation.
  for (std::uint32_t round = 1; round <= 3; ++round) {
    clock->advance(ReplayCache::retention);
    cache.expire();
    ASSERT_EQ(cache.size(), 0u) << round;
    // Offsetting by the round gives nonces not used in earlier rounds.
    for (std::uint32_t i = 0; i < ReplayCache::capacity; ++i) cache.insert(nonce_of(round * ReplayCache::capacity + i));
    EXPECT_TRUE(cache.full()) << round;
  }
}

}  // namespace
}  // namespace edge::ipc
