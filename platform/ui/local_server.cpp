/*
 * Accepts clients on one thread and runs the serve function for each on another, with helpers that
 * read lines and write text. One eventfd stops it all: the destructor writes to it and nothing
 * here reads it back, so it stays readable and ends every poll that includes it. The acceptor must
 * be gone before the client threads are joined.
 */
#include "platform/ui/local_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform::ui {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so that 0.4 ms left gives 1 and not 0, which would make poll give up before the
// deadline. No deadline gives -1, an endless wait.
int wait_ms(const LocalServer::Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::optional<std::string> read_line_until(int fd, std::string& buffer, std::size_t limit,
                                           LocalServer::Deadline deadline, int stop_fd) {
  for (;;) {
    // Searches the buffer before polling, since one read may have brought several lines; a line
    // already here is returned even while the server stops. With a limit of 5, `hello` and its
    // line break pass, while six bytes without a break are refused.
    if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
      if (nl > limit) return std::nullopt;
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    if (buffer.size() > limit) return std::nullopt;
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(p, stop_fd >= 0 ? 2 : 1, wait_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (stop_fd >= 0 && p[1].revents)) return std::nullopt;
    char chunk[65536];
    const auto n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

LocalServer::LocalServer(sockets::PathListener listener, Serve serve)
    : listener_(std::move(listener)), serve_(std::move(serve)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

LocalServer::~LocalServer() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // Once the acceptor has ended, clients_ can no longer grow. A serve function that does not
  // return holds up the destructor in the joins below.
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& t : clients_) t.join();
}

bool LocalServer::stopping() const {
  pollfd p{wake_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::optional<std::string> LocalServer::read_line(int client, std::string& buffer, std::size_t limit,
                                                  Deadline deadline) const {
  return read_line_until(client, buffer, limit, deadline, wake_.get());
}

bool LocalServer::write_all(int client, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which would by
    // default end the process. A false result may follow after part of the text was sent.
    const auto n = ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LocalServer::accept_loop() {
  const sockets::AllowedPeers allowed{::getuid(), false};
  for (;;) {
    pollfd p[2] = {{listener_.fd.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    auto taken = sockets::take_waiting(listener_.fd.get(), allowed, {});
    if (!taken || !*taken) continue;
    auto client = std::make_shared<process::Fd>(std::move((*taken)->fd));
    std::lock_guard lock(mutex_);
    clients_.emplace_back([this, client] { serve_(*this, client->get()); });
  }
}

}  // namespace platform::ui
