// Waiting for the first of several operations.
//
//   auto r = co_await rt::race(rx.recv(), token.cancelled());     // std::variant<std::optional<T>, monostate>
//   if (r.index() == 1) co_return;                                  // cancelled first
//
//   auto reply = co_await rt::timeout(3s, read_reply(pipe));        // std::expected<Reply, rt::Error>
//   auto out = co_await rt::with_cancellation(run_token, call_model(request));
//
// The first operation to finish wins; the others are cancelled through their Asio cancellation slots and
// waited for before race returns, so whatever they held (a lock, a socket wait, a timer) is released by then
// and nothing of theirs runs afterwards. A void operation's result is std::monostate. An exception from the
// winner propagates; the losers' are dropped. When the branches finish together, the first listed wins.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/rt/cancel.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/error.hpp"
#include "base/rt/task.hpp"

namespace base::rt {

namespace detail {

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Losers' results are default-constructed by the group, so every branch yields an optional.
template <class T>
Task<std::optional<Value<T>>> as_branch(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

template <class Result, std::size_t I, class Branch>
Result winner(std::exception_ptr& error, Branch& value) {
  if (error) std::rethrow_exception(error);
  return Result(std::in_place_index<I>, std::move(*value));
}

template <class T>
std::expected<T, Error> take_first(std::variant<Value<T>, std::monostate>& r, Error lost) {
  if (r.index() == 1) return std::unexpected(std::move(lost));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(std::get<0>(r));
  }
}

}  // namespace detail

template <class A, class B>
Task<std::variant<detail::Value<A>, detail::Value<B>>> race(Task<A> a, Task<B> b) {
  namespace asio = boost::asio;
  using Result = std::variant<detail::Value<A>, detail::Value<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, r0, e1, r1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_branch(std::move(a)), asio::deferred),
          asio::co_spawn(ex, detail::as_branch(std::move(b)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) co_return detail::winner<Result, 0>(e0, r0);
  co_return detail::winner<Result, 1>(e1, r1);
}

template <class A, class B, class C>
Task<std::variant<detail::Value<A>, detail::Value<B>, detail::Value<C>>> race(Task<A> a, Task<B> b, Task<C> c) {
  namespace asio = boost::asio;
  using Result = std::variant<detail::Value<A>, detail::Value<B>, detail::Value<C>>;
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, r0, e1, r1, e2, r2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_branch(std::move(a)), asio::deferred),
          asio::co_spawn(ex, detail::as_branch(std::move(b)), asio::deferred),
          asio::co_spawn(ex, detail::as_branch(std::move(c)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) co_return detail::winner<Result, 0>(e0, r0);
  if (order[0] == 1) co_return detail::winner<Result, 1>(e1, r1);
  co_return detail::winner<Result, 2>(e2, r2);
}

// `task`'s result, or ErrorKind::timed_out once `limit` has passed on the runtime's clock.
template <class T>
Task<std::expected<T, Error>> timeout(Duration limit, Task<T> task) {
  auto r = co_await race(std::move(task), sleep(limit));
  co_return detail::take_first<T>(r, Error::timed_out());
}

// As timeout, with a deadline that several waits can share.
template <class T>
Task<std::expected<T, Error>> timeout_at(Instant deadline, Task<T> task) {
  auto r = co_await race(std::move(task), sleep_until(deadline));
  co_return detail::take_first<T>(r, Error::timed_out());
}

// `task`'s result, or ErrorKind::cancelled as soon as `token` is cancelled (`task` is then abandoned).
template <class T>
Task<std::expected<T, Error>> with_cancellation(const CancellationToken& token, Task<T> task) {
  auto r = co_await race(std::move(task), token.cancelled());
  co_return detail::take_first<T>(r, Error::cancelled());
}

}  // namespace base::rt
