// The run state of a background service and the rows of the supervisor's status, as the daemon's status reply
// and the desktop's service list write and read them.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/describe.hpp"
#include "base/text/time.hpp"
#include "base/text/uuid.hpp"

namespace edge::services::supervisor {

struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
struct Running {
  friend bool operator==(const Running&, const Running&) = default;
};
struct Errored {
  std::string message;
  friend bool operator==(const Errored&, const Errored&) = default;
};
// Written as `state` ("stopped", "running", "errored") with `message` beside it when errored.
using ServiceState = std::variant<Stopped, Running, Errored>;

// One row of the status: written as "id", "name", the state's members, "last_event", "last_event_ts" (both
// always present, null when the service has received no event).
struct ServiceStatusInfo {
  base::text::Uuid id;
  std::string name;
  ServiceState state;
  std::optional<std::string> last_event;
  std::optional<base::text::Timestamp> last_event_ts;
  friend bool operator==(const ServiceStatusInfo&, const ServiceStatusInfo&) = default;
};

// Sorts by name, byte by byte as unsigned bytes, shorter first on a common prefix; stable.
void sort_by_name(std::vector<ServiceStatusInfo>& rows);

const base::json::Record<Errored>& json_describe(base::json::Tag<Errored>);
const base::json::Tagged<ServiceState>& json_describe(base::json::Tag<ServiceState>);
const base::json::Record<ServiceStatusInfo>& json_describe(base::json::Tag<ServiceStatusInfo>);

}  // namespace edge::services::supervisor
