// The name of this computer, where Windows keeps it in COMPUTERNAME, and the user's profile folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::host {

// The kernel's host name (gethostname); none when it cannot be read or is empty.
std::optional<std::string> host_name();

// The user's home folder: $HOME when set and not empty, else the password database's entry for this user;
// none when neither knows one.
std::optional<std::filesystem::path> profile_dir();

}  // namespace platform::host
