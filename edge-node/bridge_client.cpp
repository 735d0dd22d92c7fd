#include "edge-node/bridge_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/json/writer.hpp"
#include "base/rt/blocking.hpp"
#include "base/text/utf8.hpp"
#include "edge-core/bridges/bridge_transport.hpp"
#include "edge-core/bridges/mcp_bridge.hpp"
#include "platform/sockets.hpp"

namespace node {
namespace {

using edge::personal_runtimes::ProviderErrorCode;
using edge::personal_runtimes::ProviderFailure;

namespace text {
constexpr std::string_view token_not_set = "{} is not set; this mode is spawned by Velmor";
constexpr std::string_view unreachable = "MCP bridge could not reach Velmor: {}";
constexpr std::string_view handshake_failed = "bridge could not reach Velmor: {}";
constexpr std::string_view foreign_server = "the bridge is served by uid {}, not by this user";
constexpr std::string_view write_zero = "write zero";
}  // namespace text

constexpr std::size_t relay_buffer = 8192;

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The two directions of the relay, each on a thread of its own so that a read of standard input that waits never
// holds up the bridge's replies. The relay is over when both have reached their end, or at the first failure.
struct Relay {
  int socket = -1;
  std::mutex mutex;
  std::condition_variable changed;
  int ended = 0;
  bool failed = false;

  void finish(bool ok) {
    std::lock_guard lock(mutex);
    if (ok) {
      ++ended;
    } else {
      failed = true;
    }
    changed.notify_all();
  }
};

// Standard input to the bridge. At the end of the input nothing is sent: the bridge learns that the runtime has
// gone when the process ends.
void input_to_bridge(const std::shared_ptr<Relay>& relay) {
  char buffer[relay_buffer];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return relay->finish(n == 0);
    if (!send_all(relay->socket, buffer, static_cast<std::size_t>(n))) return relay->finish(false);
  }
}

void bridge_to_output(const std::shared_ptr<Relay>& relay) {
  char buffer[relay_buffer];
  for (;;) {
    ssize_t n = ::recv(relay->socket, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return relay->finish(n == 0);
    if (base::fs::write_all_fd(STDOUT_FILENO, std::string_view(buffer, static_cast<std::size_t>(n))) != 0) {
      return relay->finish(false);
    }
  }
}

std::expected<platform::process::Fd, std::string> connect_bridge(std::string_view token) {
  auto address = platform::sockets::abstract_address(edge::personal_runtimes::bridge_transport::pipe_name(token));
  if (!address) return std::unexpected(std::move(address.error()));
  auto fd = platform::sockets::connect_to(*address);
  if (!fd) return fd;
  // Anyone may bind an abstract name: make sure the token goes to a bridge of this user.
  auto server = platform::sockets::peer_uid(fd->get());
  if (!server || !platform::sockets::AllowedPeers{.uid = ::geteuid(), .root_too = true}.admit(*server)) {
    return std::unexpected(server ? fmt::format(text::foreign_server, *server) : server.error());
  }
  return fd;
}

}  // namespace

std::expected<void, ProviderFailure> run_stdio_client(std::string_view token) {
  auto connected = connect_bridge(token);
  if (!connected) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::runtime_start_failed,
                                           fmt::format(text::unreachable, connected.error())));
  }
  // The relay's threads may outlive this call (below), so the socket is closed by hand.
  int bridge = connected->release();

  std::string handshake = "{\"token\":";
  base::json::append_string(handshake, token);
  handshake += "}\n";
  errno = 0;
  if (!send_all(bridge, handshake.data(), handshake.size())) {
    std::string reason = errno == 0 ? std::string(text::write_zero) : std::strerror(errno);
    ::close(bridge);
    return std::unexpected(
        ProviderFailure(ProviderErrorCode::runtime_crashed, fmt::format(text::handshake_failed, reason)));
  }

  auto relay = std::make_shared<Relay>();
  relay->socket = bridge;
  std::thread input([relay] { input_to_bridge(relay); });
  std::thread output([relay] { bridge_to_output(relay); });
  bool both_ended = false;
  {
    std::unique_lock lock(relay->mutex);
    relay->changed.wait(lock, [&] { return relay->failed || relay->ended == 2; });
    both_ended = !relay->failed;
  }
  if (both_ended) {
    input.join();
    output.join();
    ::close(bridge);
  } else {
    // A direction may still wait: the bridge's is woken here; a read of standard input ends with the process.
    ::shutdown(bridge, SHUT_RDWR);
    input.detach();
    output.detach();
  }
  return {};
}

base::rt::Task<std::expected<void, NodeError>> run_mcp_bridge() {
  using edge::personal_runtimes::mcp_bridge::kTokenVariable;
  const char* token = std::getenv(std::string(kTokenVariable).c_str());
  if (token == nullptr || !base::text::is_valid_utf8(token)) {
    co_return std::unexpected(NodeError::of(fmt::format(text::token_not_set, kTokenVariable)));
  }
  // A named job: GCC 12 destroys a lambda temporary of a co_await expression twice.
  auto relay = [owned = std::string(token)] { return run_stdio_client(owned); };
  auto relayed = co_await base::rt::spawn_blocking(std::move(relay));
  if (!relayed) co_return std::unexpected(NodeError::of(relayed.error().message()));
  if (!*relayed) co_return std::unexpected(NodeError::of(relayed->error().display()));
  co_return std::expected<void, NodeError>{};
}

}  // namespace node
