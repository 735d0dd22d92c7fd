#include "base/rt/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <spdlog/spdlog.h>

#include <cassert>
#include <optional>
#include <thread>
#include <vector>

#include "base/rt/blocking.hpp"

namespace asio = boost::asio;

namespace base::rt {

namespace detail {

struct RuntimeImpl {
  asio::io_context context;
  std::shared_ptr<Clock> clock;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> threads;
};

namespace {

// The runtime whose tasks or blocking jobs this thread runs, and whether it runs tasks (where blocking the
// thread would stall the runtime).
thread_local RuntimeImpl* t_current = nullptr;
thread_local bool t_runs_tasks = false;

class CurrentScope {
 public:
  CurrentScope(RuntimeImpl* runtime, bool runs_tasks)
      : saved_(t_current), saved_runs_tasks_(t_runs_tasks) {
    t_current = runtime;
    t_runs_tasks = runs_tasks;
  }
  ~CurrentScope() {
    t_current = saved_;
    t_runs_tasks = saved_runs_tasks_;
  }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  RuntimeImpl* saved_;
  bool saved_runs_tasks_;
};

// Per io_context: the clock that rt's timed operations use and the blocking pool.
class RuntimeServices final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit RuntimeServices(asio::execution_context& context) : asio::execution_context::service(context) {}

  void configure(RuntimeImpl* owner, std::shared_ptr<Clock> clock, std::size_t blocking_threads) {
    std::lock_guard lock(mutex_);
    owner_ = owner;
    io_ = &owner->context;
    clock_ = std::move(clock);
    blocking_threads_ = blocking_threads == 0 ? 1 : blocking_threads;
  }

  std::shared_ptr<Clock> clock() const {
    std::lock_guard lock(mutex_);
    return clock_ ? clock_ : system_clock();
  }

  asio::io_context* io() const {
    std::lock_guard lock(mutex_);
    return io_;
  }

  void submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!pool_) pool_.emplace(blocking_threads_);
    asio::post(*pool_, [job = std::move(job), owner = owner_]() mutable {
      CurrentScope scope(owner, false);
      job();
    });
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    if (!pool_) return;
    auto& pool = *pool_;
    lock.unlock();
    // Jobs not yet started are dropped; the ones running are waited for.
    pool.stop();
    pool.join();
  }

  mutable std::mutex mutex_;
  RuntimeImpl* owner_ = nullptr;
  asio::io_context* io_ = nullptr;
  std::shared_ptr<Clock> clock_;
  std::size_t blocking_threads_ = 4;
  std::optional<asio::thread_pool> pool_;
};

asio::execution_context::id RuntimeServices::id;

RuntimeServices& services_of(asio::execution_context& context) {
  return asio::use_service<RuntimeServices>(context);
}

// Runs handlers until the io_context runs out of work (`one`: until one has run). A handler that throws is a
// bug elsewhere; it is logged and the loop goes on, so that one faulty completion cannot stop the runtime.
void run_guarded(asio::io_context& context, bool one) {
  for (;;) {
    try {
      if (one) {
        context.run_one();
      } else {
        context.run();
      }
      return;
    } catch (const std::exception& e) {
      spdlog::error("runtime: a completion handler threw: {}", e.what());
    } catch (...) {
      spdlog::error("runtime: a completion handler threw an unknown exception");
    }
  }
}

}  // namespace

void submit_blocking(const Executor& executor, std::move_only_function<void()> job) {
  services_of(asio::query(executor, asio::execution::context)).submit(std::move(job));
}

asio::any_io_executor tracked_work(const asio::any_io_executor& executor) {
  if (auto* io = services_of(asio::query(executor, asio::execution::context)).io()) {
    return asio::prefer(io->get_executor(), asio::execution::outstanding_work.tracked);
  }
  return asio::prefer(executor, asio::execution::outstanding_work.tracked);
}

asio::any_io_executor io_executor(const asio::any_io_executor& executor) {
  if (auto* io = services_of(asio::query(executor, asio::execution::context)).io()) return io->get_executor();
  return executor;
}

asio::io_context& current_context() {
  assert(t_current && "rt::spawn needs a runtime: call it from a task, a blocking job, or use Runtime::spawn");
  return t_current->context;
}

}  // namespace detail

Executor io_executor(const Executor& executor) { return detail::io_executor(executor); }

std::shared_ptr<Clock> clock_of(const Executor& executor) {
  return detail::services_of(asio::query(executor, asio::execution::context)).clock();
}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<detail::RuntimeImpl>()) {
  impl_->clock = options.clock ? std::move(options.clock) : system_clock();
  detail::services_of(impl_->context).configure(impl_.get(), impl_->clock, options.blocking_threads);
  if (options.threads > 0) {
    impl_->keep_running.emplace(impl_->context.get_executor());
    for (std::size_t i = 0; i < options.threads; ++i) {
      impl_->threads.emplace_back([impl = impl_.get()] {
        detail::CurrentScope scope(impl, true);
        detail::run_guarded(impl->context, false);
      });
    }
  }
}

Runtime Runtime::multi_thread(std::size_t threads, std::shared_ptr<Clock> clock) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  return Runtime(RuntimeOptions{.threads = threads, .clock = std::move(clock)});
}

Runtime Runtime::current_thread(std::shared_ptr<Clock> clock) {
  return Runtime(RuntimeOptions{.threads = 0, .clock = std::move(clock)});
}

Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;

Runtime::~Runtime() {
  if (!impl_) return;
  impl_->keep_running.reset();
  impl_->context.stop();
  for (auto& thread : impl_->threads) thread.join();
  detail::close_gate(impl_->context);
  // Destroying the io_context destroys the tasks that are still suspended.
}

asio::io_context& Runtime::context() { return impl_->context; }

const std::shared_ptr<Clock>& Runtime::clock() const { return impl_->clock; }

void Runtime::drive(detail::TaskCore& task) {
  assert(!detail::t_runs_tasks && "block_on would block a thread that runs tasks");
  auto& impl = *impl_;
  if (!impl.threads.empty()) {
    task.wait_blocking();
    return;
  }
  detail::CurrentScope scope(&impl, true);
  auto* manual = dynamic_cast<ManualClock*>(impl.clock.get());
  while (!task.finished()) {
    impl.context.restart();
    detail::run_guarded(impl.context, false);
    if (task.finished()) break;
    // Nothing is ready and nothing outstanding can wake a task: the manual clock may jump.
    if (manual && manual->auto_advance() && manual->advance_to_next()) continue;
    // Only another thread can make progress now (a sender on a plain thread, a clock advanced from outside):
    // wait for the first handler it posts.
    auto guard = asio::make_work_guard(impl.context);
    impl.context.restart();
    detail::run_guarded(impl.context, true);
  }
}

}  // namespace base::rt
