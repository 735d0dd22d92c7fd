// The runtime: one io_context, the threads that run its tasks, a pool for blocking work, and a clock.
//
//   rt::Runtime runtime = rt::Runtime::multi_thread();        // the node and the desktop
//   auto code = runtime.block_on(run_node(config));           // std::expected<T, rt::Error>
//
// A current-thread runtime runs its tasks only on the thread that calls block_on, and only while it does; it
// is the one that advances a manual clock by itself (see clock.hpp). Destroying a runtime stops its threads
// and destroys the tasks that are still suspended, running their destructors; it waits for blocking jobs
// that have already started.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "base/rt/clock.hpp"
#include "base/rt/error.hpp"
#include "base/rt/task.hpp"

namespace boost::asio {
class io_context;
}

namespace base::rt {

struct RuntimeOptions {
  // Threads that run tasks; 0 makes a current-thread runtime.
  std::size_t threads = 0;
  // Threads for spawn_blocking, started on first use.
  std::size_t blocking_threads = 16;
  // Null: the system clock.
  std::shared_ptr<Clock> clock;
};

namespace detail {
struct RuntimeImpl;
}

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // `threads` 0: one per hardware thread.
  static Runtime multi_thread(std::size_t threads = 0, std::shared_ptr<Clock> clock = nullptr);
  static Runtime current_thread(std::shared_ptr<Clock> clock = nullptr);

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  ~Runtime();

  // Runs `task` to its end and returns its result; errors and exceptions of the task come back as values.
  // Must not be called from a thread that runs tasks of a runtime.
  template <class T>
  [[nodiscard]] std::expected<T, Error> block_on(Task<T> task) {
    auto handle = spawn(std::move(task));
    drive(*handle.state_);
    return handle.state_->take();
  }
  template <detail::TaskFactory F>
  [[nodiscard]] auto block_on(F f) {
    return block_on(detail::invoke_owned(std::move(f)));
  }

  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    return spawn_on(context(), std::move(task));
  }
  template <detail::TaskFactory F>
  auto spawn(F f) {
    return spawn(detail::invoke_owned(std::move(f)));
  }

  // For networking code that needs Asio objects on this runtime.
  boost::asio::io_context& context();
  const std::shared_ptr<Clock>& clock() const;

 private:
  void drive(detail::TaskCore& task);

  std::unique_ptr<detail::RuntimeImpl> impl_;
};

// The plain executor of the io_context behind `executor`. A task's own executor is a strand of its own that does
// not count as outstanding work; networking code that keeps a strand or timers beyond one task (a connection
// pool) should build them on this instead. Outside a Runtime it returns `executor`.
Executor io_executor(const Executor& executor);

}  // namespace base::rt
