// The event task of a service: takes the events from the service's channel one at a time and carries each to
// its end, with the audit log as a gate. Every event becomes the service's last event; under the kill switch
// it is audited as suppressed and dropped; otherwise its start is audited, the service's agent runs with the
// service's grants (or a platform task that the event carries goes to the personal-runtime intake), the end
// of the run is audited, and only then is the outcome delivered (delivery.hpp).
//
// Error texts that leave through audit details, activity events and platform results are redacted first:
// provider errors can carry a response body that echoes a key.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "edge-core/records/service.hpp"
#include "edge-core/services/supervisor.hpp"
#include "edge-core/services/trigger.hpp"

namespace edge::services::supervisor {

// Runs until the token is cancelled or the channel is closed and empty; events are handled strictly one after
// another, in the order they were sent. A failed or suppressed firing never ends it.
base::rt::Task<void> handle_trigger_event(std::shared_ptr<Supervisor> supervisor, records::ServiceSpec spec,
                                          records::GrantSet grants, ReplyTarget reply, EventReceiver events,
                                          base::rt::CancellationToken cancel);

// The task text: `template_text` with every "{key}" of a variable replaced by its value, plainly and
// case-sensitively. A placeholder of a key that is not among the variables stays as written.
std::string render_task(std::string_view template_text,
                        const std::unordered_map<std::string, std::string>& variables);

}  // namespace edge::services::supervisor
