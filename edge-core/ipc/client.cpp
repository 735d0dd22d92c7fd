/*
 * Sends one signed request over a fresh connection to the daemon and hands back the outcome of its
 * checked reply. The request is signed before the socket is opened, and the nonce chosen then is
 * kept to the end, because the reply is accepted only if it repeats that nonce. A failing step
 * ends the call with its own one-line text.
 */
#include "edge-core/ipc/client.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "edge-core/ipc/socket_frame.hpp"
#include "platform/sockets.hpp"

namespace edge::ipc {
namespace {

namespace sockets = platform::sockets;

std::string connect_failed(std::string_view why) {
  return fmt::format(fmt::runtime(client_text::kConnectFailed), why);
}

// A connection to the daemon of `node_key`, its server checked.
std::expected<sockets::LocalSocket, std::string> connect_daemon(const boost::asio::any_io_executor& executor,
                                                                std::string_view node_key) {
  auto path = sockets::socket_path(pipe_name(node_key));
  if (!path) return std::unexpected(connect_failed(path.error()));
  auto fd = sockets::connect_now(path->native());
  if (!fd) return std::unexpected(connect_failed(fd.error()));
  auto server = sockets::peer_uid(fd->get());
  if (!server) return std::unexpected(connect_failed(server.error()));
  const uid_t self = ::getuid();
  // For a user with uid 1000, a server with uid 1000 or 0 passes and one with uid 1001 is refused.
  if (*server != self && *server != 0) {
    return std::unexpected(connect_failed(fmt::format(fmt::runtime(client_text::kPeerRefused), *server, self)));
  }
  sockets::LocalSocket socket(executor);
  boost::system::error_code ec;
  // Until the assign succeeds `fd` still owns the descriptor, so the early return below closes it;
  // it is released only afterwards, which leaves exactly one owner on either path.
  socket.assign(sockets::Local(), fd->get(), ec);
  if (ec) return std::unexpected(connect_failed(ec.message()));
  (void)fd->release();
  return socket;
}

}  // namespace

base::rt::Task<std::expected<base::json::Value, std::string>> send_request(std::string node_key,
                                                                          DaemonRequest request) {
  auto signed_request = sign_request(request, node_key);
  if (!signed_request) co_return std::unexpected(std::move(signed_request.error()));
  const std::string encoded = signed_request->to_json();

  auto socket = connect_daemon(co_await boost::asio::this_coro::executor, node_key);
  if (!socket) co_return std::unexpected(std::move(socket.error()));

  if (auto written = co_await write_frame(*socket, encoded, client_frame_texts); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  auto frame = co_await read_frame(*socket, max_response_bytes, std::nullopt, client_frame_texts);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  // Nothing more travels on this connection.
  socket->close();

  auto response = AuthenticatedResponse::from_json(*frame);
  if (!response) {
    co_return std::unexpected(
        fmt::format(fmt::runtime(client_text::kInvalidResponse), response.error().to_string()));
  }
  // The body is interpreted only after this check, so an `error` text from an unverified reply is
  // never passed on as the service's own.
  if (auto verified = verify_response(*response, signed_request->nonce, node_key); !verified) {
    co_return std::unexpected(std::move(verified.error()));
  }
  co_return reply_outcome(response->body);
}

}  // namespace edge::ipc
