/*
 * Keeps tokens as a tree of shared states in which a parent refers to its children weakly and so
 * does not keep them alive. Cancelling sets the flag and empties both lists under the mutex, then
 * wakes waiters and descends into children with it released. Waiting and creating a child test the
 * flag under the same mutex, so neither can add an entry after the lists were emptied.
 */
#include "base/rt/cancel.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace base::rt {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::vector<std::weak_ptr<State>> children;
  std::size_t prune_at = 8;
  detail::WaitList waiters;

  static void cancel(const std::shared_ptr<State>& state) {
    std::vector<std::weak_ptr<State>> children;
    std::deque<std::shared_ptr<detail::Waiter>> waiters;
    {
      std::lock_guard lock(state->mutex);
      if (state->cancelled.load()) return;
      state->cancelled.store(true);
      children.swap(state->children);
      waiters = state->waiters.take_all();
    }
    detail::wake_all(std::move(waiters));
    for (auto& weak : children) {
      if (auto child = weak.lock()) cancel(child);
    }
  }

  // Children that have gone away are forgotten now and then, so a long-lived parent of many short runs stays
  // small.
  void prune_children() {
    // The caller holds the mutex. The next sweep comes at twice the survivors: 20 live children
    // set it to 40, 3 leave it at 8.
    if (children.size() < prune_at) return;
    std::erase_if(children, [](const std::weak_ptr<State>& weak) { return weak.expired(); });
    prune_at = std::max<std::size_t>(8, children.size() * 2);
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { State::cancel(state_); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

Task<void> CancellationToken::cancelled() const {
  // Keeps the state alive for the rest of the wait, even if the token is destroyed meanwhile.
  auto state = state_;
  auto waiter = std::make_shared<detail::Waiter>();
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled.load()) {
      waiter->complete();
    } else {
      state->waiters.push(waiter);
    }
  }
  co_await detail::suspend(waiter, detail::unlink_on_cancel(state, state->mutex, state->waiters, waiter));
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load()) {
    // Nobody else can see the new state yet, so its own mutex is not needed.
    child->cancelled.store(true);
  } else {
    state_->prune_children();
    state_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

}  // namespace base::rt
