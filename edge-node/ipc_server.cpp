#include "edge-node/ipc_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/net/local_accept.hpp"
#include "base/rt/channel.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "base/rt/sync.hpp"
#include "platform/sockets.hpp"

namespace node::ipc_server {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

constexpr std::string_view log_target = "velmor_edge_node::ipc_server";

namespace text {
constexpr std::string_view descriptor_failed = "create named-pipe security descriptor failed: {}";
constexpr std::string_view not_unix_sid = "'{}' is not a Unix-user SID (S-1-22-1-<uid>)";
constexpr std::string_view create_failed = "create daemon named pipe failed: {}";
constexpr std::string_view in_the_way = "{} exists and is not a socket of this user";
constexpr std::string_view in_use = "another daemon is listening on {}";
constexpr std::string_view connect_failed = "named-pipe connect failed: {}";
constexpr std::string_view rejected = "rejected daemon IPC request: {}";
constexpr std::string_view peer_refused = "peer uid {} is neither the owner (uid {}) nor root";
constexpr std::string_view read_length_failed = "read IPC length failed: {}";
constexpr std::string_view read_body_failed = "read IPC body failed: {}";
constexpr std::string_view invalid_length = "invalid IPC message length";
constexpr std::string_view invalid_json = "invalid IPC JSON: {}";
constexpr std::string_view write_length_failed = "write IPC length failed: {}";
constexpr std::string_view write_body_failed = "write IPC body failed: {}";
constexpr std::string_view unexpected_eof = "unexpected end of file";
constexpr std::string_view early_eof = "early eof";
constexpr std::string_view write_zero = "write zero";
constexpr std::string_view timed_out = "timed out";
}  // namespace text

std::string errno_text(int error) { return std::strerror(error); }

// What the server shares with its connections.
struct Shared {
  std::string node_key;
  uid_t owner = 0;
  RequestHandler handler;
  ServerOptions options;
  base::rt::Locked<edge::ipc::ReplayCache> replay;
  std::atomic<std::size_t> open{0};
  // Set while the accept loop waits for a slot; the connection that frees one then wakes it.
  std::atomic<bool> waiting{false};
  base::rt::UnboundedSender<int> closed;

  Shared(std::string key, uid_t owner_uid, RequestHandler h, ServerOptions o, base::rt::UnboundedSender<int> c)
      : node_key(std::move(key)), owner(owner_uid), handler(std::move(h)), options(std::move(o)),
        closed(std::move(c)) {}
};

// Frees a connection slot however the connection ends (also when its task is destroyed with the runtime).
struct Slot {
  std::shared_ptr<Shared> shared;
  explicit Slot(std::shared_ptr<Shared> s) : shared(std::move(s)) { shared->open.fetch_add(1); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    shared->open.fetch_sub(1);
    if (shared->waiting.exchange(false)) (void)shared->closed.send(0);
  }
};

// The listening socket at `path`. A socket file left by an earlier server is removed only when it is ours and
// nobody answers on it; anything else in its place is refused.
std::expected<int, std::string> bind_listener(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return std::unexpected(fmt::format(text::in_the_way, path.string()));
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::unexpected(errno_text(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int error = errno;
    ::close(probe);
    if (rc == 0) return std::unexpected(fmt::format(text::in_use, path.string()));
    if (error != ECONNREFUSED) return std::unexpected(errno_text(error));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  } else if (errno != ENOENT) {
    return std::unexpected(errno_text(errno));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  // Nobody can connect before listen(), so the mode is set before the socket can be reached.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(errno_text(error));
  }
  return fd;
}

// Removes the socket file when it is still the one this server made.
struct SocketFile {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  ~SocketFile() {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(path.c_str());
  }
};

std::string io_text(const boost::system::error_code& ec, std::string_view eof_text) {
  if (ec == asio::error::eof) return std::string(eof_text);
  return ec.message();
}

// The request bytes: the length, checked before anything more is read, then exactly that many bytes. `stage`
// says how far it came, for the deadline's message.
base::rt::Task<std::expected<std::string, std::string>> read_request(Local::socket& socket, bool& reading_body) {
  std::array<unsigned char, 4> length_bytes{};
  try {
    co_await asio::async_read(socket, asio::buffer(length_bytes), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(fmt::format(text::read_length_failed, io_text(e.code(), text::unexpected_eof)));
  }
  std::uint32_t length = std::uint32_t(length_bytes[0]) | std::uint32_t(length_bytes[1]) << 8 |
                         std::uint32_t(length_bytes[2]) << 16 | std::uint32_t(length_bytes[3]) << 24;
  if (length == 0 || length > max_request_bytes) co_return std::unexpected(std::string(text::invalid_length));
  reading_body = true;
  std::string body(length, '\0');
  try {
    co_await asio::async_read(socket, asio::buffer(body.data(), body.size()), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(fmt::format(text::read_body_failed, io_text(e.code(), text::early_eof)));
  }
  co_return body;
}

base::rt::Task<std::expected<void, std::string>> write_frame(Local::socket& socket, const std::string& encoded) {
  auto size = static_cast<std::uint32_t>(encoded.size());
  std::array<unsigned char, 4> length_bytes{static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                            static_cast<unsigned char>(size >> 16),
                                            static_cast<unsigned char>(size >> 24)};
  try {
    co_await asio::async_write(socket, asio::buffer(length_bytes), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(fmt::format(text::write_length_failed, io_text(e.code(), text::write_zero)));
  }
  try {
    co_await asio::async_write(socket, asio::buffer(encoded.data(), encoded.size()), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(fmt::format(text::write_body_failed, io_text(e.code(), text::write_zero)));
  }
  co_return std::expected<void, std::string>{};
}

// One request and its reply, strictly in order: read, decode, verify, handle, sign, write.
base::rt::Task<std::expected<void, std::string>> handle_connection(Local::socket& socket, Shared& shared) {
  bool reading_body = false;
  auto frame = co_await base::rt::timeout(shared.options.read_deadline, read_request(socket, reading_body));
  if (!frame) {
    co_return std::unexpected(
        fmt::format(fmt::runtime(reading_body ? text::read_body_failed : text::read_length_failed), text::timed_out));
  }
  if (!*frame) co_return std::unexpected(std::move(frame->error()));

  auto request = edge::ipc::AuthenticatedRequest::from_json(**frame);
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
  co_return co_await write_frame(socket, response->to_json());
}

base::rt::Task<void> connection_task(Local::socket socket, std::shared_ptr<Shared> shared,
                                    [[maybe_unused]] std::unique_ptr<Slot> slot) {
  auto served = co_await handle_connection(socket, *shared);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (!served) base::log::warn(log_target, fmt::format(text::rejected, served.error()));
}


}  // namespace

base::rt::Task<std::expected<void, std::string>> serve(std::string node_key, std::string owner_sid,
                                                       RequestHandler handler, base::rt::CancellationToken shutdown,
                                                       ServerOptions options) {
  auto owner = platform::sockets::uid_from_sid(owner_sid);
  if (!owner) {
    co_return std::unexpected(fmt::format(text::descriptor_failed, fmt::format(text::not_unix_sid, owner_sid)));
  }
  std::string name = edge::ipc::pipe_name(node_key);
  std::expected<std::filesystem::path, std::string> path;
  if (options.socket_dir) {
    auto dir = platform::sockets::ensure_private_dir(*options.socket_dir);
    path = dir ? platform::sockets::socket_path_in(*dir, name) : std::unexpected(std::move(dir.error()));
  } else {
    path = platform::sockets::socket_path(name);
  }
  if (!path) co_return std::unexpected(fmt::format(text::create_failed, path.error()));

  auto fd = bind_listener(*path);
  if (!fd) co_return std::unexpected(fmt::format(text::create_failed, fd.error()));
  SocketFile socket_file{*path};
  if (struct stat st {}; ::lstat(path->c_str(), &st) == 0) socket_file.dev = st.st_dev, socket_file.ino = st.st_ino;

  auto io = base::rt::io_executor(co_await asio::this_coro::executor);
  Local::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(Local(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return std::unexpected(fmt::format(text::create_failed, ec.message()));
  }

  auto [closed_tx, closed_rx] = base::rt::unbounded_channel<int>();
  auto shared = std::make_shared<Shared>(std::move(node_key), *owner, std::move(handler), options, std::move(closed_tx));

  for (;;) {
    // At the limit, further clients wait in the listen queue until a connection closes.
    while (shared->open.load() >= shared->options.max_connections) {
      shared->waiting.store(true);
      if (shared->open.load() < shared->options.max_connections) {
        shared->waiting.store(false);
        break;
      }
      auto woke = co_await base::rt::race(closed_rx.recv(), shutdown.cancelled());
      if (woke.index() == 1) co_return std::expected<void, std::string>{};
    }
    auto accepted = co_await base::rt::race(base::net::accept_local(acceptor), shutdown.cancelled());
    if (accepted.index() == 1) co_return std::expected<void, std::string>{};
    auto& socket = std::get<0>(accepted);
    if (!socket) {
      if (base::net::transient_accept_error(socket.error())) continue;
      co_return std::unexpected(fmt::format(text::connect_failed, socket.error().message()));
    }

    // Only the owner and root may talk to the node; anyone else is closed before a byte is read.
    auto peer = platform::sockets::peer_uid(socket->native_handle());
    if (!peer || (*peer != shared->owner && *peer != 0)) {
      std::string reason = peer ? fmt::format(text::peer_refused, *peer, shared->owner) : peer.error();
      socket->close(ec);
      base::log::warn(log_target, fmt::format(text::rejected, reason));
      continue;
    }
    auto slot = std::make_unique<Slot>(shared);
    base::rt::spawn(connection_task(std::move(*socket), shared, std::move(slot)));
  }
}

}  // namespace node::ipc_server
