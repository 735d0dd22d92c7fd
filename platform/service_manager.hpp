// The service control manager: installs, starts, stops, queries and removes a background service that runs as
// the current user, and gives the service process its own side of the conversation (status reports, controls).
//
//   auto manager = service_manager::open_manager();           // systemd user units, else the stand-in
//   co_await (*manager)->create(config);                      // ManagerError::service_exists when installed
//   auto status = co_await (*manager)->query("VelmorEdgeRuntime");
//
// Failures carry the number that the service control manager of the product's original platform gives for the
// same case (service_exists, does_not_exist, ...), so that callers and tests can tell them apart; the text
// shown says what happened in this system's words, without the number. The back end is picked once per process:
//   VELMOR_SERVICE_MANAGER=systemd|standin   forces one;
//   otherwise systemd when the user's service manager answers on its private socket, else the stand-in;
//   VELMOR_SCM_DIR                           the stand-in's registry folder.
//
// Whatever the back end, the service runs as the user who installed it: never as root, never as a system unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/task.hpp"

namespace platform::service_manager {

// Why a call of the service control manager failed: the system error number where the original platform has one
// for the case (0 otherwise) and the text that is shown ("the service is not running").
struct ManagerError {
  std::uint32_t code = 0;
  std::string text;

  // The numbered error with its text.
  static ManagerError of(std::uint32_t code);
  // A failure of this platform's own mechanism (a program that failed, a file that could not be written).
  static ManagerError other(std::string text) { return ManagerError{0, std::move(text)}; }

  friend bool operator==(const ManagerError&, const ManagerError&) = default;
};

// The numbers the callers rely on.
namespace error {
inline constexpr std::uint32_t file_not_found = 2;
inline constexpr std::uint32_t access_denied = 5;
inline constexpr std::uint32_t call_not_implemented = 120;
inline constexpr std::uint32_t invalid_service_control = 1052;
inline constexpr std::uint32_t request_timeout = 1053;
inline constexpr std::uint32_t already_running = 1056;
inline constexpr std::uint32_t does_not_exist = 1060;
inline constexpr std::uint32_t not_active = 1062;
inline constexpr std::uint32_t controller_connect = 1063;
inline constexpr std::uint32_t process_aborted = 1067;
inline constexpr std::uint32_t marked_for_delete = 1072;
inline constexpr std::uint32_t service_exists = 1073;
}  // namespace error

template <class T>
using Result = std::expected<T, ManagerError>;

// The service states, by the values that status queries return.
enum class State : std::uint32_t {
  stopped = 1,
  start_pending = 2,
  stop_pending = 3,
  running = 4,
  continue_pending = 5,
  pause_pending = 6,
  paused = 7,
};

// "Stopped", "StartPending", ... as status reports print them.
std::string_view state_name(State state);

// Controls that a manager sends to a running service, and what a service accepts.
namespace control {
inline constexpr std::uint32_t stop = 1;
inline constexpr std::uint32_t pause = 2;
inline constexpr std::uint32_t continue_ = 3;
inline constexpr std::uint32_t interrogate = 4;
inline constexpr std::uint32_t shutdown = 5;
inline constexpr std::uint32_t paramchange = 6;
}  // namespace control
namespace accept {
inline constexpr std::uint32_t stop = 0x1;
inline constexpr std::uint32_t shutdown = 0x4;
}  // namespace accept

struct ServiceStatus {
  State state = State::stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t exit_code = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// What a restart after a failure waits, by the failure's place in the current period: the last delay repeats.
// A failure that comes a whole reset period after the previous one starts the count again.
struct FailureActions {
  std::vector<std::chrono::seconds> restart_delays;
  std::chrono::seconds reset_period{0};

  friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

// Everything install gives the manager.
struct ServiceConfig {
  std::string name;          // "VelmorEdgeRuntime": letters and digits
  std::string display_name;  // "Velmor Edge Runtime"
  std::string description;
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  bool automatic_start = true;
  FailureActions failure_actions;
  // A service that reports Stopped with a non-zero exit code has failed too, not only one whose process dies.
  bool failure_on_error_exit = true;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // "systemd" or "standin".
  virtual std::string_view kind() const = 0;

  // Creates the service, Stopped. An existing service stays unchanged (service_exists, or marked_for_delete
  // while a removed one is still stopping).
  virtual base::rt::Task<Result<void>> create(ServiceConfig config) = 0;
  virtual base::rt::Task<Result<ServiceStatus>> query(std::string name) = 0;
  // Returns once the service process has reported that it runs, or has stopped again before (then the status
  // says Stopped), or with the reason it did not start (already_running, does_not_exist, marked_for_delete,
  // process_aborted, ...). A service may report StartPending first, which is not waited for.
  virtual base::rt::Task<Result<void>> start(std::string name) = 0;
  // Sends a control to the running service (not_active when it is not running) and returns the service's status
  // at once, without waiting for the service to act on it.
  virtual base::rt::Task<Result<ServiceStatus>> send_control(std::string name, std::uint32_t code) = 0;
  // Deletes the service; one still running goes once it has stopped (marked_for_delete until then).
  virtual base::rt::Task<Result<void>> remove(std::string name) = 0;
  // The last line that the service's process wrote on its standard output or error, where the manager keeps
  // them; none when there is none (or it cannot be read).
  virtual base::rt::Task<std::optional<std::string>> last_output_line(std::string name) = 0;
};

// The program and arguments that run the stand-in's manager process for service `name` of registry `dir`.
using StandinCommand =
    std::function<std::vector<std::string>(const std::filesystem::path& dir, const std::string& name)>;

// The back end that this process uses (see the top of this file).
Result<std::shared_ptr<ServiceManager>> open_manager(StandinCommand standin_command);

// ---- the service's own side -------------------------------------------------------------------------------

// Answers one control; must return at once (0 for success, or an error number such as call_not_implemented).
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

class ServiceConnection {
 public:
  virtual ~ServiceConnection() = default;

  virtual Result<void> report(const ServiceStatus& status) = 0;
  // Hands every control of the manager to `handler` until the connection ends or the task is abandoned.
  virtual base::rt::Task<void> serve_controls(ControlHandler handler) = 0;
};

// The connection to the manager that started this process, from what it left in the environment (the variables
// are removed so that the service's own children do not see them). controller_connect when no manager started it.
Result<std::unique_ptr<ServiceConnection>> connect_service(std::string_view name);

// ---- command lines ------------------------------------------------------------------------------------------

// One element of a command line in the original platform's convention: quoted when empty or holding a blank,
// tab, line feed, vertical tab or double quote; inner quotes escaped with a backslash; backslashes before a quote
// or the closing quote doubled.
std::string quote_element(std::string_view element);
// The elements joined by single blanks.
std::string join_command_line(const std::vector<std::string>& elements);
// The inverse of join_command_line, by the same convention's parsing rules.
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace platform::service_manager
