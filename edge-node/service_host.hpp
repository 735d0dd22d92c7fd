// The node as a service of the user's service manager: installing, removing, starting, stopping and querying
// it, and the service's own start (`service host`).
//
// The service runs as the user who installs it (a systemd user unit, or the stand-in manager's child), never as
// root on behalf of someone else: its configuration, secrets and executable are that user's to change.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "edge-core/config/config.hpp"
#include "edge-node/error.hpp"
#include "platform/service_manager.hpp"

namespace node::service_host {

inline constexpr std::string_view service_name = "VelmorEdgeRuntime";
inline constexpr std::string_view display_name = "Velmor Edge Runtime";
inline constexpr std::string_view description =
    "Runs Velmor local services independently of the desktop UI. No network listener is exposed.";

// What install gives the manager: `executable` with "service", "host", "--config-dir", the configuration folder,
// "--data-dir", the data folder; automatic start; restarts after 5, 30 and 120 s, counted afresh after a day.
platform::service_manager::ServiceConfig service_config(const edge::config::EdgePaths& paths,
                                                        const std::filesystem::path& executable);

// The manager of this process (see platform/service_manager.hpp for how it is chosen).
std::expected<std::shared_ptr<platform::service_manager::ServiceManager>, NodeError> open_manager();

// Each returns the line it prints on success, with its line feed.
//
// Records this user as the daemon pipe's owner in "node.json" (kept even when what follows fails), then
// creates the service.
base::rt::Task<std::expected<std::string, NodeError>> install(const edge::config::EdgePaths& paths,
                                                              platform::service_manager::ServiceManager& manager);
// Stops the service if it runs (without waiting) and deletes it.
base::rt::Task<std::expected<std::string, NodeError>> uninstall(platform::service_manager::ServiceManager& manager);
base::rt::Task<std::expected<std::string, NodeError>> start(platform::service_manager::ServiceManager& manager);
base::rt::Task<std::expected<std::string, NodeError>> stop(platform::service_manager::ServiceManager& manager);
base::rt::Task<std::expected<std::string, NodeError>> status(platform::service_manager::ServiceManager& manager);

// The answer to one control of the manager: Stop and Shutdown cancel `stop` (again harmlessly), Interrogate is
// answered, everything else is not implemented.
std::uint32_t control_handler(std::uint32_t control, const base::rt::CancellationToken& stop);

// `service host`: runs the node for the manager that started this process until it is told to stop (or gets
// SIGTERM or SIGINT), then reports Stopped with exit code 0, or 1 with the run loop's error, which is returned
// too so that the process ends with 1. Fails at once when no manager started this process, and when called a
// second time in one process.
std::expected<void, NodeError> run_dispatcher(const edge::config::EdgePaths& paths);

// `service manager`: the stand-in manager's process for service `name` of registry `dir`.
std::expected<void, NodeError> run_standin_manager(const std::filesystem::path& dir, const std::string& name);

}  // namespace node::service_host
