// The node's run loop: the body of `run` and of the service host. It turns the node's folders into running
// background services, keeps them running until its shutdown trigger fires, then stops them in order.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/rt/task.hpp"
#include "edge-core/config/config.hpp"
#include "edge-core/error.hpp"

namespace node {

// Runs the node until `shutdown_trigger` completes, then logs "shutting down" and stops every service (each
// stop audited). Fails, before anything is started, when "node.json" cannot be read, a new node key cannot be
// saved or the audit log cannot be opened or fails its checks.
base::rt::Task<std::expected<void, edge::EdgeError>> run_node(std::optional<std::string> telegram_base_url,
                                                              const edge::config::EdgePaths& paths,
                                                              base::rt::Task<void> shutdown_trigger);

// The trigger of `run`: the first SIGINT or SIGTERM (a service manager stops with SIGTERM). When the signals
// cannot be watched it logs why and completes at once, so that the node stops in order instead of running on
// without a way to stop it.
base::rt::Task<void> wait_ctrl_c();

}  // namespace node
