#include "base/rt/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>


namespace asio = boost::asio;

namespace base::rt::detail {

namespace {

// Wraps the strand a task runs on so that the task itself does not count as outstanding work of its
// io_context: Asio would otherwise keep the context busy for as long as any task lives. What a task waits on
// still counts (queued handlers, socket waits, real timers, blocking jobs), so a current-thread runtime whose
// io_context runs out of work is truly idle, which is when a manual clock may jump.
template <class P>
constexpr bool asks_for_tracking =
    std::is_same_v<P, asio::execution::outstanding_work_t::tracked_t> ||
    std::is_same_v<P, asio::execution::prefer_only<asio::execution::outstanding_work_t::tracked_t>>;

template <class Inner>
class UntrackedExecutor {
 public:
  explicit UntrackedExecutor(Inner inner) : inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  template <class P>
    requires asio::can_query<const Inner&, P>::value
  auto query(const P& property) const -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner_, property);
  }

  template <class P>
    requires asio::can_require<const Inner&, P>::value
  auto require(const P& property) const {
    if constexpr (asks_for_tracking<P>) {
      return *this;
    } else {
      return wrap(asio::require(inner_, property));
    }
  }

  template <class P>
    requires asio::can_prefer<const Inner&, P>::value
  auto prefer(const P& property) const {
    if constexpr (asks_for_tracking<P>) {
      return *this;
    } else {
      return wrap(asio::prefer(inner_, property));
    }
  }

  friend bool operator==(const UntrackedExecutor& a, const UntrackedExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const UntrackedExecutor& a, const UntrackedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class Other>
  static UntrackedExecutor<std::decay_t<Other>> wrap(Other&& other) {
    return UntrackedExecutor<std::decay_t<Other>>(std::forward<Other>(other));
  }

  Inner inner_;
};

// The task's completion handler; it lives on the runtime's side, so whenever it goes, the strand can go too.
class Finisher {
 public:
  explicit Finisher(std::shared_ptr<TaskCore> core) : core_(std::move(core)) {}
  Finisher(Finisher&&) noexcept = default;
  Finisher& operator=(Finisher&&) = delete;
  ~Finisher() {
    if (core_) core_->forget_strand();
  }

  void operator()(std::exception_ptr error) {
    auto core = std::move(core_);
    core->finish(error);
    core->forget_strand();
  }

 private:
  std::shared_ptr<TaskCore> core_;
};

}  // namespace

void TaskCore::finish(std::exception_ptr error) {
  std::deque<std::shared_ptr<Waiter>> joiners;
  {
    std::lock_guard lock(mutex_);
    if (abort_requested_) {
      store_error(Error::aborted());
    } else if (error) {
      store_error(Error::failed(describe(error)));
    }
    finished_ = true;
    joiners = joiners_.take_all();
  }
  finished_cv_.notify_all();
  wake_all(std::move(joiners));
}

void TaskCore::abort() {
  Executor io;
  std::shared_ptr<WaiterRegistryCore> gate;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
    io = io_;
    gate = gate_;
  }
  // Through the plain executor first, so the calling thread holds no strand (see forget_strand); the signal
  // itself belongs to the task's strand. A task that ends meanwhile is left alone.
  post_from_outside(gate, io, [self = shared_from_this()] {
    Executor strand;
    {
      std::lock_guard lock(self->mutex_);
      if (self->finished_ || !self->strand_) return;
      strand = self->strand_;
    }
    asio::dispatch(strand, [self] {
      {
        std::lock_guard lock(self->mutex_);
        if (self->finished_) return;
      }
      self->abort_signal_.emit(asio::cancellation_type::terminal);
    });
  });
}

void TaskCore::set_executors(Executor io, Executor strand) {
  auto gate = gate_of(io);
  std::lock_guard lock(mutex_);
  io_ = std::move(io);
  strand_ = std::move(strand);
  gate_ = std::move(gate);
}

void TaskCore::forget_strand() {
  Executor strand;
  std::lock_guard lock(mutex_);
  strand.swap(strand_);
}

bool TaskCore::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TaskCore::wait_blocking() {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [this] { return finished_; });
}

Task<void> TaskCore::wait() {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (finished_) co_return;
    joiners_.push(waiter);
  }
  co_await suspend(waiter, unlink_on_cancel(shared_from_this(), mutex_, joiners_, waiter));
}

void launch(asio::io_context& context, Task<void> body, std::shared_ptr<TaskCore> core) {
  Executor strand = UntrackedExecutor(asio::make_strand(context));
  core->set_executors(context.get_executor(), strand);
  auto slot = core->abort_signal().slot();
  asio::co_spawn(strand, std::move(body), asio::bind_cancellation_slot(slot, Finisher{std::move(core)}));
}

}  // namespace base::rt::detail
