// The program's version, one constant for every place that states it.
#pragma once

#include <string_view>

namespace edge {

// "0.3.0": the CMake project's version, set when the program is built. `--version` prints it, the update check
// compares releases with it, the personal runtimes' drivers announce it as their client's version and the
// problem report names it. Wire values that the platform and its peers pin (the node registration's
// `app_version`, the MCP bridge's `serverInfo`) are constants of their own and do not follow it.
std::string_view program_version();

}  // namespace edge
