// The node's commands: what `run_cli` runs once the command line is parsed.
#pragma once

#include <expected>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "edge-core/config/config.hpp"
#include "edge-node/cli.hpp"
#include "edge-node/error.hpp"

namespace node {

// Carries out every command but `service host`: resolves the folders, runs the command, writes its results to
// standard output. A failed `audit verify` reports itself on standard error and ends the process with 1.
base::rt::Task<std::expected<void, NodeError>> dispatch_command(Cli cli);

// The node's folders: "config" and "data" below `root` when one is given, else the one platform folder for both;
// both created (owner-only) before they are returned.
std::expected<edge::config::EdgePaths, NodeError> resolve_paths(const std::optional<std::filesystem::path>& root);

// The folders of a command that only reads (`audit verify`, `services list`): below `root` as they are, with
// nothing created, and "no node folder at ROOT" when `root` is no folder; without `root` as resolve_paths.
std::expected<edge::config::EdgePaths, NodeError> existing_paths(const std::optional<std::filesystem::path>& root);

// One line of `services list`, with its line feed; a service that cannot start says why after its name.
std::string service_line(const edge::records::ServiceSpec& spec, const std::optional<std::string>& cannot_start = {});

// The largest secret value `secret set` stores: a key or a token is far smaller, and every later change of
// "secrets.json" reads and writes the whole file.
inline constexpr std::size_t max_secret_bytes = 1024 * 1024;

// The secret value of `secret set` from the whole of standard input: line breaks at the end removed, nothing
// else; an error when nothing remains, when more than max_secret_bytes remain or the text is not UTF-8.
std::expected<std::string, NodeError> secret_value(std::string input);

}  // namespace node
