#include "edge-node/ipc_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "base/rt/sync.hpp"
#include "edge-core/ipc/socket_frame.hpp"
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

// Refusals are logged at most once a second for each reason, with the count of those of that reason left out
// since its last line: a client that floods the socket with bad requests cannot flood the log. Reasons differing
// only in their numbers (a position in the JSON, a uid) count as one; past a few dozen reasons, which only a
// client that makes them up reaches, the rest share one count.
class RefusalLog {
 public:
  void refused(const std::string& reason, base::rt::Instant now) {
    std::string kind = reason;
    std::erase_if(kind, [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t left_out = 0;
    {
      std::lock_guard lock(mutex_);
      if (!kinds_.contains(kind) && kinds_.size() >= max_kinds) kind.clear();
      auto [it, first] = kinds_.try_emplace(std::move(kind), Kind{now, 0});
      if (!first && now - it->second.logged < std::chrono::seconds(1)) {
        ++it->second.left_out;
        return;
      }
      left_out = std::exchange(it->second.left_out, 0);
      it->second.logged = now;
    }
    if (left_out == 0) {
      base::log::warn(log_target, fmt::format(text::rejected, reason));
    } else {
      base::log::warn(log_target, fmt::format(text::rejected, reason), {{"suppressed", std::to_string(left_out)}});
    }
  }

 private:
  static constexpr std::size_t max_kinds = 64;
  struct Kind {
    base::rt::Instant logged;
    std::uint64_t left_out = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Kind> kinds_;
};

// What the server shares with its connections.
struct Shared {
  std::string node_key;
  uid_t owner = 0;
  RequestHandler handler;
  ServerOptions options;
  base::rt::Locked<edge::ipc::ReplayCache> replay;
  std::atomic<std::size_t> open{0};
  RefusalLog refusals;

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
  if (!served) {
    auto clock = co_await base::rt::current_clock();
    shared->refusals.refused(served.error(), clock->now());
  }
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
  auto clock = co_await base::rt::current_clock();
  const sockets::OnRefused log_refusal = [shared, clock](const sockets::RefusedPeer& peer) {
    std::string reason = peer ? fmt::format(text::peer_refused, *peer, shared->owner) : peer.error();
    shared->refusals.refused(reason, clock->now());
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
      shared->refusals.refused(fmt::format(text::too_many, shared->options.max_connections), clock->now());
      continue;
    }
    auto slot = std::make_unique<Slot>(shared);
    base::rt::spawn(connection_task(std::move(*socket), shared, std::move(slot)));
  }
}

}  // namespace node::ipc_server
