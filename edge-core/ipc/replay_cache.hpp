// The nonces of the daemon requests that the node has accepted.
//
// A request can be replayed for as long as its issue time lies within the clock-skew window of the node's
// clock, so every accepted nonce is kept until its request has left that window. The cache holds at most
// `capacity` such nonces; while it is full of unexpired ones, new requests are refused rather than letting an
// old nonce go early, which would let a captured request be replayed inside its window.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace edge::ipc {

// Requests issued more than this far from the node's clock, either way, are stale.
inline constexpr std::int64_t clock_skew_ms = 30000;

class ReplayCache {
 public:
  using Nonce = std::array<std::uint8_t, 16>;
  static constexpr std::size_t capacity = 4096;

  ReplayCache();

  // Forgets every nonce whose request is stale at `now_ms`.
  void expire(std::int64_t now_ms);
  bool contains(const Nonce& nonce) const { return nonces_.contains(nonce); }
  bool full() const { return nonces_.size() >= capacity; }
  std::size_t size() const { return nonces_.size(); }
  // Records an accepted request's nonce. The caller has checked that it is new and that the cache is not full.
  void insert(const Nonce& nonce, std::int64_t issued_at_ms);

 private:
  struct SeededHash {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::size_t operator()(const Nonce& n) const noexcept;
  };
  // (the last millisecond at which the request is still fresh, its nonce), a min-heap on the first member
  using Entry = std::pair<std::int64_t, Nonce>;

  std::vector<Entry> by_expiry_;
  std::unordered_set<Nonce, SeededHash> nonces_;
};

}  // namespace edge::ipc
