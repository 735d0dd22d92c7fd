// Programs the layer starts that must outlive the call (a link handler, the relaunched program): each runs in a
// session of its own, is not ended with this process, and gets an argument vector, never a shell.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/rt/task.hpp"

namespace platform::ui {

// Starts `program` (a path, or a name on PATH) with `args` and this process's environment, with `set` added
// or replacing variables of the same name, in `working_dir` (empty: this process's). Fails when the program
// cannot be started.
std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                                                const std::vector<std::pair<std::string, std::string>>& set = {},
                                                const std::filesystem::path& working_dir = {});

// Starts `program` detached like spawn_detached (with this process's environment) and waits up to `wait` for it
// to end, without blocking a thread: an exit with status 0, or a program still running at `wait` (it goes on
// by itself), is success; a program that cannot be started, ends with another status ("exit status N") or is
// killed ("killed by signal N") is a failure with that text.
base::rt::Task<std::expected<void, std::string>> spawn_detached_checked(std::string program,
                                                                         std::vector<std::string> args,
                                                                         std::chrono::milliseconds wait);

// The running executable.
std::filesystem::path current_executable();

// A desktop entry's Exec value for `path`: quoted where the entry format needs it, "%" doubled.
std::string desktop_exec_quote(std::string_view path);

// The user's folders that desktop entries and the default applications live in: $XDG_DATA_HOME (else
// ~/.local/share) and $XDG_CONFIG_HOME (else ~/.config); a variable that is not an absolute path is unset.
std::filesystem::path xdg_data_home();
std::filesystem::path xdg_config_home();

}  // namespace platform::ui
