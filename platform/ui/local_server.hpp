// A listener on a socket file of this user's that takes in only this user's clients, each served on a thread
// of its own, line by line. Dropping it wakes every wait, joins the threads and removes the socket.
#pragma once

#include "platform/process.hpp"
#include "platform/sockets.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace platform::ui {

class LocalServer {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Serves one client until it returns; the client's descriptor closes after.
  using Serve = std::function<void(LocalServer& server, int client)>;

  LocalServer(sockets::PathListener listener, Serve serve);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // One line from `client` without its line break, at most `limit` bytes; none on end of stream, error, an
  // over-long line, the deadline, or the server stopping. `buffer` keeps what was read beyond the line.
  std::optional<std::string> read_line(int client, std::string& buffer, std::size_t limit, Deadline deadline) const;
  // The whole text, or false.
  static bool write_all(int client, std::string_view text);
  bool stopping() const;

 private:
  void accept_loop();

  sockets::PathListener listener_;
  Serve serve_;
  process::Fd wake_;
  std::mutex mutex_;
  std::list<std::thread> clients_;
  std::thread acceptor_;
};

// Reads one line from a plain descriptor before `deadline`, as LocalServer::read_line does.
std::optional<std::string> read_line_until(int fd, std::string& buffer, std::size_t limit,
                                           LocalServer::Deadline deadline, int stop_fd = -1);

}  // namespace platform::ui
