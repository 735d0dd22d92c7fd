// The device name this PC registers under.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace edge::velmor {

inline constexpr std::string_view kDefaultDeviceName = "Velmor Desktop";

// COMPUTERNAME when it is set and valid UTF-8, else the computer's host name, else HOSTNAME under the same
// condition, else "Velmor Desktop". Never fails.
std::string device_name();

// The same rule over given sources: `env` answers an environment variable (none when unset).
std::string device_name(const std::function<std::optional<std::string>(const char*)>& env,
                        const std::optional<std::string>& host_name);

}  // namespace edge::velmor
