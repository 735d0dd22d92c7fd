// velmor-desktop: the desktop application, its self-test and the headless node, in one executable.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_app.hpp"
#include "app/mode.hpp"
#include "app/start_signals.hpp"
#include "app/usage.hpp"
#include "base/fs/files.hpp"
#include "edge-node/cli.hpp"

namespace {

void write_stderr(std::string_view text) { (void)base::fs::write_all_fd(STDERR_FILENO, text); }

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write is an error to handle where it happens, never the end of the process.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  const app::Mode mode = app::select_mode(args);
  if (mode != app::Mode::desktop) app::restore_start_signal_mask();
  switch (mode) {
    case app::Mode::help:
      return app::print_usage(args);
    case app::Mode::version:
      return app::print_version();
    case app::Mode::node: {
      auto outcome = node::run_cli(args);
      std::fflush(stdout);
      if (!outcome) {
        write_stderr(outcome.error().report() + "\n");
        return 1;
      }
      return 0;
    }
    case app::Mode::smoke_ui:
      return app::run_smoke_ui();
    case app::Mode::desktop:
      return app::run_desktop(std::move(args), app::select_backend());
  }
  return 2;
}
