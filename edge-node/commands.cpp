#include "edge-node/commands.hpp"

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
#include "edge-node/bridge_client.hpp"
#include "edge-node/run.hpp"
#include "edge-node/service_host.hpp"

namespace node {
namespace {

namespace text {
constexpr std::string_view audit_ok = "audit OK: {} records, chain verified\n";
constexpr std::string_view audit_broken = "audit BROKEN: {}\n";
constexpr std::string_view no_services = "no services configured\n";
constexpr std::string_view stored_secret = "stored secret '{}'\n";
constexpr std::string_view empty_secret = "empty secret value on stdin";
constexpr std::string_view stdin_unreadable = "cannot read the secret value from stdin: {}";
constexpr std::string_view stdin_not_utf8 = "the secret value on stdin is not valid UTF-8";
constexpr std::string_view secret_too_large = "the secret value on stdin is larger than 1 MiB (1048576 bytes)";
constexpr std::string_view empty_secret_name = "the secret name is empty";
}  // namespace text

// Line breaks that may follow the largest value on standard input; more input than that is refused unread.
constexpr std::size_t trailing_line_breaks = 16;

// A stream that takes nothing more ends the output; there is nobody left to tell.
void write_out(int fd, std::string_view bytes) { (void)base::fs::write_all_fd(fd, bytes); }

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
    if (input.size() > max_secret_bytes + trailing_line_breaks) {
      base::crypto::wipe(input);
      return std::unexpected(NodeError::of(std::string(text::secret_too_large)));
    }
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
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

std::expected<void, NodeError> audit_verify(const edge::config::EdgePaths& paths) {
  auto verified = edge::audit::verify(paths.audit_log(), paths.audit_head());
  if (!verified) {
    std::fflush(stdout);
    write_out(STDERR_FILENO, fmt::format(text::audit_broken, verified.error().display()));
    std::_Exit(1);
  }
  write_out(STDOUT_FILENO, fmt::format(text::audit_ok, *verified));
  return {};
}

std::expected<void, NodeError> services_list(const edge::config::EdgePaths& paths) {
  auto config = edge::config::NodeConfig::load(paths);
  if (!config) return std::unexpected(NodeError::of(config.error()));
  if (config->services.empty()) {
    write_out(STDOUT_FILENO, text::no_services);
    return {};
  }
  for (const auto& spec : config->services) write_out(STDOUT_FILENO, service_line(spec));
  return {};
}

std::expected<void, NodeError> secret_set(const edge::config::EdgePaths& paths, const std::string& key) {
  if (key.empty()) return std::unexpected(NodeError::of(std::string(text::empty_secret_name)));
  auto input = read_stdin();
  if (!input) return std::unexpected(std::move(input.error()));
  auto value = secret_value(std::move(*input));
  if (!value) return std::unexpected(std::move(value.error()));
  edge::secrets::FileSecretStore store(paths.secrets_file());
  auto stored = store.set(key, *value);
  base::crypto::wipe(*value);
  if (!stored) return std::unexpected(NodeError::of(stored.error()));
  write_out(STDOUT_FILENO, fmt::format(text::stored_secret, key));
  return {};
}

base::rt::Task<std::expected<void, NodeError>> service_action(command::ServiceAction action,
                                                             const edge::config::EdgePaths& paths) {
  auto manager = service_host::open_manager();
  if (!manager) co_return std::unexpected(std::move(manager.error()));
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

std::string service_line(const edge::records::ServiceSpec& spec) {
  return fmt::format("{}  {:<10}  {:<8}  {}\n", spec.id.to_string(), trigger_label(spec.trigger),
                     spec.enabled ? "enabled" : "disabled", spec.name);
}

std::expected<std::string, NodeError> secret_value(std::string input) {
  while (!input.empty() && (input.back() == '\n' || input.back() == '\r')) input.pop_back();
  if (!base::text::is_valid_utf8(input)) {
    base::crypto::wipe(input);
    return std::unexpected(NodeError::of(std::string(text::stdin_not_utf8)));
  }
  if (input.empty()) return std::unexpected(NodeError::of(std::string(text::empty_secret)));
  if (input.size() > max_secret_bytes) {
    base::crypto::wipe(input);
    return std::unexpected(NodeError::of(std::string(text::secret_too_large)));
  }
  return input;
}

base::rt::Task<std::expected<void, NodeError>> dispatch_command(Cli cli) {
  auto paths = resolve_paths(cli.config);
  if (!paths) co_return std::unexpected(std::move(paths.error()));

  if (std::holds_alternative<command::Run>(cli.command)) {
    // From here on a second Ctrl-C or SIGTERM cannot cut the orderly stop short.
    base::rt::hold_shutdown_signals();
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
    // `service host` and `service scm` are taken by run_cli before any runtime exists.
    auto* action = std::get_if<command::ServiceAction>(&service->command);
    co_return co_await service_action(*action, *paths);
  }
  co_return co_await run_mcp_bridge();
}

}  // namespace node
