/*
 * Awaits one client on a listening Unix socket and sorts accept failures into those returned as
 * values, those rethrown and those worth another try.
 */
#include "base/net/local_accept.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace base::net {

namespace asio = boost::asio;

rt::Task<std::expected<LocalSocket, boost::system::error_code>> accept_local(LocalAcceptor& acceptor) {
  try {
    co_return co_await acceptor.async_accept(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // Rethrown and not returned, so that an abandoned wait cannot pass for a failed accept.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(e.code());
  }
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::would_block;
}

}  // namespace base::net
