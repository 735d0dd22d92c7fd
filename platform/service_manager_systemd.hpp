// The systemd back end of the service manager: a user unit per service, controlled through `systemctl --user`.
//
// The unit is "<name>.service" in the user's unit folder ($XDG_CONFIG_HOME/systemd/user, else
// ~/.config/systemd/user), of Type=notify: the service says READY=1 on $NOTIFY_SOCKET once it runs, and is
// stopped with SIGTERM. Restart=on-failure with RestartSec= the first failure delay; systemd has no stepped
// delays nor a reset period, so only the first delay is used. Install enables the unit for default.target and
// asks for lingering, so that the user's manager (and the service) start at boot without a login.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.hpp"

namespace platform::service_manager::systemd {

// Whether the user's systemd manager answers on its private socket ($XDG_RUNTIME_DIR/systemd/private).
bool available();

std::shared_ptr<ServiceManager> make_manager();

// ExecStart= of a unit: every element double-quoted, the arguments with C escapes and "%" and "$" doubled, the
// program with "%" doubled. A program path that systemd would refuse (relative, or holding a quote, backslash or
// control character) is an error.
Result<std::string> exec_line(const std::vector<std::string>& elements);
// The user unit of a service.
Result<std::string> unit_text(const ServiceConfig& config);
// Where the unit of `name` lives.
Result<std::filesystem::path> unit_path(std::string_view name);

// The status from `systemctl --user show --property=LoadState,ActiveState,SubState,ExecMainStatus` output;
// does_not_exist for a unit that is not loaded.
Result<ServiceStatus> parse_show(std::string_view text);

// The service's side when `notify_socket` is the value of $NOTIFY_SOCKET.
Result<std::unique_ptr<ServiceConnection>> connect_as_service(std::string_view notify_socket);

}  // namespace platform::service_manager::systemd
