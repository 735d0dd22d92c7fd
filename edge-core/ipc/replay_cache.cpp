/*
 * Keeps each nonce both in a hash set, for lookups, and in a vector ordered by expiry time. insert
 * adds to both, and expire walks the vector from its oldest live entry and erases those nonces
 * from the set. Nothing lapses by itself, so expire has to run before contains, full or size is
 * asked.
 */
#include "edge-core/ipc/replay_cache.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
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

}  // namespace

std::size_t ReplayCache::SeededHash::operator()(const Nonce& n) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, n.data(), 8);
  std::memcpy(&b, n.data() + 8, 8);
  // Both seeds are drawn per cache, so which nonces share a bucket can't be worked out from the
  // nonces alone.
  return static_cast<std::size_t>(mix(mix(a ^ k0) ^ b ^ k1));
}

ReplayCache::ReplayCache() : ReplayCache(nullptr) {}

ReplayCache::ReplayCache(std::shared_ptr<base::rt::Clock> clock)
    : clock_(std::move(clock)), nonces_(capacity, SeededHash{random_word(), random_word()}) {
  by_expiry_.reserve(capacity);
}

base::rt::Instant ReplayCache::now() const { return clock_ ? clock_->now() : std::chrono::steady_clock::now(); }

void ReplayCache::expire() {
  const auto at = now();
  while (first_ < by_expiry_.size() && by_expiry_[first_].first <= at) {
    nonces_.erase(by_expiry_[first_].second);
    ++first_;
  }
  // Compact now and then, so the queue stays within its first allocation.
  if (first_ > 0 && (first_ == by_expiry_.size() || first_ >= capacity / 2)) {
    by_expiry_.erase(by_expiry_.begin(), by_expiry_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

void ReplayCache::insert(const Nonce& nonce) {
  assert(!full() && !contains(nonce));
  nonces_.insert(nonce);
  // The monotonic clock never steps back, so appending keeps the vector sorted and expire may stop
  // at the first unexpired entry.
  by_expiry_.emplace_back(now() + retention, nonce);
}

}  // namespace edge::ipc
