/*
 * Carries one MCP bridge session over a Unix socket, from the token to the frames read off the
 * connection. create_bridge_pipe derives the address from the token and listens;
 * serve_bridge_connection takes over that descriptor, admits one client and passes the connected
 * socket to mcp_bridge::serve_session. read_frame works on a FrameReader, which keeps unread bytes
 * and the unfinished frame between calls.
 */
#include "edge-core/bridges/bridge_transport.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/crypto/digest.hpp"
#include "base/log/log.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/bridges/mcp_bridge.hpp"
#include "platform/sockets.hpp"

namespace edge::personal_runtimes::bridge_transport {
namespace {

namespace asio = boost::asio;
namespace rt = base::rt;
using Local = asio::local::stream_protocol;

namespace texts {
constexpr const char* kCreateFailed = "create MCP bridge pipe failed: {}";
constexpr const char* kConnectFailed = "MCP bridge connection failed: {}";
constexpr const char* kPeerRefused = "MCP bridge refused a client of uid {}";
}  // namespace texts

// How many clients may wait to be looked at: one is ours, the others are strangers to close.
constexpr int kListenBacklog = 4;

}  // namespace

std::string new_bridge_token() {
  return base::text::Uuid::new_v4().to_simple() + base::text::Uuid::new_v4().to_simple();
}

std::string pipe_name(std::string_view token) {
  // The name has 44 characters, 20 of prefix and 24 of digest, which fits the 108 bytes of a Unix
  // socket path. Hashing keeps the token itself out of a name that other users can list.
  return std::string(pipe_name_prefix) + base::crypto::sha256_hex(token).substr(0, 24);
}

bool token_matches(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  // Differences are gathered rather than returned at the first one, and volatile keeps the
  // compiler from cutting the loop short. 'a' against 'c' sets 0x02, which later equal bytes
  // cannot clear.
  volatile unsigned char gathered = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    gathered = gathered | static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return gathered == 0;
}

BridgePipe::BridgePipe(BridgePipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

BridgePipe& BridgePipe::operator=(BridgePipe&& other) noexcept {
  // Without this test a self-move would close the very descriptor it should keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

BridgePipe::~BridgePipe() {
  if (fd_ >= 0) ::close(fd_);
}

int BridgePipe::release() { return std::exchange(fd_, -1); }

std::expected<BridgePipe, ProviderFailure> create_bridge_pipe(std::string_view token) {
  auto failed = [](std::string_view why) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::runtime_start_failed, fmt::format(texts::kCreateFailed, why)));
  };
  auto address = platform::sockets::abstract_address(pipe_name(token));
  if (!address) return failed(address.error());
  // An abstract name is taken by whoever binds it first, so a second bridge of the same token cannot exist.
  auto fd = platform::sockets::listen_abstract(*address, kListenBacklog);
  if (!fd) return failed(fd.error());
  return BridgePipe(fd->release());
}

rt::Task<std::expected<void, ProviderFailure>> serve_bridge_connection(
    BridgePipe pipe, std::shared_ptr<const mcp_bridge::BridgeSessionContext> context, std::string_view token,
    rt::CancellationToken cancel) {
  // token is a view held across suspensions, so its text must stay alive until this task ends.
  auto io = rt::io_executor(co_await asio::this_coro::executor);
  Local::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(Local(), pipe.native_handle(), ec);
  if (ec) {
    co_return std::unexpected(
        ProviderFailure(ProviderErrorCode::runtime_start_failed, fmt::format(texts::kConnectFailed, ec.message())));
  }
  // The acceptor owns the descriptor once assign has succeeded, so the pipe must let go or it
  // would be closed twice. After a failed assign the pipe still closes it.
  pipe.release();

  // Anybody can reach an abstract name; a stranger is closed before a byte is read and does not take the
  // bridge's one connection.
  auto log_refusal = [](const platform::sockets::RefusedPeer& peer) {
    base::log::warn(kLogTarget, peer ? fmt::format(texts::kPeerRefused, *peer) : peer.error());
  };
  auto accepted = co_await rt::race(
      platform::sockets::accept_admitted(acceptor, {.uid = ::geteuid()}, std::move(log_refusal)), cancel.cancelled());
  if (accepted.index() == 1) co_return std::expected<void, ProviderFailure>{};
  auto& socket = std::get<0>(accepted);
  if (!socket) {
    co_return std::unexpected(ProviderFailure(ProviderErrorCode::runtime_start_failed,
                                              fmt::format(texts::kConnectFailed, socket.error().message())));
  }
  // One client per bridge: nobody else gets in, whatever becomes of this session.
  acceptor.close(ec);
  Local::socket connected = std::move(*socket);
  co_return co_await mcp_bridge::serve_session(std::move(connected), std::move(context), token, std::move(cancel));
}

rt::Task<std::expected<std::optional<std::string>, std::string>> read_frame(FrameReader& reader) {
  using Result = std::expected<std::optional<std::string>, std::string>;
  // Clearing pending_ starts the next frame and, at the end of input, makes the following call
  // return nothing.
  auto take = [&reader]() -> Result {
    std::string frame = base::text::decode_lossy(reader.pending_);
    reader.pending_.clear();
    return Result(std::move(frame));
  };
  for (;;) {
    // Buffered bytes are used up before more are read, since one read may bring several frames.
    // With a, a line feed and b in the buffer, this call returns a and the next one keeps b
    // pending.
    if (reader.begin_ < reader.end_) {
      const char* first = reader.buffer_.data() + reader.begin_;
      const char* last = reader.buffer_.data() + reader.end_;
      const char* feed = std::find(first, last, '\n');
      reader.pending_.append(first, feed);
      reader.begin_ = static_cast<std::size_t>((feed == last ? last : feed + 1) - reader.buffer_.data());
      // Tested after each piece, so an endless line overshoots the limit by at most one 8192-byte
      // buffer. A frame of exactly 4194304 bytes passes.
      if (reader.pending_.size() > kMaxFrameBytes) {
        reader.pending_.clear();
        co_return std::unexpected(std::string(kFrameTooLarge));
      }
      if (feed != last) co_return take();
      continue;
    }
    if (reader.ended_) {
      // Input that ends right after a line feed yields no extra frame, whereas an empty line
      // yields an empty string.
      if (reader.pending_.empty()) co_return Result(std::nullopt);
      co_return take();
    }
    try {
      reader.begin_ = 0;
      reader.end_ = co_await reader.stream_.async_read_some(
          asio::buffer(reader.buffer_.data(), reader.buffer_.size()), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      // An aborted read stays an exception, so cancellation unwinds the caller and does not look
      // like a transport error.
      if (e.code() == asio::error::operation_aborted) throw;
      // begin_ is already 0, so the old end_ would feed the previous buffer's bytes in again.
      reader.end_ = 0;
      if (e.code() != asio::error::eof) co_return std::unexpected(e.code().message());
      reader.ended_ = true;
    }
  }
}

}  // namespace edge::personal_runtimes::bridge_transport
