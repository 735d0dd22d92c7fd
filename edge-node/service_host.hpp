// The node as a service of the user's service manager: installing, removing, starting, stopping and querying
// it, and the service's own start (`service host`).
#pragma once

#include <expected>

#include "edge-core/config/config.hpp"
#include "edge-node/error.hpp"

namespace node::service_host {

std::expected<void, NodeError> install(const edge::config::EdgePaths& paths);
std::expected<void, NodeError> uninstall();
std::expected<void, NodeError> start();
std::expected<void, NodeError> stop();
std::expected<void, NodeError> status();

// Runs the node for the service manager until it is told to stop.
std::expected<void, NodeError> run_dispatcher(const edge::config::EdgePaths& paths);

}  // namespace node::service_host
