#include "app/mode.hpp"

#include <string_view>

namespace app {

bool is_cli_mode(std::span<const std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--config" || arg == "--telegram-base-url") {
      ++i;
      continue;
    }
    if (arg.empty()) return false;
    if (arg.front() == '-') continue;  // "--config=…", "--telegram-base-url=…" and options without a value
    return arg == "run" || arg == "audit" || arg == "secret" || arg == "service" || arg == "services" ||
           arg == "mcp-bridge";
  }
  return false;
}

Mode select_mode(std::span<const std::string> args) {
  // Answered by the program itself: no running desktop takes them over and no display is needed for them.
  if (args.size() >= 2) {
    if (args[1] == "--help" || args[1] == "-h" || args[1] == "help") return Mode::help;
    if (args[1] == "--version" || args[1] == "-V") return Mode::version;
  }
  if (is_cli_mode(args)) return Mode::node;
  if (args.size() >= 2 && args[1] == "--smoke-ui") return Mode::smoke_ui;
  return Mode::desktop;
}

}  // namespace app
