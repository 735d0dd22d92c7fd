// The python3 daemon-socket server of daemon_peer.py, started for one test and killed with it.
//
//   test_support::DaemonPeer peer(socket_path, key, {R"({"body":{"ok":true,"result":1}})", R"({"silent":true})"});
//   ASSERT_TRUE(peer.ready());
//
// Each case answers one connection, in order (daemon_peer.py says what a case may hold). Header-only, so that
// test-support itself needs no platform layer.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"

namespace test_support {

class DaemonPeer {
 public:
  DaemonPeer(const std::filesystem::path& socket, const std::string& key, const std::vector<std::string>& cases) {
    platform::process::Command command;
    command.program = "/usr/bin/python3";
    command.args = {std::string(VELMOR_SOURCE_DIR) + "/tests/support/daemon_peer.py", socket.string(), key};
    command.args.insert(command.args.end(), cases.begin(), cases.end());
    command.stdin_stream = platform::process::Stdio::null();
    command.stderr_stream = platform::process::Stdio::inherit();
    auto child = platform::process::Child::spawn(command);
    if (!child) return;
    auto out = child->take_stdout();
    child_.emplace(std::move(*child));
    // "ready\n" once it listens.
    ready_ = read_first_line(out.get()) == "ready\n";
  }

  bool ready() const { return ready_; }

 private:
  std::optional<platform::process::Child> child_;
  bool ready_ = false;
};

}  // namespace test_support
