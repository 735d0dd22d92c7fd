#include "edge-node/ipc_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "base/rt/sync.hpp"
#include "edge-core/ipc/frame.hpp"
#include "platform/sockets.hpp"

namespace node::ipc_server {
namespace {

namespace asio = boost::asio;
namespace sockets = platform::sockets;

constexpr std::string_view log_target = "velmor_edge_node::ipc_server";

namespace text {
constexpr std::string_view descriptor_failed = "create named-pipe security descriptor failed: {}";
constexpr std::string_view not_unix_sid = "'{}' is not a Unix-user SID (S-1-22-1-<uid>)";
constexpr std::string_view create_failed = "create daemon named pipe failed: {}";
constexpr std::string_view in_use = "another daemon is listening on {}";
constexpr std::string_view connect_failed = "named-pipe connect failed: {}";
constexpr std::string_view rejected = "rejected daemon IPC request: {}";
constexpr std::string_view peer_refused = "peer uid {} is neither the owner (uid {}) nor root";
constexpr std::string_view too_many = "too many open connections ({})";
constexpr std::string_view invalid_json = "invalid IPC JSON: {}";
}  // namespace text

// What the server shares with its connections.
struct Shared {
  std::string node_key;
  uid_t owner = 0;
  RequestHandler handler;
  ServerOptions options;
  base::rt::Locked<edge::ipc::ReplayCache> replay;
  std::atomic<std::size_t> open{0};

  Shared(std::string key, uid_t owner_uid, RequestHandler h, ServerOptions o)
      : node_key(std::move(key)), owner(owner_uid), handler(std::move(h)), options(std::move(o)) {}
};

// Counts an open connection however it ends (also when its task is destroyed with the runtime).
struct Slot {
  std::shared_ptr<Shared> shared;
  explicit Slot(std::shared_ptr<Shared> s) : shared(std::move(s)) { shared->open.fetch_add(1); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { shared->open.fetch_sub(1); }
};

// One request and its reply, strictly in order: read, decode, verify, handle, sign, write.
base::rt::Task<std::expected<void, std::string>> handle_connection(sockets::LocalSocket& socket, Shared& shared) {
  auto frame = co_await edge::ipc::read_frame(socket, max_request_bytes, shared.options.read_deadline);
  if (!frame) co_return std::unexpected(std::move(frame.error()));

  auto request = edge::ipc::AuthenticatedRequest::from_json(*frame);
  if (!request) co_return std::unexpected(fmt::format(text::invalid_json, request.error().to_string()));

  {
    auto cache = co_await shared.replay.lock();
    auto now = edge::ipc::now_unix_ms();
    if (!now) co_return std::unexpected(std::move(now.error()));
    auto verified = edge::ipc::verify_request(*cache, *request, shared.node_key, *now);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
  }

  base::json::Value body = co_await shared.handler(std::move(request->body));
  auto response = edge::ipc::sign_response(request->nonce, std::move(body), shared.node_key);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return co_await edge::ipc::write_frame(socket, response->to_json());
}

base::rt::Task<void> connection_task(sockets::LocalSocket socket, std::shared_ptr<Shared> shared,
                                     std::unique_ptr<Slot> slot) {
  auto served = co_await handle_connection(socket, *shared);
  boost::system::error_code ignored;
  socket.close(ignored);
  // Closed, so no longer open: the warning comes after.
  slot.reset();
  if (!served) base::log::warn(log_target, fmt::format(text::rejected, served.error()));
}

}  // namespace

base::rt::Task<std::expected<void, std::string>> serve(std::string node_key, std::string owner_sid,
                                                       RequestHandler handler, base::rt::CancellationToken shutdown,
                                                       ServerOptions options) {
  auto owner = sockets::uid_from_sid(owner_sid);
  if (!owner) {
    co_return std::unexpected(fmt::format(text::descriptor_failed, fmt::format(text::not_unix_sid, owner_sid)));
  }
  std::string name = edge::ipc::pipe_name(node_key);
  std::expected<std::filesystem::path, std::string> path;
  if (options.socket_dir) {
    auto dir = sockets::ensure_private_dir(*options.socket_dir);
    path = dir ? sockets::socket_path_in(*dir, name) : std::unexpected(std::move(dir.error()));
  } else {
    path = sockets::socket_path(name);
  }
  if (!path) co_return std::unexpected(fmt::format(text::create_failed, path.error()));

  auto listener = sockets::listen_on_path(*path, SOMAXCONN);
  if (!listener) {
    bool in_use = listener.error().kind == sockets::ListenFailure::in_use;
    co_return std::unexpected(fmt::format(
        text::create_failed, in_use ? fmt::format(text::in_use, path->string()) : std::move(listener.error().text)));
  }
  sockets::SocketFile socket_file = std::move(listener->file);

  auto io = base::rt::io_executor(co_await asio::this_coro::executor);
  sockets::LocalAcceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(sockets::Local(), listener->fd.get(), ec);
  if (ec) co_return std::unexpected(fmt::format(text::create_failed, ec.message()));
  (void)listener->fd.release();

  auto shared = std::make_shared<Shared>(std::move(node_key), *owner, std::move(handler), options);

  const sockets::AllowedPeers allowed{.uid = shared->owner, .root_too = true};
  const sockets::OnRefused log_refusal = [owner = shared->owner](const sockets::RefusedPeer& peer) {
    std::string reason = peer ? fmt::format(text::peer_refused, *peer, owner) : peer.error();
    base::log::warn(log_target, fmt::format(text::rejected, reason));
  };
  for (;;) {
    // Only the owner and root may talk to the node; anyone else is closed before a byte is read.
    auto accepted = co_await base::rt::race(sockets::accept_admitted(acceptor, allowed, log_refusal),
                                            shutdown.cancelled());
    if (accepted.index() == 1) co_return std::expected<void, std::string>{};
    auto& socket = std::get<0>(accepted);
    if (!socket) co_return std::unexpected(fmt::format(text::connect_failed, socket.error().message()));
    // Every connection reads under its own deadline, so none waits for another; past the cap a client is
    // turned away at once rather than left in the listen queue, where it would wait behind the open ones.
    if (shared->open.load() >= shared->options.max_connections) {
      socket->close(ec);
      base::log::warn(log_target,
                      fmt::format(text::rejected, fmt::format(text::too_many, shared->options.max_connections)));
      continue;
    }
    auto slot = std::make_unique<Slot>(shared);
    base::rt::spawn(connection_task(std::move(*socket), shared, std::move(slot)));
  }
}

}  // namespace node::ipc_server
