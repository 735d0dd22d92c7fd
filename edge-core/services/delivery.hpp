// Where a service firing's outcome goes once its end is audited: a reply in the Telegram chat that sent the
// message, or the result of the platform task that a cloud-task trigger took up. Folder-watch and schedule
// services deliver nothing. Nothing is retried or queued; each step's outcome is published as activity with
// the service as its source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/rt/task.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/agent/runner.hpp"
#include "edge-core/services/supervisor.hpp"
#include "edge-core/services/trigger.hpp"

namespace edge::services::supervisor {

// A firing that produced no output: the run's error text, or "suppressed by kill switch".
struct DeliveryFailure {
  std::string text;
};
using DeliveryOutcome = std::variant<agent::RunOutput, DeliveryFailure>;

// The event's "chat_id" when it is a signed 64-bit decimal integer: an optional sign and digits, nothing else.
std::optional<std::int64_t> parse_chat_id(std::string_view text);

// Sends the run's text (with "\n\nCreated:\n" and the created paths after it, "Done." when that is blank) to
// the event's chat, when the event names one and the target is a Telegram chat. Publishes "Replied in chat {}"
// or "Reply failed: {}".
base::rt::Task<void> reply_to_chat(const Supervisor& supervisor, const agent::RunOutput& output,
                                   const TriggerEvent& event, const ReplyTarget& reply,
                                   const activity::ActivitySource& source);

// Posts the outcome to the event's platform task, when the event names one and the target is a platform
// task, with the session read afresh. Publishes "Result delivered to your Velmor account", "Result delivery
// failed: {}" or, without a session, "Result not delivered: signed out of Velmor".
base::rt::Task<void> deliver_result(const Supervisor& supervisor, const ReplyTarget& reply, const TriggerEvent& event,
                                    const activity::ActivitySource& source, DeliveryOutcome outcome);

}  // namespace edge::services::supervisor
