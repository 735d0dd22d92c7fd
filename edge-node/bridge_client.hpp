// `mcp-bridge`: the client end of the MCP bridge, started by a personal runtime as one of its MCP servers. It
// connects to the bridge session that the token names, proves itself with the token and then relays bytes
// between its standard streams and the bridge, unchanged, until both directions have ended. Standard output
// carries nothing but what the bridge sends.
#pragma once

#include <expected>
#include <string_view>

#include "base/rt/task.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-node/error.hpp"

namespace node {

// The command: the token from the environment (the variable that the bridge's server entry sets), then the relay.
base::rt::Task<std::expected<void, NodeError>> run_mcp_bridge();

// Connects once (no wait for a server that is not there), checks that the server runs as this user (or root),
// writes the handshake line {"token":"…"} and relays standard input and output. Fails only before the relay:
// runtime_start_failed when the bridge cannot be reached, runtime_crashed when the handshake cannot be written.
std::expected<void, edge::personal_runtimes::ProviderFailure> run_stdio_client(std::string_view token);

}  // namespace node
