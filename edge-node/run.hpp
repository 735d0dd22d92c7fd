// The node's run loop: the body of `run` and of the service host. It turns the node's folders into running
// background services, keeps them running until its shutdown trigger fires, then stops them in order.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/rt/task.hpp"
#include "edge-core/config/config.hpp"
#include "edge-core/error.hpp"
#include "edge-node/error.hpp"
#include "platform/file_lock.hpp"

namespace node {

// The claim of this process on the node's folder, taken before anything else by whatever hosts its services:
// two processes running one folder's services would fire every trigger twice. Held until it is dropped or the
// process ends, however it ends. Fails with a line that names the folder and the pid of the process that
// holds it.
std::expected<platform::FolderLock, NodeError> hold_node_folder(const edge::config::EdgePaths& paths);

// Runs the node until `shutdown_trigger` completes, then logs "shutting down" and stops every service (each
// stop audited; a further SIGINT or SIGTERM meanwhile is logged once and changes nothing). Fails, before
// anything is started, when "node.json" cannot be read, a new node key cannot be saved or the audit log cannot
// be opened or fails its checks. `on_started` is called once every enabled service has been started and the
// daemon socket, if any, set up. The caller holds the node folder (hold_node_folder).
base::rt::Task<std::expected<void, edge::EdgeError>> run_node(std::optional<std::string> telegram_base_url,
                                                              const edge::config::EdgePaths& paths,
                                                              base::rt::Task<void> shutdown_trigger,
                                                              std::function<void()> on_started = {});

// The trigger of `run`: the first SIGINT or SIGTERM (a service manager stops with SIGTERM). When the signals
// cannot be watched it logs why and completes at once, so that the node stops in order instead of running on
// without a way to stop it.
base::rt::Task<void> wait_ctrl_c();

}  // namespace node
