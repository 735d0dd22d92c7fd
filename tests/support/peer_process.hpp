// Runs a real program of the field (python3, openssl, ...) as a test peer and collects what it prints.
#pragma once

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

}  // namespace test_support
