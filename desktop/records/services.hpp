// The services of the desktop's `services_list` reply: each configured service with its status, and the reading
// of the statuses from the runtime service's status reply.
#pragma once

#include <vector>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "edge-core/records/service.hpp"
#include "edge-core/services/status.hpp"

namespace desktop::records {

using edge::services::supervisor::ServiceStatusInfo;

// One element of the `services_list` reply, written only. The status's id is its `ServiceSpec`'s.
struct ServiceView {
  edge::records::ServiceSpec spec;
  ServiceStatusInfo status;
};

const base::json::Record<ServiceView>& json_describe(base::json::Tag<ServiceView>);

// The member `services` of the runtime service's status value, each element read as a ServiceStatusInfo. A
// status without that member, or one that is no object, gives null there, refused as "a sequence".
base::json::Result<std::vector<ServiceStatusInfo>> services_from_status(const base::json::Value& status);

}  // namespace desktop::records
