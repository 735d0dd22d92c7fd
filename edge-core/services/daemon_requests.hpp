// The answers to the daemon pipe's requests, acting on the node's supervisor and on "node.json".
//
//   json::Value body = co_await supervisor::handle_request(supervisor, paths, request);
//   // {"ok":true,"result":{...}} or {"error":"...","ok":false}; the daemon server signs and sends it
//
// Every object of a reply is a JSON value, so its keys print in ascending byte order; the reply's signature
// covers that form. Failures are folded into the body as text; the handler itself never fails and keeps no
// state between requests. The starts, stops and firings it causes are audited where they happen; `status`,
// `pause` and `resume` leave no record.
#pragma once

#include <expected>
#include <memory>

#include "base/json/value.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/config/config.hpp"
#include "edge-core/error.hpp"
#include "edge-core/ipc/ipc.hpp"
#include "edge-core/services/supervisor.hpp"

namespace edge::services::supervisor {

// The reply body of one verified request. `reload` and `drain` wait for the stops they cause;
// `run_service_now` waits for room in the service's channel and answers once its event is queued.
base::rt::Task<base::json::Value> handle_request(std::shared_ptr<Supervisor> supervisor, config::EdgePaths paths,
                                                 ipc::DaemonRequest request);

// Queues the manual firing "Manual run" of a running service, waiting for room in its channel. Refused for an
// unknown id ("service not found"), a service that is not running ("service '{}' is not running") or whose
// channel is closed ("service '{}' is stopped"), and when its event task is gone ("service consumer gone").
base::rt::Task<std::expected<void, EdgeError>> run_now(std::shared_ptr<Supervisor> supervisor, base::text::Uuid id);

// The status rows as the daemon's replies carry them.
base::json::Value status_rows(Supervisor& supervisor);

}  // namespace edge::services::supervisor
