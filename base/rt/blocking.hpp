// Blocking work (large file operations, process waits, archive writing) on the runtime's blocking pool, so that
// it never holds up a thread that runs tasks.
//
//   auto bytes = co_await rt::spawn_blocking([path] { return read_whole_file(path); });
//
// The result comes back as std::expected; an exception thrown by `f` becomes ErrorKind::failed. Abandoning the
// wait (a lost race, an aborted task) does not stop `f`, which runs to its end; its result is then dropped.
#pragma once

#include <boost/asio/this_coro.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/rt/error.hpp"
#include "base/rt/task.hpp"
#include "base/rt/waiter.hpp"

namespace base::rt {

namespace detail {
// Runs `job` on the blocking pool of the runtime that owns `executor`.
void submit_blocking(const Executor& executor, std::move_only_function<void()> job);
}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
Task<std::expected<R, Error>> spawn_blocking(F f) {
  auto result = std::make_shared<std::optional<std::expected<R, Error>>>();
  auto waiter = std::make_shared<detail::Waiter>(detail::Waiter::Work::tracked);
  std::move_only_function<void()> job = [f = std::move(f), result, waiter]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        result->emplace();
      } else {
        result->emplace(f());
      }
    } catch (...) {
      result->emplace(std::unexpect, Error::failed(detail::describe(std::current_exception())));
    }
    waiter->complete();
  };
  auto executor = co_await boost::asio::this_coro::executor;
  detail::submit_blocking(executor, std::move(job));
  detail::CancelHook on_cancel = [waiter] { waiter->complete(boost::asio::error::operation_aborted); };
  co_await detail::suspend(waiter, std::move(on_cancel));
  co_return std::move(**result);
}

}  // namespace base::rt
