/*
 * Runs a table of command lines through select_mode and checks is_cli_mode against the same rows.
 * The rows pin the precedence: help and version as first argument, then a node command, then the
 * self-test, else the desktop.
 */
#include "app/mode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

// For {"-c", "folder", "run"} the scan passes over "-c" as an option without a value, stops at
// "folder", which is no command, and so gives the desktop.
TEST(ModeSelection, ScansForTheFirstPositionalArgument) {
  struct Case {
    std::vector<std::string> args;  // after the program path
    Mode mode;
  };
  const Case cases[] = {
      {{}, Mode::desktop},
      {{"run"}, Mode::node},
      {{"audit", "verify"}, Mode::node},
      {{"secret"}, Mode::node},
      {{"service", "host"}, Mode::node},
      {{"services"}, Mode::node},
      {{"mcp-bridge"}, Mode::node},
      {{"--config", "/srv/node", "run"}, Mode::node},
      {{"--config=/srv/node", "run"}, Mode::node},
      {{"--telegram-base-url", "http://127.0.0.1:1", "services", "list"}, Mode::node},
      {{"--telegram-base-url=http://x", "run"}, Mode::node},
      // The value of --config is skipped even when it looks like a command.
      {{"--config", "run"}, Mode::desktop},
      {{"--config"}, Mode::desktop},
      {{"--verbose", "run"}, Mode::node},
      {{"-c", "folder", "run"}, Mode::desktop},
      {{"RUN"}, Mode::desktop},
      {{"", "run"}, Mode::desktop},
      {{"velmor://agent/42"}, Mode::desktop},
      {{"--smoke-ui"}, Mode::smoke_ui},
      {{"--smoke-ui", "run"}, Mode::node},
      {{"--smoke-ui", "extra"}, Mode::smoke_ui},
      {{"x", "--smoke-ui"}, Mode::desktop},
      // Help and version come first, whatever follows; elsewhere they are options like any other.
      {{"--help"}, Mode::help},
      {{"-h"}, Mode::help},
      {{"help"}, Mode::help},
      {{"help", "run"}, Mode::help},
      {{"--help", "run"}, Mode::help},
      {{"--version"}, Mode::version},
      {{"-V"}, Mode::version},
      {{"--version", "run"}, Mode::version},
      {{"run", "--help"}, Mode::node},
      {{"--config", "/srv/node", "--help"}, Mode::desktop},
      {{"velmor://agent/42", "--version"}, Mode::desktop},
      {{"HELP"}, Mode::desktop},
  };
  for (const auto& c : cases) {
    // The scan starts at index 1, so a program path has to fill index 0.
    std::vector<std::string> args{"/usr/bin/velmor-desktop"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    // The brackets keep an empty argument visible, as "[]".
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(select_mode(args), c.mode) << shown;
    // is_cli_mode knows nothing of help and version: for {"--help", "run"} it is true although the
    // mode is help, so those rows are left out.
    if (c.mode != Mode::help && c.mode != Mode::version) {
      EXPECT_EQ(is_cli_mode(args), c.mode == Mode::node) << shown;
    }
  }
}

}  // namespace
}  // namespace app
