// The MCP bridge's transport below the protocol: the token, the pipe that one bridge session lives on, and the
// frames that travel on it.
//
//   auto token = bridge_transport::new_bridge_token();
//   auto pipe = bridge_transport::create_bridge_pipe(token);          // before the runtime starts
//   rt::spawn(bridge_transport::serve_bridge_connection(std::move(*pipe), context, token, cancel.child()));
//
// On this platform the pipe is a Unix stream socket on the abstract-namespace address of the pipe name, so that
// the `mcp-bridge` client finds it from the token alone. Abstract names are open to every user: the server
// takes only a client of its own uid, and only one, then stops listening; the token proves the rest.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>

#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"

namespace edge::personal_runtimes::mcp_bridge {
struct BridgeSessionContext;
}

namespace edge::personal_runtimes::bridge_transport {

inline constexpr std::string_view pipe_name_prefix = R"(\\.\pipe\velmor-mcp-)";
// The largest frame the node takes, without its line feed.
inline constexpr std::size_t kMaxFrameBytes = 4'194'304;
inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::string_view kFrameTooLarge = "MCP frame exceeds the size limit";
inline constexpr std::string_view kLogTarget = "velmor_edge_core::personal_runtimes::mcp_bridge";

using Stream = boost::asio::local::stream_protocol::socket;

// 64 lowercase hexadecimal digits: two random version-4 UUIDs without hyphens. Never logged or stored.
std::string new_bridge_token();

// "\\.\pipe\velmor-mcp-" and the first 24 hexadecimal digits of the SHA-256 of the token. Server and client
// derive it alike, so the token alone leads the client to its session.
std::string pipe_name(std::string_view token);

// Equal lengths first, then every byte compared, in a time that depends only on the length.
bool token_matches(std::string_view presented, std::string_view expected);

// The listening end of one bridge, not yet connected. Closed when dropped.
class BridgePipe {
 public:
  BridgePipe(BridgePipe&& other) noexcept;
  BridgePipe& operator=(BridgePipe&& other) noexcept;
  BridgePipe(const BridgePipe&) = delete;
  BridgePipe& operator=(const BridgePipe&) = delete;
  ~BridgePipe();

  int native_handle() const { return fd_; }
  // Hands the descriptor over.
  int release();

 private:
  friend std::expected<BridgePipe, ProviderFailure> create_bridge_pipe(std::string_view token);
  explicit BridgePipe(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Listens on the address of the token's pipe name. Fails with runtime_start_failed "create MCP bridge pipe
// failed: {}" when the name is taken or the socket cannot be made.
std::expected<BridgePipe, ProviderFailure> create_bridge_pipe(std::string_view token);

// Waits for the one client (of this uid; others are closed at once and the wait goes on) or the cancellation,
// whichever comes first, then serves the MCP session on it. Cancelled first: success, nothing served.
base::rt::Task<std::expected<void, ProviderFailure>> serve_bridge_connection(
    BridgePipe pipe, std::shared_ptr<const mcp_bridge::BridgeSessionContext> context, std::string_view token,
    base::rt::CancellationToken cancel);

// Frames arrive through an 8 KiB buffer and are split at line feeds.
class FrameReader {
 public:
  explicit FrameReader(Stream& stream) : stream_(stream), buffer_(kReadBufferBytes) {}

 private:
  friend base::rt::Task<std::expected<std::optional<std::string>, std::string>> read_frame(FrameReader& reader);
  Stream& stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  std::string pending_;
};

// The next frame's text without its line feed (a carriage return before it stays; the last bytes before the
// end of input form a frame too; invalid UTF-8 becomes U+FFFD), nothing at the end of input, or the error's
// description. A frame longer than kMaxFrameBytes is refused with kFrameTooLarge as soon as it is.
base::rt::Task<std::expected<std::optional<std::string>, std::string>> read_frame(FrameReader& reader);

}  // namespace edge::personal_runtimes::bridge_transport
