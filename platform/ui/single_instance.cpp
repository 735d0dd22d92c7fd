/*
 * Decides by a file lock whether this process is the first instance, then either serves later
 * starts on a socket or sends its own arguments there and reports how that went. begin_instance
 * drives the path: wait for a predecessor, claim the folder, then serve or return a status to end
 * with. The lock is taken before the socket is touched, and the server object keeps it for its
 * whole life. Each connection carries one JSON line in and one reply line out.
 */
#include "platform/ui/single_instance.hpp"

#include "base/fs/files.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "platform/ui/detached.hpp"
#include "platform/ui/local_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform::ui {
namespace {

using Clock = std::chrono::steady_clock;
using process::Fd;

// Rounds up, so 0.2 ms left gives 1 and a poll does not spin on a zero timeout just before the
// deadline. A deadline that has passed gives 0, because poll takes a negative timeout as no limit.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Accepts a hand-over only as a whole: a single argument that is not a string rejects it, so the
// receiver does not see a shortened list. Keys other than args and cwd are ignored.
std::optional<SecondStart> read_start(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->as_object();
  const auto* args = o.find("args");
  const auto* cwd = o.find("cwd");
  if (!args || !args->is_array() || !cwd || !cwd->is_string()) return std::nullopt;
  SecondStart start;
  for (const auto& a : args->as_array()) {
    if (!a.is_string()) return std::nullopt;
    start.args.push_back(a.as_string());
  }
  start.cwd = cwd->as_string();
  return start;
}

class SocketServer final : public InstanceServer {
 public:
  SocketServer(Fd lock, sockets::PathListener listener, std::chrono::milliseconds timeout)
      : lock_(std::move(lock)), listener_(std::move(listener)), timeout_(timeout) {}

  // Moves the listener into the LocalServer, so it can be called only once. Until then the socket
  // listens but nobody reads from it.
  void serve(std::function<void(SecondStart)> deliver) override {
    server_ = std::make_unique<LocalServer>(std::move(listener_), [this, deliver = std::move(deliver)](LocalServer& server, int client) {
      std::string buffer;
      auto line = server.read_line(client, buffer, kMaxHandOver, Clock::now() + timeout_);
      if (!line) return;
      auto start = read_start(*line);
      if (!start) return;
      // The reply goes out before the callback runs, so a slow callback does not use up the
      // sender's time. If the reply cannot be written, the start is dropped.
      if (!LocalServer::write_all(client, "{\"ok\":true}\n")) return;
      deliver(std::move(*start));
    });
  }

 private:
  // Declared first and so destroyed last: server_ is gone before the lock is released and another
  // start can claim the folder.
  Fd lock_;
  sockets::PathListener listener_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<LocalServer> server_;
};

Forwarded hand_over(const std::filesystem::path& socket, const SecondStart& self, std::chrono::milliseconds timeout) {
  // JSON carries text only: bytes that are no UTF-8 (a file name in another encoding) travel as U+FFFD rather
  // than make the whole hand-over unreadable to the first instance.
  base::json::Array args;
  for (const auto& a : self.args) args.emplace_back(base::text::decode_lossy(a));
  const std::string line = base::json::to_string(base::json::Value(
                               base::json::Object{{"args", std::move(args)}, {"cwd", base::text::decode_lossy(self.cwd)}})) +
                           "\n";
  // One deadline covers connecting, sending and waiting for the reply.
  const auto deadline = Clock::now() + timeout;
  const auto no_answer = [] {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kNoAnswer.size()), kNoAnswer.data());
    return Forwarded{1};
  };
  // The size counts the newline too. The server reads under the same limit, so a longer line is
  // given up before connecting.
  if (line.size() > kMaxHandOver) return no_answer();
  // The first instance may still be setting up its socket: try again until the time is up.
  for (;;) {
    auto conn = sockets::connect_to(socket.string());
    if (conn) {
      // A first instance that reads nothing must not hold this start beyond its time.
      const auto left = std::max(remaining_ms(deadline), 1);
      // Splits milliseconds into seconds and microseconds: 1300 becomes 1 and 300000. The minimum
      // of 1 above matters because an all-zero timeval means no send limit at all.
      timeval limit{left / 1000, (left % 1000) * 1000};
      ::setsockopt(conn->get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (base::fs::write_all_fd(conn->get(), line) != 0) return no_answer();
      std::string buffer;
      if (read_line_until(conn->get(), buffer, 4096, deadline)) return Forwarded{0};
      return no_answer();
    }
    if (remaining_ms(deadline) == 0) return no_answer();
    // The pause is cut to the time left, so the last retry does not overrun the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, remaining_ms(deadline))));
  }
}

}  // namespace

std::expected<Claim, std::string> claim_instance(const std::filesystem::path& dir, const SecondStart& self,
                                                 std::chrono::milliseconds timeout) {
  const auto lock_path = dir / kInstanceLock;
  // Close-on-exec keeps a spawned program from inheriting the descriptor, which would hold the
  // lock after this process ends. The file itself may stay behind: only the flock counts, and the
  // kernel drops it with the last descriptor.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(lock_path.string() + ": " + std::strerror(errno));
  const auto socket = dir / kInstanceSocket;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // Only EWOULDBLOCK means another instance holds the lock; other errors are failures, not a
    // reason to hand over.
    if (errno != EWOULDBLOCK) return std::unexpected(lock_path.string() + ": " + std::strerror(errno));
    return Claim(hand_over(socket, self, timeout));
  }
  // The lock is ours, so a socket left in its place is a dead instance's: listen_on_path replaces it.
  auto listener = sockets::listen_on_path(socket, 16);
  if (!listener) return std::unexpected(socket.string() + ": " + listener.error().text);
  return Claim(std::make_unique<SocketServer>(std::move(lock), std::move(*listener), timeout));
}

InstanceStart begin_instance(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             std::function<void(SecondStart start)> deliver) {
  // Must come before the claim: a predecessor still running holds the lock, and this start would
  // hand itself over and end.
  wait_for_predecessor();
  InstanceStart start;
  if (dir.empty()) return start;
  auto claim = claim_instance(dir, this_start(args));
  if (!claim) {
    std::fprintf(stderr, "single instance unavailable: %s\n", claim.error().c_str());
  } else if (const auto* forwarded = std::get_if<Forwarded>(&*claim)) {
    start.end_with = forwarded->status;
  } else {
    start.server = std::move(std::get<std::unique_ptr<InstanceServer>>(*claim));
    start.server->serve(std::move(deliver));
  }
  return start;
}

SecondStart this_start(const std::vector<std::string>& args) {
  std::error_code ec;
  // The error_code overload does not throw, so a working folder that was deleted gives an empty
  // cwd.
  auto cwd = std::filesystem::current_path(ec);
  return {args, ec ? std::string() : cwd.string()};
}

std::expected<void, std::string> relaunch(const std::vector<std::string>& args) {
  const auto exe = current_executable();
  if (exe.empty()) return std::unexpected(std::string("the running executable cannot be found"));
  std::vector<std::string> rest;
  // Drops the program name, since the executable's path is passed on its own: {"app", "--x"}
  // leaves {"--x"}.
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
  return spawn_detached(exe.string(), rest, {{std::string(kRelaunchAfterPid), std::to_string(::getpid())}});
}

void wait_for_predecessor(std::chrono::milliseconds limit) {
  const char* value = std::getenv(std::string(kRelaunchAfterPid).c_str());
  if (!value) return;
  const std::string_view text(value);
  pid_t pid = 0;
  // Parsed before the unsetenv below, because text points into the environment's own storage.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  ::unsetenv(std::string(kRelaunchAfterPid).c_str());
  // Refuses "abc" (no number), "12x" (text left over), "-5" (not positive) and this process's own
  // pid, which would wait for itself until the limit.
  if (ec != std::errc{} || end != text.data() + text.size() || pid <= 0 || pid == ::getpid()) return;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return;  // already gone
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd p{pidfd.get(), POLLIN, 0};
    // A pidfd becomes readable when its process ends, child or not. A signal restarts the poll
    // with only the time still left; an exit, a timeout or another error ends the wait.
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace platform::ui
