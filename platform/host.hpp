// The name of this computer, where Windows keeps it in COMPUTERNAME.
#pragma once

#include <optional>
#include <string>

namespace platform::host {

// The kernel's host name (gethostname); none when it cannot be read or is empty.
std::optional<std::string> host_name();

}  // namespace platform::host
