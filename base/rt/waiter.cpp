#include "base/rt/waiter.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;

namespace base::rt::detail {

// The waiters of one io_context whose coroutines are suspended, so that its shutdown can destroy them; and the
// gate that wake-ups from other threads pass, so that none is still inside Asio's post when the io_context
// is destroyed (Asio signals its condition variable after releasing its own lock).
class WaiterRegistryCore {
 public:
  // Runs `f` unless the gate is closed; the runtime's destruction waits for it.
  template <class F>
  bool while_open(F&& f) {
    std::shared_lock lock(gate_);
    if (!open_) return false;
    f();
    return true;
  }

  void close_gate() {
    std::unique_lock lock(gate_);
    open_ = false;
  }

  // False once the io_context has shut down.
  bool add(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    waiters_.emplace(waiter.get(), waiter);
    return true;
  }

  void remove(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    waiters_.erase(waiter);
  }

  std::vector<std::weak_ptr<Waiter>> close() {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    std::vector<std::weak_ptr<Waiter>> out;
    out.reserve(waiters_.size());
    for (auto& [_, weak] : waiters_) out.push_back(std::move(weak));
    waiters_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> waiters_;
  std::shared_mutex gate_;
  bool open_ = true;
};

namespace {

class WaiterRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context)
      : asio::execution_context::service(context), core_(std::make_shared<WaiterRegistryCore>()) {}

  const std::shared_ptr<WaiterRegistryCore>& core() const { return core_; }

 private:
  void shutdown() override {
    // The coroutines are destroyed outside every lock: their destructors may touch the same primitives.
    for (auto& weak : core_->close()) {
      if (auto waiter = weak.lock()) waiter->drop();
    }
  }

  std::shared_ptr<WaiterRegistryCore> core_;
};

asio::execution_context::id WaiterRegistry::id;

const std::shared_ptr<WaiterRegistryCore>& registry_core(const asio::any_io_executor& executor) {
  return asio::use_service<WaiterRegistry>(asio::query(executor, asio::execution::context)).core();
}

struct CancelSlotHandler {
  CancelHook hook;

  void operator()(asio::cancellation_type_t) {
    if (hook) std::exchange(hook, nullptr)();
  }
};

// Moved with swap(): the move assignment of any_completion_handler in this Asio release recurses forever.
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

void deliver(const asio::any_io_executor& executor, Handler handler, boost::system::error_code ec) {
  asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

// From another thread, the wake-up goes through the plain io_context executor and only then to the
// coroutine's strand: the waking thread must keep no copy of the strand, whose destruction would touch the
// io_context, which the woken coroutine's runtime may already be tearing down.
void deliver_from_outside(const asio::any_io_executor& io, Handler handler, boost::system::error_code ec) {
  asio::post(io, [handler = std::move(handler), ec]() mutable {
    auto strand = asio::get_associated_executor(handler);
    asio::dispatch(strand, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  });
}

}  // namespace

Waiter::~Waiter() {
  if (registry_) registry_->remove(this);
}

void Waiter::complete(boost::system::error_code ec) {
  std::shared_ptr<WaiterRegistryCore> registry;
  {
    std::lock_guard lock(mutex_);
    switch (state_) {
      case State::done:
        return;
      case State::idle:
        state_ = State::done;
        early_ = ec;
        return;
      case State::armed:
        registry = registry_;
        break;
    }
  }
  // A closed gate means the runtime is going away; its shutdown destroys the coroutine still armed here.
  registry->while_open([&] {
    Handler handler;
    asio::any_io_executor io;
    asio::any_io_executor tracked;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::armed) return;
      state_ = State::done;
      handler.swap(handler_);
      io = std::move(io_);
      tracked = std::move(tracked_);
      registry_.reset();
    }
    registry->remove(this);
    deliver_from_outside(io, std::move(handler), ec);
    // `tracked` goes last, once the wake-up is queued, so the io_context never looks idle in between.
  });
}

void Waiter::arm(Handler handler, const asio::any_io_executor& executor) {
  std::unique_lock lock(mutex_);
  if (state_ == State::done) {
    auto ec = early_;
    lock.unlock();
    deliver(executor, std::move(handler), ec);
    return;
  }
  auto registry = registry_core(executor);
  if (!registry->add(shared_from_this())) {
    // The io_context is gone: nobody will ever resume this coroutine.
    state_ = State::done;
    lock.unlock();
    return;
  }
  state_ = State::armed;
  handler_.swap(handler);
  io_ = io_executor(executor);
  if (work_ == Work::tracked) tracked_ = tracked_work(executor);
  registry_ = std::move(registry);
}

void Waiter::drop() {
  Handler handler;
  asio::any_io_executor tracked;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::armed) return;
    state_ = State::done;
    early_ = asio::error::operation_aborted;
    handler.swap(handler_);
    tracked = std::move(tracked_);
    registry_.reset();
  }
  // `handler` owns the suspended coroutine; destroying it here destroys the coroutine's frames.
}

std::shared_ptr<Waiter> WaitList::pop() {
  if (waiters_.empty()) return nullptr;
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  return waiter;
}

bool WaitList::remove(const std::shared_ptr<Waiter>& waiter) {
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  return true;
}

void wake_all(std::deque<std::shared_ptr<Waiter>> waiters, boost::system::error_code ec) {
  for (auto& waiter : waiters) waiter->complete(ec);
}

CancelHook unlink_on_cancel(std::shared_ptr<void> owner, std::mutex& mutex, WaitList& list,
                            std::shared_ptr<Waiter> waiter) {
  return [owner = std::move(owner), &mutex, &list, waiter = std::move(waiter)] {
    bool removed = false;
    {
      std::lock_guard lock(mutex);
      removed = list.remove(waiter);
    }
    if (removed) waiter->complete(asio::error::operation_aborted);
  };
}

namespace {

struct SuspendInitiation {
  std::shared_ptr<Waiter> waiter;
  CancelHook on_cancel;

  template <class H>
  void operator()(H handler) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    Handler erased(std::move(handler));
    // The type-erased handler puts its own cancellation state into the caller's slot; the hook goes into the
    // slot that state forwards to.
    auto slot = erased.get_cancellation_slot();
    if (slot.is_connected()) slot.template emplace<CancelSlotHandler>(std::move(on_cancel));
    waiter->arm(std::move(erased), executor);
  }
};

}  // namespace

asio::awaitable<void> suspend(std::shared_ptr<Waiter> waiter, CancelHook on_cancel) {
  SuspendInitiation initiation{std::move(waiter), std::move(on_cancel)};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(initiation), asio::use_awaitable);
}

std::shared_ptr<WaiterRegistryCore> gate_of(const asio::any_io_executor& executor) {
  return registry_core(executor);
}

bool post_from_outside(const std::shared_ptr<WaiterRegistryCore>& gate, const asio::any_io_executor& io,
                       std::move_only_function<void()> f) {
  return gate->while_open([&] { asio::post(io, std::move(f)); });
}

void close_gate(asio::execution_context& context) { asio::use_service<WaiterRegistry>(context).core()->close_gate(); }

asio::awaitable<void> checkpoint() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace base::rt::detail
