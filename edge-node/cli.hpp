// The node's command line: the commands and options of the headless modes, their parse into `Cli`, and the
// entry `run_cli` that installs the log and runs the command.
//
//   velmor-desktop [--config ROOT] run | audit verify | services list | secret set KEY | service <action>
//
// `--config` and the hidden `--telegram-base-url` are global: accepted before the first command and after any
// command at any depth. Hidden entries (`mcp-bridge`, `service host` and its folders) parse like the others but
// are left out of every help page.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <expected>

#include "edge-node/error.hpp"

namespace node {

inline constexpr std::string_view program_name = "velmor-desktop";

namespace command {
struct Run {
  friend bool operator==(const Run&, const Run&) = default;
};
enum class AuditCommand { verify };
struct Audit {
  AuditCommand command = AuditCommand::verify;
  friend bool operator==(const Audit&, const Audit&) = default;
};
enum class ServicesCommand { list };
struct Services {
  ServicesCommand command = ServicesCommand::list;
  friend bool operator==(const Services&, const Services&) = default;
};
struct SecretSet {
  std::string key;
  friend bool operator==(const SecretSet&, const SecretSet&) = default;
};
struct Secret {
  SecretSet command;
  friend bool operator==(const Secret&, const Secret&) = default;
};
enum class ServiceAction { install, uninstall, start, stop, status };
// The service manager's start of the node: the folders exactly as installed.
struct ServiceHost {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  friend bool operator==(const ServiceHost&, const ServiceHost&) = default;
};
// The stand-in service manager's process for one service (started by `service start` where no systemd user
// manager runs).
struct ServiceManagerProcess {
  std::filesystem::path dir;
  std::string name;
  friend bool operator==(const ServiceManagerProcess&, const ServiceManagerProcess&) = default;
};
struct Service {
  std::variant<ServiceAction, ServiceHost, ServiceManagerProcess> command;
  friend bool operator==(const Service&, const Service&) = default;
};
struct McpBridge {
  friend bool operator==(const McpBridge&, const McpBridge&) = default;
};
}  // namespace command

using NodeCommand = std::variant<command::Run, command::Audit, command::Services, command::Secret,
                                 command::Service, command::McpBridge>;

struct Cli {
  std::optional<std::filesystem::path> config;
  std::optional<std::string> telegram_base_url;
  NodeCommand command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// A parse that ends the process instead of running a command: help and version (code 0, on standard output),
// a command with subcommands given no argument (its help, code 2, on standard error) and parse errors (code 2,
// on standard error).
struct CliExit {
  int code = 0;
  std::string out;
  std::string err;
};

// One line of the program's top-level usage for each command the help pages show: how it is written
// ("audit verify", "secret set KEY", "service ACTION") and what it does.
struct CommandSummary {
  std::string usage;
  std::string about;
};
std::vector<CommandSummary> command_summaries();

// A table of a help page: "\n{heading}:\n", then a row for each entry, its left column padded to the widest;
// nothing for no rows.
std::string help_table(std::string_view heading, const std::vector<CommandSummary>& rows);

// The options of the top-level command as its help page shows them: the global ones with their value names
// ("--config CONFIG"), then help and version.
std::vector<CommandSummary> option_summaries();

// Parses the whole argument list; args[0] is the program path, whose file name shows in usage lines.
std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args);

// The node's entry, on the main thread: installs the process-wide log, parses `args` and runs the command on a
// runtime of its own (`service host` goes to the service manager's dispatcher instead). Help, version and
// parse errors end the process here, with their exit codes.
std::expected<void, NodeError> run_cli(std::span<const std::string> args);

}  // namespace node
