/*
 * Builds the help and version texts and writes them straight to the standard descriptors. The
 * usage joins rows written here with tables the node's command-line module returns, so a command
 * that module adds to its summaries shows up without a change here. A help request that names a
 * command goes to the node's parser first; whatever the parser does not answer with an exit falls
 * back to the top-level usage and status 0.
 */
#include "app/usage.hpp"

#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "edge-core/version.hpp"
#include "edge-node/cli.hpp"

namespace app {
namespace {

namespace text {
constexpr std::string_view about =
    "Velmor Desktop {}: the desktop application of the Velmor platform and its headless edge node, in one program.";
constexpr std::string_view desktop = "Open the desktop application: its window, tray item and local server";
constexpr std::string_view desktop_link = "The same, on a velmor: link; a desktop that already runs takes either over";
constexpr std::string_view smoke_ui = "Run the local server's self-test once and exit";
constexpr std::string_view node = "Run one of the edge node's commands below";
constexpr std::string_view help_command = "Show the help of a command";
constexpr std::string_view shell_variable = "Run the desktop without a display (without it, DISPLAY names the X display)";
constexpr std::string_view log_variable =
    "The log's filter: a level (trace, debug, info, warn, error, off; info by default) or TARGET=LEVEL entries";
constexpr std::string_view color_variable = "No colours in the log on a terminal";
constexpr std::string_view more = "'{} COMMAND --help' shows a command's options.\n";
}  // namespace text

// The last component of args[0]: "/opt/bin/vd" gives "vd". An empty list, an empty args[0] or a
// path that ends in a slash yields no file name, and the node's program name stands in.
std::string program_of(std::span<const std::string> args) {
  std::string name = args.empty() ? std::string() : std::filesystem::path(args[0]).filename().string();
  return name.empty() ? std::string(node::program_name) : name;
}

// The error code is dropped, so the printing functions return the same status whether or not the
// text got out.
void write_out(int fd, std::string_view bytes) { (void)base::fs::write_all_fd(fd, bytes); }

}  // namespace

std::string usage_text(std::string_view program) {
  // fmt::runtime puts the format check off to run time: placeholders that do not fit the arguments
  // throw here instead of failing the build.
  std::string out = fmt::format(fmt::runtime(text::about), edge::program_version());
  out += "\n";
  out += node::help_table("usage", {{std::string(program), std::string(text::desktop)},
                                    {fmt::format("{} velmor:LINK", program), std::string(text::desktop_link)},
                                    {fmt::format("{} --smoke-ui", program), std::string(text::smoke_ui)},
                                    {fmt::format("{} [--config CONFIG] COMMAND", program), std::string(text::node)}});
  auto commands = node::command_summaries();
  commands.push_back({"help COMMAND", std::string(text::help_command)});
  out += node::help_table("commands", commands);
  out += node::help_table("options", node::option_summaries());
  out += node::help_table("environment", {{"VELMOR_SHELL=headless", std::string(text::shell_variable)},
                                          {"VELMOR_LOG=FILTER", std::string(text::log_variable)},
                                          {"NO_COLOR=1", std::string(text::color_variable)}});
  out += "\n";
  out += fmt::format(fmt::runtime(text::more), program);
  return out;
}

std::string version_line() { return fmt::format("{} {}\n", node::program_name, edge::program_version()); }

int print_usage(std::span<const std::string> args) {
  // {"vd", "help", "run"} goes to the parser; {"vd", "help"} and {"vd", "--help"} get the
  // top-level usage.
  if (args.size() > 2 && args[1] == "help") {
    // The node's own parser knows each command's help page, and what it says of a name it does not know.
    auto parsed = node::parse_cli(args);
    // A CliExit carries text for both streams and the status to end with, which is passed on
    // unchanged.
    if (auto* exit = std::get_if<node::CliExit>(&parsed)) {
      write_out(STDOUT_FILENO, exit->out);
      write_out(STDERR_FILENO, exit->err);
      return exit->code;
    }
  }
  write_out(STDOUT_FILENO, usage_text(program_of(args)));
  return 0;
}

int print_version() {
  write_out(STDOUT_FILENO, version_line());
  return 0;
}

}  // namespace app
