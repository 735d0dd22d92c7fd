// The capability flags the desktop announces to its web UI: what the local API of this build offers.
#pragma once

#include "base/json/value.hpp"

namespace desktop::app_config {

// Twelve booleans, members in byte order of their keys.
base::json::Value capabilities_json();

}  // namespace desktop::app_config
