// The cloud-tasks trigger: registers this node with the platform under the stored session, then long-polls the
// platform's queue for the node and turns each task into an event ("Cloud task: {prompt cut to 80}", with the
// variables "message" and "platform_task_id", and the task's personal-runtime start when it has one).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "edge-core/error.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/services/trigger.hpp"
#include "edge-core/velmor/client.hpp"
#include "edge-core/velmor/tasks.hpp"

namespace edge::services::cloud_tasks {

// Failed polls are retried after 1, 2, 4, ... seconds, at most this many.
inline constexpr std::int64_t max_backoff_seconds = 60;

// The event of a polled task; none for a prompt that is empty or only white space.
std::optional<supervisor::TriggerEvent> task_event(const velmor::PolledTask& task);

// Registers once per run (without a node secret), then polls with a 25-second wait until cancelled or until
// the channel closes (both success). The session is read afresh before every poll; without one, or when the
// registration fails, the run ends with that error. Failed polls are logged and retried with back-off.
class CloudTasksTrigger final : public supervisor::TriggerSource {
 public:
  CloudTasksTrigger(std::string node_key, std::string device_name, velmor::PlatformClient client,
                    std::shared_ptr<secrets::SecretStore> secrets)
      : node_key_(std::move(node_key)),
        device_name_(std::move(device_name)),
        client_(std::move(client)),
        secrets_(std::move(secrets)) {}

  base::rt::Task<std::expected<void, EdgeError>> run(supervisor::EventSender events,
                                                     base::rt::CancellationToken cancel) const override;

 private:
  std::string node_key_;
  std::string device_name_;
  velmor::PlatformClient client_;  // copies share one HTTP client
  std::shared_ptr<secrets::SecretStore> secrets_;
};

}  // namespace edge::services::cloud_tasks
