// The process-wide log sent to a file while a test lives, every level of every target, and put back to its
// start state (standard error, "info") afterwards.
#pragma once

#include <string>

#include "base/fs/files.hpp"
#include "base/log/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {

class LogCapture {
 public:
  LogCapture() {
    base::log::Options options;
    options.output = base::log::Output::file;
    options.file = dir_ / "test.log";
    options.filter = *base::log::Filter::parse("trace");
    (void)base::log::init(options);
  }
  ~LogCapture() {
    (void)base::log::init({.filter = base::log::Filter{}, .output = base::log::Output::standard_error, .color = false});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const {
    base::log::flush();
    return base::fs::read_file(dir_ / "test.log").value_or(std::string());
  }

 private:
  TempDir dir_;
};

}  // namespace test_support
