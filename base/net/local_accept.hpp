// Accepting the clients of a listening Unix stream socket, for the servers of the node's local endpoints.
//
//   for (;;) {
//     auto accepted = co_await rt::race(net::accept_local(acceptor), cancel.cancelled());
//     if (accepted.index() == 1) co_return {};                             // stopped
//     auto& socket = std::get<0>(accepted);
//     if (!socket && net::transient_accept_error(socket.error())) continue;
//     ...
//   }
#pragma once

#include <expected>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "base/rt/task.hpp"

namespace base::net {

using LocalSocket = boost::asio::local::stream_protocol::socket;
using LocalAcceptor = boost::asio::local::stream_protocol::acceptor;

// The next client, or the error of a failed accept. An abandoned wait is not an error: it ends the wait as every
// abandoned wait of the runtime does.
rt::Task<std::expected<LocalSocket, boost::system::error_code>> accept_local(LocalAcceptor& acceptor);

// A failed accept that leaves the listening socket as it was (the client left before it was taken, a signal, no
// client after all): accept again.
bool transient_accept_error(const boost::system::error_code& ec);

}  // namespace base::net
