/*
 * An in-process store: a map from user name to secret, with a fault hook that can make an
 * operation fail. The do_ methods take the lock, ask check() and only then touch the map, so an
 * injected error leaves the entries unchanged.
 */
#include "platform/fake_credentials.hpp"

#include <utility>

namespace platform::credentials {

void MemoryBackend::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

// Returns a copy, so the caller can inspect it without the lock.
std::map<std::string, std::string> MemoryBackend::entries() const {
  std::lock_guard lock(mutex_);
  return by_user_;
}

// Goes straight to the map, past the fault and the checks of write().
void MemoryBackend::put(std::string_view name, std::string_view secret) {
  std::lock_guard lock(mutex_);
  by_user_[std::string(name)] = std::string(secret);
}

// Called with mutex_ held, so the fault must not call back into this store.
std::optional<Error> MemoryBackend::check(Op op, const Entry& entry) {
  if (!fault_) return std::nullopt;
  return fault_(op, entry.user);
}

std::expected<std::optional<std::string>, Error> MemoryBackend::do_read(const Entry& entry) {
  std::lock_guard lock(mutex_);
  if (auto e = check(Op::Read, entry)) return std::unexpected(std::move(*e));
  auto it = by_user_.find(entry.user);
  if (it == by_user_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<void, Error> MemoryBackend::do_write(const Entry& entry, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto e = check(Op::Write, entry)) return std::unexpected(std::move(*e));
  by_user_[entry.user] = std::string(secret);
  return {};
}

std::expected<void, Error> MemoryBackend::do_remove(const Entry& entry) {
  std::lock_guard lock(mutex_);
  if (auto e = check(Op::Remove, entry)) return std::unexpected(std::move(*e));
  // Erasing an absent key does nothing, so that succeeds too.
  by_user_.erase(entry.user);
  return {};
}

}  // namespace platform::credentials
