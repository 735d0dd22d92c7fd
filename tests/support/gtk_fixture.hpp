// The GTK fixture window of tests/support/a11y_fixture.py, run by the system's python, and the events it
// reports; for tests under tests/desktop-session.sh. Header-only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {

// Polls `done` every 20 ms until it holds or `limit` has passed.
template <typename F>
inline bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The GTK fixture window, and the events it reports.
class GtkFixture {
 public:
  explicit GtkFixture(std::string title) : title_(std::move(title)) {
    platform::process::Command command;
    command.program = "/usr/bin/python3";
    command.args = {std::string(VELMOR_SOURCE_DIR) + "/tests/support/a11y_fixture.py", title_, events_.native()};
    command.stdin_stream = platform::process::Stdio::null();
    command.stdout_stream = platform::process::Stdio::null();
    command.stderr_stream = platform::process::Stdio::inherit();
    auto child = platform::process::Child::spawn(command);
    if (child) child_.emplace(std::move(*child));
  }

  bool started() const { return child_.has_value(); }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_->pid()); }
  const std::string& title() const { return title_; }
  std::string events() const { return read_text(events_); }
  bool saw(std::string_view line) const {
    return eventually([&] { return events().find(fmt::format("{}\n", line)) != std::string::npos; });
  }

 private:
  std::string title_;
  TempDir dir_;
  std::filesystem::path events_ = dir_ / "events";
  std::optional<platform::process::Child> child_;
};

}  // namespace test_support
