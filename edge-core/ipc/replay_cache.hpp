// The nonces of the daemon requests that the node has accepted.
//
// A request can be replayed for as long as its issue time lies within the clock-skew window of the node's
// clock, so every accepted nonce is kept for as long as its request could still be fresh. That time is
// measured on the monotonic clock: counted on the wall clock, a step forward (a correction, a suspended
// machine waking) would drop every nonce at once, and the step back that follows would make the requests fresh
// again. The cache holds at most `capacity` such nonces; while it is full of unexpired ones, new requests are
// refused rather than letting an old nonce go early, which would let a captured request be replayed inside its
// window.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/rt/clock.hpp"

namespace edge::ipc {

// Requests issued more than this far from the node's clock, either way, are stale.
inline constexpr std::int64_t clock_skew_ms = 30000;

class ReplayCache {
 public:
  using Nonce = std::array<std::uint8_t, 16>;
  static constexpr std::size_t capacity = 4096;
  // How long an accepted nonce is kept: the whole width of the window, the longest that an accepted request
  // can stay fresh while the wall clock runs steadily.
  static constexpr std::chrono::milliseconds retention{2 * clock_skew_ms};

  // Times nonces by the process's monotonic clock.
  ReplayCache();
  // Times nonces by `clock`'s monotonic time (a runtime's clock, a manual clock in tests).
  explicit ReplayCache(std::shared_ptr<base::rt::Clock> clock);

  // Forgets every nonce kept for `retention` already.
  void expire();
  bool contains(const Nonce& nonce) const { return nonces_.contains(nonce); }
  bool full() const { return nonces_.size() >= capacity; }
  std::size_t size() const { return nonces_.size(); }
  // Records an accepted request's nonce. The caller has checked that it is new and that the cache is not full.
  void insert(const Nonce& nonce);

 private:
  struct SeededHash {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::size_t operator()(const Nonce& n) const noexcept;
  };
  base::rt::Instant now() const;

  std::shared_ptr<base::rt::Clock> clock_;  // none: steady_clock
  // (when the nonce may go, the nonce), oldest first: every nonce is kept equally long.
  std::vector<std::pair<base::rt::Instant, Nonce>> by_expiry_;
  std::size_t first_ = 0;  // entries before it are gone
  std::unordered_set<Nonce, SeededHash> nonces_;
};

}  // namespace edge::ipc
