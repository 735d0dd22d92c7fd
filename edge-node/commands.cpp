/*
 * Takes a parsed command from the choice of its folders to its output. dispatch_command resolves
 * the paths first, then passes them to the function for the command; failures travel back to the
 * caller as NodeError values, while results go straight to standard output. A secret passes
 * through three steps: read_from_terminal or read_stdin collects the bytes under a size cap,
 * secret_value trims and checks them, and secret_set stores the value and wipes its copy. The
 * terminal settings sit in a global because the signal handler that brings the echo back can reach
 * them nowhere else.
 */
#include "edge-node/commands.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/fs/files.hpp"
#include "base/rt/signals.hpp"
#include "base/text/utf8.hpp"
#include "edge-core/audit/audit.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/services/lifecycle.hpp"
#include "edge-core/tools/policy.hpp"
#include "edge-core/velmor/device.hpp"
#include "edge-node/bridge_client.hpp"
#include "edge-node/run.hpp"
#include "edge-node/service_host.hpp"

namespace node {
namespace {

namespace supervisor = edge::services::supervisor;

namespace text {
// Texts written to a stream as whole lines carry their own line feed; those that become a
// NodeError have none, since they may be joined with other text.
constexpr std::string_view audit_ok = "audit OK: {} records, chain verified\n";
constexpr std::string_view audit_broken = "audit BROKEN: {}\n";
constexpr std::string_view no_services = "no services configured\n";
constexpr std::string_view no_config_file = "no services configured (no {})\n";
constexpr std::string_view cannot_start = "  (cannot start: {})";
constexpr std::string_view no_node_folder = "no node folder at {}";
constexpr std::string_view value_prompt = "value for {}: ";
constexpr std::string_view stored_secret = "stored secret '{}'\n";
constexpr std::string_view empty_secret = "empty secret value on stdin";
constexpr std::string_view stdin_unreadable = "cannot read the secret value from stdin: {}";
constexpr std::string_view stdin_not_utf8 = "the secret value on stdin is not valid UTF-8";
// The size is spelled out in the text, so it has to change together with max_secret_bytes.
constexpr std::string_view secret_too_large = "the secret value on stdin is larger than 1 MiB (1048576 bytes)";
constexpr std::string_view empty_secret_name = "the secret name is empty";
}  // namespace text

// Line breaks that may follow the largest value on standard input; more input than that is refused unread.
constexpr std::size_t trailing_line_breaks = 16;

// A stream that takes nothing more ends the output; there is nobody left to tell.
void write_out(int fd, std::string_view bytes) { (void)base::fs::write_all_fd(fd, bytes); }

// The visitor has one overload for each kind of trigger, so a new kind that none of them accepts
// stops the build here. Labels longer than 10 characters would push the later columns of
// service_line out of line.
std::string_view trigger_label(const edge::records::TriggerSpec& trigger) {
  struct {
    std::string_view operator()(const edge::records::TelegramBot&) const { return "telegram"; }
    std::string_view operator()(const edge::records::FolderWatch&) const { return "watcher"; }
    std::string_view operator()(const edge::records::Schedule&) const { return "schedule"; }
    std::string_view operator()(const edge::records::CloudTasks&) const { return "cloud"; }
  } label;
  return std::visit(label, trigger);
}

// All of standard input; a descriptor that is not open reads as empty. Input longer than the largest secret
// value (and the line breaks after it) is refused without reading the rest.
std::expected<std::string, NodeError> read_stdin() {
  std::string input;
  char buffer[8192];
  for (;;) {
    // Checked before each read, so the text can pass the cap by at most one buffer: from 1048592
    // bytes, still allowed, one more read can bring it to 1056784, and the next turn refuses it.
    if (input.size() > max_secret_bytes + trailing_line_breaks) {
      base::crypto::wipe(input);
      return std::unexpected(NodeError::of(std::string(text::secret_too_large)));
    }
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Counts as empty input only while nothing has arrived; after that the error is reported, so
      // a value cut short is not taken for a whole one.
      if (errno == EBADF && input.empty()) break;
      base::crypto::wipe(input);
      return std::unexpected(NodeError::of(fmt::format(text::stdin_unreadable, std::strerror(errno))));
    }
    input.append(buffer, static_cast<std::size_t>(n));
  }
  // The buffer held part of the secret.
  std::span<std::uint8_t> raw(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer);
  base::crypto::wipe(raw);
  return input;
}

// One line typed on the terminal, not shown while it is typed. Echo comes back when the line is read, and also
// when a signal ends the process meanwhile.
struct termios saved_terminal {};

// Both calls are among those POSIX allows in a signal handler. The same signal stays blocked while
// the handler runs, so the raised one takes effect on return, with its default action, and the
// parent process sees a death by signal.
void restore_terminal_and_die(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  ::raise(signal);  // the handler was reset when it was called
}

// Returns the line with its line feed still on; secret_value removes it. When the terminal
// settings cannot be read, the line is read all the same, with the echo left as it is and no
// handlers installed.
std::expected<std::string, NodeError> read_from_terminal(const std::string& key) {
  const bool hidden = ::tcgetattr(STDIN_FILENO, &saved_terminal) == 0;
  struct sigaction restore {}, previous[4];
  const int signals[4] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
  if (hidden) {
    restore.sa_handler = restore_terminal_and_die;
    restore.sa_flags = SA_RESETHAND;
    // The handlers go in before the echo goes off. The other way round, a signal between the two
    // steps would end the process and leave the user's shell without echo.
    for (int i = 0; i < 4; ++i) ::sigaction(signals[i], &restore, &previous[i]);
    struct termios quiet = saved_terminal;
    // Only the echo flags change. Line mode stays as it was, so the terminal normally still
    // handles backspace and hands over a finished line.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line feed still shows, so the next output starts on a line of its own
    // What was typed before the prompt may have been shown, so it goes.
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  write_out(STDERR_FILENO, fmt::format(text::value_prompt, key));
  std::string line;
  char buffer[512];
  // A failure is kept here instead of returned from the loop, because the buffer wipe, the echo
  // and the old handlers below must be dealt with on that path too.
  std::optional<NodeError> failed;
  // Up to the end of the line, or Ctrl-D.
  while (line.empty() || line.back() != '\n') {
    if (line.size() > max_secret_bytes + trailing_line_breaks) {
      failed = NodeError::of(std::string(text::secret_too_large));
      break;
    }
    // A line longer than the buffer arrives in several reads. In line mode, Ctrl-D after some text
    // delivers that text without a line feed, so the loop reads again and a second Ctrl-D ends it
    // with 0 bytes.
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = NodeError::of(fmt::format(text::stdin_unreadable, std::strerror(errno)));
      break;
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  std::span<std::uint8_t> raw(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer);
  base::crypto::wipe(raw);
  if (hidden) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    // The old handlers return only after the settings have, so a signal arriving in between still
    // finds the handler that restores the terminal.
    for (int i = 0; i < 4; ++i) ::sigaction(signals[i], &previous[i], nullptr);
    // Ctrl-D leaves the cursor after the prompt.
    if (line.empty() || line.back() != '\n') write_out(STDERR_FILENO, "\n");
  }
  if (failed) {
    base::crypto::wipe(line);
    return std::unexpected(std::move(*failed));
  }
  return line;
}

std::expected<void, NodeError> audit_verify(const edge::config::EdgePaths& paths) {
  auto verified = edge::audit::verify(paths.audit_log(), paths.audit_head());
  if (!verified) {
    // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output is
    // pushed out by hand first.
    std::fflush(stdout);
    write_out(STDERR_FILENO, fmt::format(text::audit_broken, verified.error().display()));
    std::_Exit(1);
  }
  write_out(STDOUT_FILENO, fmt::format(text::audit_ok, *verified));
  return {};
}

std::expected<void, NodeError> services_list(const edge::config::EdgePaths& paths) {
  std::error_code ec;
  // Only a file known to be missing ends here, and that counts as success. If the check itself
  // fails, ec is set and load is tried, so its error is the one reported.
  if (!std::filesystem::exists(paths.node_config(), ec) && !ec) {
    write_out(STDOUT_FILENO, fmt::format(text::no_config_file, paths.node_config().string()));
    return {};
  }
  auto config = edge::config::NodeConfig::load(paths);
  if (!config) return std::unexpected(NodeError::of(config.error()));
  if (config->services.empty()) {
    write_out(STDOUT_FILENO, text::no_services);
    return {};
  }
  // What a node on this folder would find when it starts the services, read and never written.
  supervisor::SupervisorContext context;
  context.platform = supervisor::PlatformConnection{config->settings.velmor_base_url, config->settings.node_key,
                                                    edge::velmor::device_name()};
  context.denylist = std::make_shared<const edge::tools::policy::Denylist>(
      edge::tools::policy::Denylist::create(paths.config_dir, paths.data_dir));
  context.secrets = std::make_shared<edge::secrets::FileSecretStore>(
      paths.secrets_file(), edge::secrets::FileSecretStore::ChangeNotice::by_stat);
  for (const auto& spec : config->services) {
    // A service that cannot start does not fail the command: the reason goes on its line and the
    // list continues.
    std::optional<std::string> why;
    if (auto startable = supervisor::check_startable(context, spec); !startable) why = startable.error().display();
    write_out(STDOUT_FILENO, service_line(spec, why));
  }
  return {};
}

std::expected<void, NodeError> secret_set(const edge::config::EdgePaths& paths, const std::string& key) {
  // Checked before any input is read, so nobody types a secret for a name that will be refused.
  if (key.empty()) return std::unexpected(NodeError::of(std::string(text::empty_secret_name)));
  // Typed by hand: one line, not shown. Anything else (a pipe, a file) is read to its end.
  auto input = ::isatty(STDIN_FILENO) == 1 ? read_from_terminal(key) : read_stdin();
  if (!input) return std::unexpected(std::move(input.error()));
  auto value = secret_value(std::move(*input));
  if (!value) return std::unexpected(std::move(value.error()));
  edge::secrets::FileSecretStore store(paths.secrets_file());
  auto stored = store.set(key, *value);
  // Wiped before the result is examined, so a failed store leaves this copy cleared as well.
  base::crypto::wipe(*value);
  if (!stored) return std::unexpected(NodeError::of(stored.error()));
  write_out(STDOUT_FILENO, fmt::format(text::stored_secret, key));
  return {};
}

// paths is a reference held across suspensions, so the caller must keep it alive until the task
// ends; dispatch_command does so by awaiting it with paths in its own frame.
base::rt::Task<std::expected<void, NodeError>> service_action(command::ServiceAction action,
                                                             const edge::config::EdgePaths& paths) {
  auto manager = service_host::open_manager();
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  // Starts out as a success with empty text, so an action added without a case below would print
  // nothing and still succeed.
  std::expected<std::string, NodeError> line;
  switch (action) {
    case command::ServiceAction::install:
      line = co_await service_host::install(paths, **manager);
      break;
    case command::ServiceAction::uninstall:
      line = co_await service_host::uninstall(**manager);
      break;
    case command::ServiceAction::start:
      line = co_await service_host::start(**manager);
      break;
    case command::ServiceAction::stop:
      line = co_await service_host::stop(**manager);
      break;
    case command::ServiceAction::status:
      line = co_await service_host::status(**manager);
      break;
  }
  if (!line) co_return std::unexpected(std::move(line.error()));
  write_out(STDOUT_FILENO, *line);
  co_return std::expected<void, NodeError>{};
}

}  // namespace

std::expected<edge::config::EdgePaths, NodeError> resolve_paths(const std::optional<std::filesystem::path>& root) {
  edge::config::EdgePaths paths;
  if (root) {
    paths = edge::config::EdgePaths{*root / "config", *root / "data"};
  } else {
    auto found = edge::config::EdgePaths::discover();
    if (!found) return std::unexpected(NodeError::of(found.error()));
    paths = std::move(*found);
  }
  if (auto made = paths.ensure_dirs(); !made) return std::unexpected(NodeError::of(made.error()));
  return paths;
}

std::expected<edge::config::EdgePaths, NodeError> existing_paths(const std::optional<std::filesystem::path>& root) {
  if (!root) return resolve_paths(root);
  std::error_code ec;
  // With ec given, nothing is thrown: a missing path, a plain file and a path that cannot be
  // examined all give the same error. Whether "config" and "data" exist is not checked here;
  // services_list copes with a missing configuration itself.
  if (!std::filesystem::is_directory(*root, ec)) {
    return std::unexpected(NodeError::of(fmt::format(text::no_node_folder, root->string())));
  }
  return edge::config::EdgePaths{*root / "config", *root / "data"};
}

// The widths are minimums, not limits: "watcher" gets three spaces to fill 10, then the two that
// separate the columns. The name follows the padded columns because its length is free.
std::string service_line(const edge::records::ServiceSpec& spec, const std::optional<std::string>& cannot_start) {
  return fmt::format("{}  {:<10}  {:<8}  {}{}\n", spec.id.to_string(), trigger_label(spec.trigger),
                     spec.enabled ? "enabled" : "disabled", spec.name,
                     cannot_start ? fmt::format(text::cannot_start, *cannot_start) : std::string());
}

// Line breaks go first, so they count neither as content nor towards the size: 1048576 bytes plus
// a line feed pass, while "\r\n" alone is empty.
std::expected<std::string, NodeError> secret_value(std::string input) {
  while (!input.empty() && (input.back() == '\n' || input.back() == '\r')) input.pop_back();
  if (!base::text::is_valid_utf8(input)) {
    base::crypto::wipe(input);
    return std::unexpected(NodeError::of(std::string(text::stdin_not_utf8)));
  }
  if (input.empty()) return std::unexpected(NodeError::of(std::string(text::empty_secret)));
  // Still needed after the readers' own cap, which leaves room for line breaks: 1048580 bytes of
  // plain text get through read_stdin and are refused here.
  if (input.size() > max_secret_bytes) {
    base::crypto::wipe(input);
    return std::unexpected(NodeError::of(std::string(text::secret_too_large)));
  }
  return input;
}

// cli is taken by value so that it lives in the coroutine's frame; the pointers taken from
// cli.command below stay valid across every co_await.
base::rt::Task<std::expected<void, NodeError>> dispatch_command(Cli cli) {
  const bool only_reads =
      std::holds_alternative<command::Audit>(cli.command) || std::holds_alternative<command::Services>(cli.command);
  auto paths = only_reads ? existing_paths(cli.config) : resolve_paths(cli.config);
  if (!paths) co_return std::unexpected(std::move(paths.error()));

  if (std::holds_alternative<command::Run>(cli.command)) {
    // From here on a second Ctrl-C or SIGTERM cannot cut the orderly stop short.
    base::rt::hold_shutdown_signals();
    // Kept in a local so that the hold lasts until run_node has finished, not just for this
    // statement.
    auto folder = hold_node_folder(*paths);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    auto ran = co_await run_node(cli.telegram_base_url, *paths, wait_ctrl_c());
    if (!ran) co_return std::unexpected(NodeError::of(ran.error()));
    co_return std::expected<void, NodeError>{};
  }
  if (std::holds_alternative<command::Audit>(cli.command)) co_return audit_verify(*paths);
  if (std::holds_alternative<command::Services>(cli.command)) co_return services_list(*paths);
  if (auto* secret = std::get_if<command::Secret>(&cli.command)) co_return secret_set(*paths, secret->command.key);
  if (auto* service = std::get_if<command::Service>(&cli.command)) {
    // `service host` and `service manager` are taken by run_cli before any runtime exists.
    auto* action = std::get_if<command::ServiceAction>(&service->command);
    co_return co_await service_action(*action, *paths);
  }
  // Whatever matched no branch above ends up here, so a new command needs its own branch before
  // this line.
  co_return co_await run_mcp_bridge();
}

}  // namespace node
