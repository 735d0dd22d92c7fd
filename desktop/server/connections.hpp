// The connections of one local server: a stop closes those that wait for a request and learns when the last
// one has left, and the sweep closes those whose wait for a request head is over.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "desktop/server/connection.hpp"

namespace desktop::server::detail {

struct Registry {
  struct Entry {
    std::weak_ptr<detail::Connection> conn;
    asio::any_io_executor strand;
  };

  explicit Registry(ServeOptions o) : options(o) {}

  const ServeOptions options;
  // The steady clock in milliseconds as the last sweep read it: deadlines are set from it without a clock read
  // on every request, and are met within a sweep's tick.
  std::atomic<std::int64_t> now_ms{0};
  std::mutex mutex;
  std::map<std::uint64_t, Entry> open;
  std::uint64_t next_id = 0;
  bool stopping = false;
  asio::any_io_executor owner;           // the serving loop's strand
  asio::steady_timer* drained = nullptr;  // cancelled, on `owner`, when the last connection leaves a stop

  std::uint64_t add(Entry e) {
    std::lock_guard lock(mutex);
    open.emplace(next_id, std::move(e));
    return next_id++;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    open.erase(id);
    if (stopping && open.empty() && drained) asio::post(owner, [t = drained] { t->cancel(); });
  }
  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  // Closes every connection whose wait for a request head is over.
  void sweep(std::int64_t now) {
    now_ms.store(now, std::memory_order_relaxed);
    std::lock_guard lock(mutex);
    for (auto& [id, e] : open) {
      const auto c = e.conn.lock();
      if (!c) continue;
      const auto due = c->deadline.load(std::memory_order_relaxed);
      if (due == 0 || due > now) continue;
      asio::post(e.strand, [conn = e.conn, now] {
        // On the strand the head may have come meanwhile; the deadline says.
        auto c = conn.lock();
        if (!c) return;
        const auto due = c->deadline.load(std::memory_order_relaxed);
        if (due == 0 || due > now) return;
        boost::system::error_code ignored;
        c->socket.close(ignored);
      });
    }
  }
  std::int64_t deadline_after(std::chrono::milliseconds wait) const {
    return now_ms.load(std::memory_order_relaxed) + wait.count();
  }

  // Marks the stop and closes every idle connection; true when none is open.
  bool stop(asio::steady_timer* timer) {
    std::lock_guard lock(mutex);
    stopping = true;
    drained = timer;
    for (auto& [id, e] : open) {
      asio::post(e.strand, [conn = e.conn] {
        if (auto c = conn.lock(); c && c->idle) {
          boost::system::error_code ignored;
          c->socket.close(ignored);
        }
      });
    }
    return open.empty();
  }
};

}  // namespace desktop::server::detail
