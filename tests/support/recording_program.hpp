// A stand-in for a program the code under test starts by name (xdg-open, xdg-mime): a script of that name
// first on PATH that appends each argument vector it was started with to a log, as "arg|arg|" and a line break,
// and ends with `status`.
#pragma once

#include "base/fs/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace test_support {

class RecordingProgram {
 public:
  explicit RecordingProgram(const std::string& name, int status = 0)
      : path_value_(dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
        path_("PATH", path_value_.c_str()) {
    const auto script = dir_ / name;
    (void)base::fs::replace_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + log_.string() + "'\necho >> '" +
                                             log_.string() + "'\nexit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
  }

  // The log once a whole call is in it (the program may run detached, and writes its arguments and the end of
  // its line apart), or what is there after `wait`.
  std::string calls(std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto text = base::fs::read_file(log_);
      if ((text && text->ends_with('\n')) || std::chrono::steady_clock::now() > until) return text ? *text : "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  TempDir dir_;
  std::filesystem::path log_ = dir_ / "calls";
  std::string path_value_;
  ScopedEnv path_;
};

}  // namespace test_support
