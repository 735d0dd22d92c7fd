#include "edge-core/ipc/replay_cache.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace edge::ipc {
namespace {

std::uint64_t random_word() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

constexpr auto later_first = std::greater<>{};

}  // namespace

std::size_t ReplayCache::SeededHash::operator()(const Nonce& n) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, n.data(), 8);
  std::memcpy(&b, n.data() + 8, 8);
  return static_cast<std::size_t>(mix(mix(a ^ k0) ^ b ^ k1));
}

ReplayCache::ReplayCache() : nonces_(capacity, SeededHash{random_word(), random_word()}) {
  by_expiry_.reserve(capacity);
}

void ReplayCache::expire(std::int64_t now_ms) {
  while (!by_expiry_.empty() && by_expiry_.front().first < now_ms) {
    std::pop_heap(by_expiry_.begin(), by_expiry_.end(), later_first);
    nonces_.erase(by_expiry_.back().second);
    by_expiry_.pop_back();
  }
}

void ReplayCache::insert(const Nonce& nonce, std::int64_t issued_at_ms) {
  assert(!full() && !contains(nonce));
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  std::int64_t fresh_until = issued_at_ms > max - clock_skew_ms ? max : issued_at_ms + clock_skew_ms;
  nonces_.insert(nonce);
  by_expiry_.emplace_back(fresh_until, nonce);
  std::push_heap(by_expiry_.begin(), by_expiry_.end(), later_first);
}

}  // namespace edge::ipc
