// The python3 https server of https_peer.py, started for one test and ended with it: its routes are a file the
// test rewrites, its authority a file the test trusts (SSL_CERT_FILE).
//
//   test_support::HttpsPeer peer(dir.path());
//   ASSERT_TRUE(peer.ready());
//   peer.routes(R"({"/feed": {"body": "{}"}})");
//   ... peer.url("/feed") ...
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs/files.hpp"
#include "platform/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"

namespace test_support {

class HttpsPeer {
 public:
  explicit HttpsPeer(std::filesystem::path dir) : dir_(std::move(dir)) {
    platform::process::Command command;
    command.program = "/usr/bin/python3";
    command.args = {std::string(VELMOR_SOURCE_DIR) + "/tests/support/https_peer.py", dir_.string()};
    command.stderr_stream = platform::process::Stdio::inherit();
    auto child = platform::process::Child::spawn(command);
    if (!child) return;
    auto out = child->take_stdout();
    child_.emplace(std::move(*child));
    // Its port once it listens.
    const auto got = read_first_line(out.get());
    if (got.find('\n') != std::string::npos) port_ = std::stoi(got);
  }

  bool ready() const { return port_ > 0; }
  std::string url(std::string_view path = "") const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  void routes(std::string_view json) const { (void)base::fs::replace_file(dir_ / "routes.json", json); }
  // Every request so far, one JSON object a line.
  std::string requests() const { return base::fs::read_file(dir_ / "requests.jsonl").value_or(""); }

 private:
  std::filesystem::path dir_;
  std::optional<platform::process::Child> child_;
  int port_ = 0;
};

}  // namespace test_support
