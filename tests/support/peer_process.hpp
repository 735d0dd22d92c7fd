// Runs a real program of the field (python3, openssl, ...) as a test peer and collects what it prints.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct PeerResult {
  int exit_code = -1;  // -1 when the program was killed by a signal
  std::string out;
  std::string err;
};

// Starts `argv` (looked up on PATH, no shell), writes `input` to its standard input and closes it, and waits for
// it to end. Nothing when the program cannot be started at all.
std::optional<PeerResult> run_peer(const std::vector<std::string>& argv, std::string_view input = {});

// What a started peer prints on `fd` up to and including its first line break (it says so once it listens),
// waiting at most `limit`; what came by then otherwise.
inline std::string read_first_line(int fd, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace test_support
