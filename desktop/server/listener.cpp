#include "desktop/server/http.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/log/log.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "desktop/server/session.hpp"
#include "desktop/server/state.hpp"
#include "platform/sockets.hpp"

namespace desktop::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using base::rt::Task;

namespace {

using detail::Registry;
using detail::kTuple;

namespace texts {
constexpr std::string_view other_user = "local server: refused the connections of another user of this computer, uid ";
constexpr std::string_view peers_unknown =
    "local server: the kernel does not say whose a connection is, so every connection of this computer is taken in: ";
}  // namespace texts

// A connection's strand. Over the io_context's own executor where the runtime gives one, so that a handler of
// the connection goes through one type-erased executor, not two.
asio::any_io_executor connection_strand(const asio::any_io_executor& io) {
  if (const auto* plain = io.target<asio::io_context::executor_type>()) return asio::make_strand(*plain);
  return asio::make_strand(io);
}

// Whether a connection comes from a process of this user, or of root, on this computer. One that the kernel
// cannot place is taken in where it cannot place any (the log says so once), and closed where its socket is gone.
class PeerCheck {
 public:
  bool admits(tcp::socket& socket) {
    const auto peer = platform::sockets::tcp_peer(socket.native_handle());
    if (!peer) {
      if (!peer.error().unavailable) return false;
      if (!told_unavailable_) {
        told_unavailable_ = true;
        base::log::warn(kLogTarget, std::string(texts::peers_unknown) + peer.error().text);
      }
      return true;
    }
    if (!peer->held) return false;  // its process has closed it already
    if (platform::sockets::AllowedPeers{::geteuid(), true}.admit(peer->uid)) return true;
    if (told_refused_.insert(peer->uid).second) {
      base::log::warn(kLogTarget, std::string(texts::other_user) + std::to_string(peer->uid));
    }
    return false;
  }

 private:
  bool told_unavailable_ = false;
  std::set<uid_t> told_refused_;  // each user is named once
};

// Every tick, the connections whose wait for a head is over are closed.
Task<void> sweep_loop(std::shared_ptr<Registry> registry) {
  const auto clock = base::rt::clock_of(co_await asio::this_coro::executor);
  const auto shortest = std::min(registry->options.head_timeout, registry->options.idle_timeout);
  const auto tick = std::clamp(shortest / 5, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  while (true) {
    co_await base::rt::sleep(tick);
    registry->sweep(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count());
  }
}

Task<std::expected<void, std::string>> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                                   std::shared_ptr<Registry> registry) {
  const auto io = base::rt::io_executor(acceptor.get_executor());
  PeerCheck peers;
  while (true) {
    const asio::any_io_executor strand = connection_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec == asio::error::operation_aborted) co_return std::expected<void, std::string>{};
    if (ec) {
      // A full descriptor table or a peer gone before the accept is not the end of the server.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space) {
        continue;
      }
      co_return std::unexpected(ec.message());
    }
    // Another user's process is turned away before a byte is read: it could otherwise hold connections open.
    if (registry->options.own_user_only && !peers.admits(socket)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // A streamed answer goes out in several small writes (head, chunks, the last chunk): with Nagle's
    // algorithm each one after the first waits for the browser's delayed acknowledgement, about 40 ms.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto conn = std::make_shared<detail::Connection>(std::move(socket));
    asio::co_spawn(strand, detail::session(std::move(conn), router, registry), asio::detached);
  }
}

}  // namespace

Task<std::expected<void, std::string>> serve(tcp::acceptor acceptor, Router router,
                                             base::rt::CancellationToken shutdown, ServeOptions options) {
  auto shared_router = std::make_shared<const Router>(std::move(router));
  auto registry = std::make_shared<Registry>(options);
  registry->owner = co_await asio::this_coro::executor;
  const auto clock = base::rt::clock_of(registry->owner);
  registry->now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
  auto result = co_await base::rt::race(accept_loop(acceptor, shared_router, registry), sweep_loop(registry),
                                        shutdown.cancelled());
  boost::system::error_code ignored;
  acceptor.close(ignored);
  asio::steady_timer drained(registry->owner, asio::steady_timer::time_point::max());
  if (!registry->stop(&drained)) co_await drained.async_wait(kTuple);
  {
    std::lock_guard lock(registry->mutex);
    registry->drained = nullptr;
  }
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::expected<void, std::string>{};
}

}  // namespace desktop::server
