// The stand-in service manager, for machines whose user has no systemd manager (and for tests).
//
// Services are records in a registry folder ("<dir>/<name>/service.json", owner-only). A started service has a
// manager process of its own that owns the service process, listens on "<dir>/<name>/manager.sock" for the
// commands of `ServiceManager` and for the service's own reports, restarts a failed service after the delays of
// its failure actions (counted on the runtime's clock), and ends once the service has stopped with nothing left
// to do. The service is started from its stored command line, split by the same rules that joined it, with its
// output appended to "<dir>/<name>/service.log" and VELMOR_SCM_SOCKET naming the socket it reports to.
//
// Nothing starts a stand-in service at boot or login: automatic start is recorded, not acted on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/rt/task.hpp"
#include "platform/service_manager.hpp"

namespace platform::service_manager::standin {

// The environment variable through which a started service finds its manager's socket.
inline constexpr std::string_view socket_variable = "VELMOR_SCM_SOCKET";

// $VELMOR_SCM_DIR when set, else "velmor-service-manager" in $XDG_DATA_HOME (else ~/.local/share).
Result<std::filesystem::path> default_dir();

// Brings up the manager of service `name` in registry `dir` when none runs, and returns once it listens (or has
// found another one listening).
using Launcher = std::function<base::rt::Task<Result<void>>(const std::filesystem::path& dir, const std::string& name)>;

// The manager as a separate process: runs `command` (which ends up in manager_process_main) and waits for it to
// say that it listens.
Launcher process_launcher(StandinCommand command);

std::shared_ptr<ServiceManager> make_manager(std::filesystem::path dir, Launcher launcher);

// The manager of one service, until the service has stopped and no restart is due (or it was deleted). `ready`
// is called once, when the socket listens or another manager is found serving it.
base::rt::Task<Result<void>> run_manager(std::filesystem::path dir, std::string name, std::function<void()> ready);

// The manager process: leaves the caller's session, runs run_manager on a runtime of its own and writes "ready"
// on the standard output it was given once listening (then lets go of that output). The process's exit code.
int manager_process_main(const std::filesystem::path& dir, const std::string& name);

// The service's side, when `socket` is the manager's socket.
Result<std::unique_ptr<ServiceConnection>> connect_as_service(const std::filesystem::path& socket);

}  // namespace platform::service_manager::standin
