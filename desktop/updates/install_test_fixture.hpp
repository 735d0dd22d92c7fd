// For the install tests: an installation folder whose "executable" is a small script that records how it was
// started (working folder, arguments, VELMOR_RELAUNCH_AFTER_PID), pointed at as the running executable.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/crypto/digest.hpp"
#include "desktop/updates/local_feed.hpp"
#include "tests/support/files.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::updates::testing {

struct Installation {
  test_support::TempDir dir;
  std::filesystem::path app_dir = dir / "app";
  std::filesystem::path exe = app_dir / "velmor-desktop";
  std::filesystem::path record = dir / "started.txt";

  Installation() {
    std::filesystem::create_directories(app_dir);
    write_program(exe, "old");
    ::chmod(app_dir.c_str(), 0755);
    set_current_exe_for_testing(exe);
  }
  ~Installation() {
    set_current_exe_for_testing({});
    (void)test_support::run_peer({"chattr", "-i", app_dir.string()});
  }

  // A program that, once started, writes "<tag>\n<cwd>\n<argument count>\n<VELMOR_RELAUNCH_AFTER_PID>".
  std::string program(std::string_view tag) const {
    return "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n%s' '" + std::string(tag) + "' \"$(pwd)\" \"$#\" " +
           "\"$VELMOR_RELAUNCH_AFTER_PID\" > '" + record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
           record.string() + "'\n";
  }
  void write_program(const std::filesystem::path& path, std::string_view tag) const {
    test_support::write_text(path, program(tag));
    ::chmod(path.c_str(), 0755);
  }
  // What the started program recorded, waiting up to `tries` x 20 ms; empty when nothing started.
  std::string started(int tries = 500) const {
    for (int i = 0; i < tries && !std::filesystem::exists(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::filesystem::exists(record) ? test_support::read_text(record) : std::string();
  }
  std::string expected_start(std::string_view tag) const {
    return std::string(tag) + "\n" + app_dir.string() + "\n0\n" + std::to_string(::getpid());
  }
  // The folder cannot be written by this user (as root, only an immutable folder refuses). False when that
  // cannot be arranged here.
  bool make_app_read_only() const {
    ::chmod(app_dir.c_str(), 0555);
    if (::access(app_dir.c_str(), W_OK) != 0) return true;
    auto made = test_support::run_peer({"chattr", "+i", app_dir.string()});
    return made && made->exit_code == 0 && ::access(app_dir.c_str(), W_OK) != 0;
  }
};

inline std::string sha256_of(std::string_view text) { return base::crypto::sha256_hex(text); }

}  // namespace desktop::updates::testing
