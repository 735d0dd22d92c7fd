/*
 * Sends requests to the runtime service, choosing by the kind of request whether a time limit
 * applies.
 */
#include "desktop/commands/daemon.hpp"

#include <type_traits>
#include <variant>

#include "base/rt/select.hpp"
#include "edge-core/ipc/client.hpp"

namespace desktop::commands {
namespace {

namespace request = edge::ipc::request;

// A kind not named here waits without limit, so a new request that needs an early answer has to be
// added.
bool limited(const edge::ipc::DaemonRequest& request) {
  return std::holds_alternative<request::Status>(request) || std::holds_alternative<request::Pause>(request) ||
         std::holds_alternative<request::Resume>(request);
}

}  // namespace

base::rt::Task<DaemonResult> daemon_request_with_timeout(std::string node_key, edge::ipc::DaemonRequest request) {
  // The exchange is listed first: when it and the deadline are both ready, the reply wins.
  auto answered = co_await base::rt::timeout(kDaemonReplyLimit,
                                             edge::ipc::send_request(std::move(node_key), std::move(request)));
  if (!answered) co_return std::unexpected(std::string(text::kDaemonTimedOut));
  co_return std::move(*answered);
}

base::rt::Task<DaemonResult> daemon_request(state::EdgeState& state, edge::ipc::DaemonRequest request) {
  std::string node_key;
  {
    // The inner block ends the lock before the exchange; an unlimited request would otherwise
    // block all configuration users until the service replied. Waiting for this lock does not
    // count towards the 3 seconds.
    auto config = co_await state.config.lock();
    node_key = config->current.settings.node_key;
  }
  if (limited(request)) co_return co_await daemon_request_with_timeout(std::move(node_key), std::move(request));
  co_return co_await edge::ipc::send_request(std::move(node_key), std::move(request));
}

}  // namespace desktop::commands
