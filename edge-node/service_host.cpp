#include "edge-node/service_host.hpp"

namespace node::service_host {
namespace {

// Until the service host is built, its commands parse and then say so.
NodeError not_built() { return NodeError::of("the runtime service is not part of this build yet"); }

}  // namespace

std::expected<void, NodeError> install(const edge::config::EdgePaths&) { return std::unexpected(not_built()); }
std::expected<void, NodeError> uninstall() { return std::unexpected(not_built()); }
std::expected<void, NodeError> start() { return std::unexpected(not_built()); }
std::expected<void, NodeError> stop() { return std::unexpected(not_built()); }
std::expected<void, NodeError> status() { return std::unexpected(not_built()); }
std::expected<void, NodeError> run_dispatcher(const edge::config::EdgePaths&) { return std::unexpected(not_built()); }

}  // namespace node::service_host
