// The start of the one executable: which of its modes the command line asks for.
#pragma once

#include <span>
#include <string>

namespace app {

enum class Mode { help, version, node, smoke_ui, desktop };

// Before everything else, a first argument "--help", "-h" or "help" asks for the program's usage and "--version"
// or "-V" for its version, whatever follows; then the node's commands when the first argument that is neither an option nor an option's value is one of
// `run`, `audit`, `secret`, `service`, `services` or `mcp-bridge`; else the self-test when the first argument
// is exactly "--smoke-ui"; else the desktop. `--config` and `--telegram-base-url` are skipped together with
// their value (the next argument, or the part after "="); an empty argument ends the scan.
Mode select_mode(std::span<const std::string> args);

// Whether the node's command line takes over (the first test above).
bool is_cli_mode(std::span<const std::string> args);

}  // namespace app
