/*
 * Picks the name for this PC from an ordered list of sources. The overload with parameters holds
 * the whole rule and reads nothing from the process itself, so tests can feed it; the one without
 * arguments plugs in the real environment and host name.
 */
#include "edge-core/velmor/device.hpp"

#include <cstdlib>

#include "base/text/utf8.hpp"
#include "platform/host.hpp"

namespace edge::velmor {

std::string device_name(const std::function<std::optional<std::string>(const char*)>& env,
                        const std::optional<std::string>& host_name) {
  // A set but empty value is valid UTF-8 and so wins with an empty name; only an unset or badly
  // encoded one falls through.
  if (auto v = env("COMPUTERNAME"); v && base::text::is_valid_utf8(*v)) return *v;
  // Linux sets no COMPUTERNAME; the host name stands where Windows would always have one.
  if (host_name && base::text::is_valid_utf8(*host_name)) return *host_name;
  if (auto v = env("HOSTNAME"); v && base::text::is_valid_utf8(*v)) return *v;
  return std::string(kDefaultDeviceName);
}

std::string device_name() {
  return device_name(
      [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // A std::string must not be built from a null pointer, so unset becomes nullopt first.
        if (!value) return std::nullopt;
        return std::string(value);
      },
      platform::host::host_name());
}

}  // namespace edge::velmor
