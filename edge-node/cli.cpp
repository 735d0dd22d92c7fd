/*
 * Turns an argument list into either a command to run or a text and code to exit with, then acts
 * on it. One static tree of definitions drives both the parser and the help pages, while the last
 * step of the parse picks the result type by command name. The parser goes through the arguments
 * once and keeps the path of definitions from the root to the current command; errors, usage lines
 * and help pages are written from that path. The entry point prints an exit and ends the process,
 * or installs the log and hands the command on.
 */
#include "edge-node/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/log/log.hpp"
#include "base/rt/runtime.hpp"
#include "edge-core/config/config.hpp"
#include "edge-core/log_targets.hpp"
#include "edge-core/version.hpp"
#include "edge-node/commands.hpp"
#include "edge-node/service_host.hpp"

namespace node {
namespace {

constexpr std::string_view log_target = "velmor_edge_node";

// The program's own texts of the command line.
namespace text {
constexpr std::string_view about =
    "Velmor Desktop headless modes — run/services/audit/secret/service (GUI when launched with no subcommand)";
constexpr std::string_view config_help = "Root directory for config and data (default: platform dirs)";
constexpr std::string_view telegram_help = "Telegram API base URL override (testing)";
constexpr std::string_view run_about = "Start all enabled services and run until interrupted";
constexpr std::string_view audit_about = "Verify the hash-chained audit log";
constexpr std::string_view verify_about = "Walk the chain; non-zero exit if any record was tampered with";
constexpr std::string_view services_about = "Inspect configured services";
constexpr std::string_view list_about = "List services from the node config";
constexpr std::string_view secret_about = "Manage secrets in the node's file secret store";
constexpr std::string_view set_about = "Store a secret under KEY; the value is read from stdin";
constexpr std::string_view service_about =
    "Install and manage the always-on runtime service (a systemd user unit, or the built-in stand-in manager)";
constexpr std::string_view bridge_about =
    "Relay MCP frames between a provider runtime and this device's Velmor session. Spawned by the runtime, never "
    "by a user; the single-use token arrives in `VELMOR_MCP_BRIDGE_TOKEN`";
constexpr std::string_view subcommand_required = "a subcommand is required but one was not provided";
// Texts with braces are format strings: a changed text must keep the number and order of the
// arguments that its callers pass.
constexpr std::string_view unknown_subcommand = "the subcommand '{}' wasn't recognized";
constexpr std::string_view required_missing = "the following required argument was not provided: {}";

// The parser's own texts.
constexpr std::string_view help_about = "Show the help of this command, or of the named command below it";
constexpr std::string_view help_option = "Show this help and exit";
constexpr std::string_view version_option = "Show the version and exit";
constexpr std::string_view unexpected_argument = "unexpected argument '{}'";
constexpr std::string_view unknown_option = "unknown option '{}'";
constexpr std::string_view value_missing = "the option '{}' needs a value";
constexpr std::string_view given_twice = "the option '{}' was given more than once";
constexpr std::string_view actions_about = "{}; ACTION is {}";
// Takes the message, the usage line and the command so far: `run extra` ends with "See
// 'velmor-desktop run --help' for more."
constexpr std::string_view error_line = "error: {}\n\nusage: {}\n\nSee '{} --help' for more.\n";
}  // namespace text

// ---- the definition -------------------------------------------------------------------------------------------

struct OptionDef {
  std::string_view name;        // "--config"
  std::string_view value_name;  // "CONFIG"
  std::string_view help;
  bool hidden = false;
  bool required = false;
  std::string_view field;  // named in "required argument" errors
};

// A node of the command tree. A command has either subcommands or a positional: where there are
// subcommands, the parser looks up every plain argument among them, so a positional beside them
// would never be filled.
struct CommandDef {
  std::string_view name;
  std::string_view about;
  bool hidden = false;
  std::vector<OptionDef> options;  // of this command only
  std::optional<OptionDef> positional;
  std::vector<CommandDef> subcommands;

  // Exact match, hidden entries included; null when there is none. The pointer leads into this
  // node's own vector, so the tree must not change while a path holds it.
  const CommandDef* find(std::string_view sub) const {
    for (const auto& c : subcommands) {
      if (c.name == sub) return &c;
    }
    return nullptr;
  }
};

const std::vector<OptionDef>& global_options() {
  static const std::vector<OptionDef> options{
      {"--config", "CONFIG", text::config_help},
      {"--telegram-base-url", "TELEGRAM_BASE_URL", text::telegram_help, true},
  };
  return options;
}

// Built on the first call and constant from then on, which keeps the pointers in a `Path` and the
// name views used as map keys valid while the parser works.
const CommandDef& definition() {
  static const CommandDef root{
      .name = program_name,
      .about = text::about,
      .subcommands =
          {
              {.name = "run", .about = text::run_about},
              {.name = "audit", .about = text::audit_about, .subcommands = {{.name = "verify", .about = text::verify_about}}},
              {.name = "services",
               .about = text::services_about,
               .subcommands = {{.name = "list", .about = text::list_about}}},
              {.name = "secret",
               .about = text::secret_about,
               .subcommands = {{.name = "set",
                                .about = text::set_about,
                                .positional = OptionDef{.value_name = "KEY", .required = true, .field = "key"}}}},
              {.name = "service",
               .about = text::service_about,
               .subcommands =
                   {
                       {.name = "install"},
                       {.name = "uninstall"},
                       {.name = "start"},
                       {.name = "stop"},
                       {.name = "status"},
                       {.name = "host",
                        .hidden = true,
                        .options = {{.name = "--config-dir", .value_name = "CONFIG_DIR", .required = true,
                                     .field = "config_dir"},
                                    {.name = "--data-dir", .value_name = "DATA_DIR", .required = true,
                                     .field = "data_dir"}}},
                       {.name = "manager",
                        .hidden = true,
                        .options = {{.name = "--dir", .value_name = "DIR", .required = true, .field = "dir"},
                                    {.name = "--name", .value_name = "NAME", .required = true, .field = "name"}}},
                   }},
              {.name = "mcp-bridge", .about = text::bridge_about, .hidden = true},
          },
  };
  return root;
}

// ---- help pages -----------------------------------------------------------------------------------------------

using Path = std::vector<const CommandDef*>;

// Starts at 1 because path[0] is the root, whose place the name of the started program takes:
// root, secret, set gives "velmor-desktop secret set".
std::string command_line(std::string_view prog, const Path& path) {
  std::string out(prog);
  for (std::size_t i = 1; i < path.size(); ++i) {
    out += ' ';
    out += path[i]->name;
  }
  return out;
}

// Required options are spelled out, as a call without them fails: `service host` gives
// "velmor-desktop service host [OPTIONS] --config-dir CONFIG_DIR --data-dir DATA_DIR".
std::string usage(std::string_view prog, const Path& path) {
  const CommandDef& cmd = *path.back();
  std::string out = command_line(prog, path) + " [OPTIONS]";
  for (const auto& o : cmd.options) {
    if (o.required) out += fmt::format(" {} {}", o.name, o.value_name);
  }
  if (cmd.positional) out += fmt::format(" {}", cmd.positional->value_name);
  if (!cmd.subcommands.empty()) out += " COMMAND";
  return out;
}

void add_rows(std::string& out, std::string_view heading, const std::vector<CommandSummary>& rows) {
  out += help_table(heading, rows);
}

// The page of the last command on the path. Hidden entries are dropped from the lists, but
// `cmd.hidden` itself is not checked, so a hidden command still has a page for those who ask by
// name.
std::string help_page(std::string_view prog, const Path& path) {
  const CommandDef& cmd = *path.back();
  std::string out;
  if (!cmd.about.empty()) out += fmt::format("{}\n\n", cmd.about);
  out += fmt::format("usage: {}\n", usage(prog, path));

  std::vector<CommandSummary> commands;
  for (const auto& c : cmd.subcommands) {
    if (!c.hidden) commands.push_back({std::string(c.name), std::string(c.about)});
  }
  // `help` is not in the tree, since the parser handles the word itself; its row is added by hand
  // where there are subcommands to name.
  if (!cmd.subcommands.empty()) commands.push_back({"help", std::string(text::help_about)});
  add_rows(out, "commands", commands);

  if (cmd.positional) {
    add_rows(out, "arguments", {{std::string(cmd.positional->value_name), std::string(cmd.positional->help)}});
  }

  std::vector<CommandSummary> options;
  for (const auto& o : cmd.options) {
    // The four spaces are as wide as "-h, ", so a long option without a short form lines up with
    // "--help" below.
    if (!o.hidden) options.push_back({fmt::format("    {} {}", o.name, o.value_name), std::string(o.help)});
  }
  for (const auto& o : global_options()) {
    if (!o.hidden) options.push_back({fmt::format("    {} {}", o.name, o.value_name), std::string(o.help)});
  }
  options.push_back({"-h, --help", std::string(text::help_option)});
  // The parser accepts the version option only before the first command, so only the root page
  // lists it.
  if (path.size() == 1) options.push_back({"-V, --version", std::string(text::version_option)});
  add_rows(out, "options", options);
  return out;
}

// ---- parsing --------------------------------------------------------------------------------------------------

struct Parser {
  // A view: the caller's strings must outlive the parser. The first entry is the program path,
  // which the parse skips.
  std::span<const std::string> args;
  std::string prog;
  // Never empty: it starts with the root and only grows. A size of 1 means that no command has
  // been named yet.
  Path path{&definition()};
  // Kept across all commands, so `--config /a run --config /b` counts as giving the option twice.
  std::map<std::string_view, std::string> globals;  // by option name
  std::map<std::string_view, std::string> locals;   // of the current command
  std::optional<std::string> positional;
  // Tells a bare `audit`, answered with its help, from `audit --config /a`, answered with an
  // error. In `--config /a audit` the option came before the name, so the flag is false again at
  // the end.
  bool args_for_current = false;  // any argument after the current command's name

  // The message is passed as an argument, not as a format, so braces typed by the user are printed
  // as they stand.
  CliExit error(std::string message) const {
    return CliExit{2, {}, fmt::format(text::error_line, message, usage(prog, path), command_line(prog, path))};
  }
  CliExit help(bool requested) const {
    if (requested) return CliExit{0, help_page(prog, path), {}};
    return CliExit{2, {}, help_page(prog, path)};
  }

  // A `help` command at the current command: the rest of the arguments name a command below it.
  std::variant<Cli, CliExit> help_command(std::size_t next) {
    // Each word goes one level down: `help service install` ends on the page of install, and no
    // words at all give the page of the current command. Options are not read here, so `help
    // --config` fails as an unknown subcommand.
    for (std::size_t i = next; i < args.size(); ++i) {
      const CommandDef* sub = path.back()->find(args[i]);
      if (sub == nullptr) return error(fmt::format(text::unknown_subcommand, args[i]));
      path.push_back(sub);
    }
    return help(true);
  }

  // An option with a value; `i` is advanced past what it takes.
  std::optional<CliExit> take_option(std::size_t& i) {
    const std::string& arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> inline_value;
    // Splits at the first '=' only: `--config=/a=b` gives the name `--config` and the value
    // `/a=b`.
    if (auto eq = name.find('='); eq != std::string_view::npos && name.starts_with("--")) {
      inline_value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const OptionDef* def = nullptr;
    std::map<std::string_view, std::string>* into = nullptr;
    // Global options are looked up at every depth. The command's own come second, so on an equal
    // name they would win.
    for (const auto& o : global_options()) {
      if (o.name == name) def = &o, into = &globals;
    }
    for (const auto& o : path.back()->options) {
      if (o.name == name) def = &o, into = &locals;
    }
    if (def == nullptr) {
      return error(fmt::format(text::unknown_option, arg));
    }
    std::string value;
    if (inline_value) {
      value = std::move(*inline_value);
    } else if (i + 1 < args.size()) {
      // Moves the caller's index as well, so the loop in `parse` goes on after the value. The next
      // argument is taken even if it starts with a dash.
      value = args[++i];
    } else {
      return error(fmt::format(text::value_missing, def->name));
    }
    // Every value is a folder, a name or a URL: an empty one is a mistake (an empty `--config` would put the
    // node's files into the current folder).
    if (value.empty()) return error(fmt::format(text::value_missing, def->name));
    if (into->contains(def->name)) return error(fmt::format(text::given_twice, def->name));
    into->emplace(def->name, std::move(value));
    return std::nullopt;
  }

  // One pass from left to right, in which the first error or help request ends the parse: `run
  // --help extra` shows the help, `run extra --help` reports 'extra'. Missing parts are checked
  // only after the loop, because options may come in any position.
  std::variant<Cli, CliExit> parse() {
    bool only_positionals = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      const CommandDef& cmd = *path.back();
      // From here on a dash has no meaning: `secret set -- -dash` gives the key "-dash", and a
      // second `--` is a plain argument.
      if (!only_positionals && arg == "--") {
        only_positionals = true;
        args_for_current = true;
        continue;
      }
      // The size check leaves a lone "-" to be a plain argument.
      if (!only_positionals && arg.size() > 1 && arg.front() == '-') {
        args_for_current = true;
        if (arg == "-h" || arg == "--help") return help(true);
        // After a command these fall through to `take_option`, which reports them as unknown.
        if ((arg == "-V" || arg == "--version") && path.size() == 1) {
          return CliExit{0, fmt::format("{} {}\n", program_name, edge::program_version()), {}};
        }
        if (auto failed = take_option(i)) return std::move(*failed);
        continue;
      }
      if (!cmd.subcommands.empty()) {
        // The word is special only where subcommands are expected: in `secret set help` it is the
        // key. After `--` it is looked up like any other name and not found.
        if (arg == "help" && !only_positionals) return help_command(i + 1);
        const CommandDef* sub = cmd.find(arg);
        if (sub == nullptr) return error(fmt::format(text::unknown_subcommand, arg));
        path.push_back(sub);
        // The options and the flag belong to one command, so each step down starts them afresh;
        // the global options stay.
        locals.clear();
        args_for_current = false;
        continue;
      }
      args_for_current = true;
      // Takes one value; a second plain argument falls through to the error, as 'b' does in
      // `secret set a b`.
      if (cmd.positional && !positional) {
        positional = arg;
        continue;
      }
      return error(fmt::format(text::unexpected_argument, arg));
    }

    const CommandDef& cmd = *path.back();
    // The arguments ended on a command that cannot run by itself.
    if (!cmd.subcommands.empty()) {
      if (!args_for_current) return help(false);
      return error(std::string(text::subcommand_required));
    }
    // Goes in the order of the definition, so `service host` without both folders names config_dir
    // first.
    for (const auto& o : cmd.options) {
      if (o.required && !locals.contains(o.name)) return error(fmt::format(text::required_missing, o.field));
    }
    if (cmd.positional && cmd.positional->required && !positional) {
      return error(fmt::format(text::required_missing, cmd.positional->field));
    }
    return build();
  }

  // Relies on the checks at the end of `parse`: the path ends at a command without subcommands, so
  // path[1] exists, and required options and the key are present, so `at` and `*positional` find
  // their values.
  Cli build() const {
    Cli cli;
    if (auto it = globals.find("--config"); it != globals.end()) cli.config = std::filesystem::path(it->second);
    if (auto it = globals.find("--telegram-base-url"); it != globals.end()) cli.telegram_base_url = it->second;
    std::string_view top = path[1]->name;
    std::string_view sub = path.size() > 2 ? path[2]->name : std::string_view();
    if (top == "run") {
      cli.command = command::Run{};
    } else if (top == "audit") {
      // `audit` and `services` have one subcommand each, so `sub` is not looked at; a second one
      // needs a choice here.
      cli.command = command::Audit{command::AuditCommand::verify};
    } else if (top == "services") {
      cli.command = command::Services{command::ServicesCommand::list};
    } else if (top == "secret") {
      cli.command = command::Secret{command::SecretSet{*positional}};
    } else if (top == "mcp-bridge") {
      cli.command = command::McpBridge{};
    } else {
      using command::ServiceAction;
      // Only `service` is left at this point. Every name below it in the tree needs an entry here
      // or a branch below, because `at` throws for a name it lacks.
      static const std::map<std::string_view, ServiceAction> actions{
          {"install", ServiceAction::install}, {"uninstall", ServiceAction::uninstall},
          {"start", ServiceAction::start},     {"stop", ServiceAction::stop},
          {"status", ServiceAction::status},
      };
      if (sub == "host") {
        cli.command = command::Service{
            command::ServiceHost{locals.at("--config-dir"), locals.at("--data-dir")}};
      } else if (sub == "manager") {
        cli.command = command::Service{command::ServiceManagerProcess{locals.at("--dir"), locals.at("--name")}};
      } else {
        cli.command = command::Service{actions.at(sub)};
      }
    }
    return cli;
  }
};

// The result is dropped because the process is about to end with its own code, whether or not the
// text got out.
void write_all(int fd, std::string_view bytes) { (void)base::fs::write_all_fd(fd, bytes); }

}  // namespace

// With the rows "run" and "services" the left column is 8 wide, and two spaces follow it. A row
// without a description, such as the actions of `service`, is written without padding but still
// counts for the width.
std::string help_table(std::string_view heading, const std::vector<CommandSummary>& rows) {
  if (rows.empty()) return {};
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.usage.size());
  std::string out = fmt::format("\n{}:\n", heading);
  for (const auto& row : rows) {
    if (row.about.empty()) {
      out += fmt::format("  {}\n", row.usage);
    } else {
      out += fmt::format("  {:<{}}  {}\n", row.usage, width, row.about);
    }
  }
  return out;
}

// The form depends on how many subcommands are shown: none gives "run", one is joined to its
// command as in "secret set KEY", and several become "service ACTION" with the actions listed in
// the description.
std::vector<CommandSummary> command_summaries() {
  std::vector<CommandSummary> rows;
  for (const auto& top : definition().subcommands) {
    if (top.hidden) continue;
    std::vector<const CommandDef*> shown;
    for (const auto& sub : top.subcommands) {
      if (!sub.hidden) shown.push_back(&sub);
    }
    if (shown.empty()) {
      rows.push_back({std::string(top.name), std::string(top.about)});
    } else if (shown.size() == 1) {
      // A command with one action is written with it, under the action's own words.
      std::string usage = fmt::format("{} {}", top.name, shown.front()->name);
      if (shown.front()->positional) usage += fmt::format(" {}", shown.front()->positional->value_name);
      rows.push_back({std::move(usage), std::string(shown.front()->about)});
    } else {
      std::string actions;
      for (std::size_t i = 0; i < shown.size(); ++i) {
        // For the five actions of `service` this gives "install, uninstall, start, stop or
        // status".
        actions += i == 0 ? "" : i + 1 == shown.size() ? " or " : ", ";
        actions += shown[i]->name;
      }
      rows.push_back({fmt::format("{} ACTION", top.name), fmt::format(text::actions_about, top.about, actions)});
    }
  }
  return rows;
}

// Built apart from the rows of `help_page`, without their indent, so an option added by hand there
// has to be added here too.
std::vector<CommandSummary> option_summaries() {
  std::vector<CommandSummary> rows;
  for (const auto& o : global_options()) {
    if (!o.hidden) rows.push_back({fmt::format("{} {}", o.name, o.value_name), std::string(o.help)});
  }
  rows.push_back({"-h, --help", std::string(text::help_option)});
  rows.push_back({"-V, --version", std::string(text::version_option)});
  return rows;
}

std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  Parser parser{.args = args};
  // "/opt/velmor/velmor-desktop" becomes "velmor-desktop". A path that ends in a slash has an
  // empty file name, which the next line replaces with the default.
  parser.prog = args.empty() ? std::string(program_name) : std::filesystem::path(args[0]).filename().string();
  if (parser.prog.empty()) parser.prog = program_name;
  return parser.parse();
}

std::expected<void, NodeError> run_cli(std::span<const std::string> args) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    // The texts go straight to the descriptors, past the stdio buffer, and `_Exit` does not flush
    // it, so anything buffered earlier has to go out first.
    std::fflush(stdout);
    write_all(STDOUT_FILENO, exit->out);
    write_all(STDERR_FILENO, exit->err);
    std::_Exit(exit->code);
  }
  Cli cli = std::move(std::get<Cli>(parsed));

  // Standard output of the MCP bridge is its protocol stream, so its log goes to standard error.
  base::log::Options log_options;
  std::optional<std::string> unknown_filter;
  log_options.filter = base::log::Filter::from_env(edge::kLogTargetRoots, unknown_filter);
  if (std::holds_alternative<command::McpBridge>(cli.command)) log_options.output = base::log::Output::standard_error;
  (void)base::log::init(log_options);
  // Reported only now, because the log must be installed before it can carry the warning.
  if (unknown_filter) base::log::warn_unknown_filter(log_target, *unknown_filter);

  if (auto* service = std::get_if<command::Service>(&cli.command)) {
    if (auto* host = std::get_if<command::ServiceHost>(&service->command)) {
      // The folders come from the command itself; `cli.config` is not read on this way. They are
      // created before the dispatcher starts, and a failure to do so ends the run.
      edge::config::EdgePaths paths{host->config_dir, host->data_dir};
      if (auto made = paths.ensure_dirs(); !made) return std::unexpected(NodeError::of(made.error()));
      return service_host::run_dispatcher(paths);
    }
    // Before any runtime exists: the manager leaves this process with a fork.
    if (auto* manager = std::get_if<command::ServiceManagerProcess>(&service->command)) {
      return service_host::run_standin_manager(manager->dir, manager->name);
    }
  }

  // `audit verify`, `services list` and `secret set` read a file or two and do their work in one go: a worker
  // per CPU would cost them more than the work itself, so they run on the calling thread.
  const bool one_shot = std::holds_alternative<command::Audit>(cli.command) ||
                        std::holds_alternative<command::Services>(cli.command) ||
                        std::holds_alternative<command::Secret>(cli.command);
  auto runtime = one_shot ? base::rt::Runtime::current_thread() : base::rt::Runtime::multi_thread();
  // `cli` is moved away here, so every choice that depends on the command has to be made above.
  auto outcome = runtime.block_on(dispatch_command(std::move(cli)));
  // There are two layers of result: the outer one tells whether the task itself came to its end,
  // the inner one is the command's own outcome and is passed on unchanged.
  if (!outcome) return std::unexpected(NodeError::of(outcome.error().message()));
  return std::move(*outcome);
}

}  // namespace node
