/*
 * Runs `systemctl --user`, `loginctl` and `journalctl` as child processes and writes the unit
 * files itself. The manager keeps no state of its own: start, send_control and remove first query
 * the unit and turn its state into numbered errors, while create goes by whether the unit file
 * exists. Building the unit text and parsing the output of `show` start no process, so both can be
 * tested alone. The notify connection belongs to the other side: it lives in the service process
 * and sends that service's state to systemd as datagrams.
 */
#include "platform/service_manager_systemd.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"

namespace platform::service_manager::systemd {
namespace {

namespace rt = base::rt;

namespace text {
constexpr std::string_view no_unit_folder = "no folder for user units: set XDG_CONFIG_HOME or HOME";
// Filled with the whole command line, then the reason.
constexpr std::string_view program_failed = "{} failed: {}";
constexpr std::string_view program_missing = "cannot run {}: {}";
constexpr std::string_view unnameable_program =
    "the program '{}' cannot be named in a unit: its path must be absolute, without quotes, backslashes or control "
    "characters";
}  // namespace text

std::string unit_name(std::string_view name) { return fmt::format("{}.service", name); }

// A value that systemd reads with its specifiers: "%" doubled.
std::string escape_specifiers(std::string_view value) {
  std::string out;
  for (char c : value) {
    // "100%" becomes "100%%", which systemd reads back as one percent sign. Left single, a text
    // such as "%h" would be replaced by the home directory.
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

struct Output {
  // The exit status, or -1 when waiting failed or the child left no exit code. As -1 is not 0,
  // run_checked counts that as a failure too.
  int code = 0;
  std::string out;
  std::string err;
};

// Collects everything until the writing side closes. A read error ends the text in the same way as
// end of file: what had arrived by then is returned.
rt::Task<std::string> read_all(process::Fd fd) {
  process::Pipe pipe(std::move(fd));
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = co_await pipe.read_some(buffer);
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  co_return out;
}

// Blank lines and blanks at the front are skipped first, so "\n Access denied\nmore" gives "Access
// denied". Text without a newline is returned whole, and text of nothing but blanks gives an empty
// string, which callers test for.
std::string first_line(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.remove_prefix(1);
  return std::string(text.substr(0, text.find('\n')));
}

// Runs a program to its end.
rt::Task<Result<Output>> run(std::vector<std::string> argv) {
  // argv must hold at least the program, as its first element is read unchecked.
  process::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  // With no input to read, a program that would ask a question gets end of file instead of waiting
  // on the caller's terminal.
  command.stdin_stream = process::Stdio::null();
  auto child = process::Child::spawn(command);
  if (!child) {
    co_return std::unexpected(
        ManagerError::other(fmt::format(text::program_missing, argv.front(), child.error().system_text())));
  }
  // Both streams have to be drained at the same time. A child that fills a pipe nobody reads
  // blocks in its write, so it would not close the other one and the read below would not end.
  auto err = rt::spawn(read_all(child->take_stderr()));
  Output output;
  output.out = co_await read_all(child->take_stdout());
  auto err_text = co_await err.join();
  if (err_text) output.err = std::move(*err_text);
  // Waited for once both streams have ended, so the output is complete when the exit status is
  // known.
  auto status = co_await child->wait();
  output.code = status && status->code ? *status->code : -1;
  co_return output;
}

// Runs a program that must succeed.
rt::Task<Result<Output>> run_checked(std::vector<std::string> argv) {
  // Put together before argv is moved into run. The elements are joined by blanks without quoting,
  // as the text is for an error message and is not run again.
  std::string shown;
  for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
  auto output = co_await run(std::move(argv));
  if (!output) co_return std::unexpected(std::move(output.error()));
  if (output->code != 0) {
    // The program's own words come first; "exit status 5" stands in when it said nothing.
    std::string why = first_line(output->err);
    if (why.empty()) why = fmt::format("exit status {}", output->code);
    co_return std::unexpected(ManagerError::other(fmt::format(text::program_failed, shown, why)));
  }
  co_return std::move(*output);
}

// The command for the user's own manager, with a non-zero exit turned into an error. Callers pass
// the verb first, which puts it second on the command line, after --user.
rt::Task<Result<Output>> systemctl(std::vector<std::string> args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  co_return co_await run_checked(std::move(argv));
}

// Each answer is read from systemd or the unit folder when it is asked for, so changes made with
// systemctl by hand are seen by the next call.
class SystemdManager final : public ServiceManager {
 public:
  std::string_view kind() const override { return "systemd"; }

  rt::Task<Result<void>> create(ServiceConfig config) override {
    auto path = unit_path(config.name);
    if (!path) co_return std::unexpected(std::move(path.error()));
    std::error_code ec;
    // The file decides, not systemd: a unit that was written but not loaded still counts as
    // installed. The error_code overload keeps a failing lookup from throwing.
    if (std::filesystem::exists(*path, ec)) co_return std::unexpected(ManagerError::of(error::service_exists));
    if (auto made = base::fs::create_private_dirs(path->parent_path()); !made) {
      co_return std::unexpected(ManagerError::other(made.error().message()));
    }
    // The unit text can be refused, for instance for a relative program path. It is built before
    // anything but the folder has been made, so such a refusal leaves no file.
    auto unit = unit_text(config);
    if (!unit) co_return std::unexpected(std::move(unit.error()));
    base::fs::ReplaceOptions options;
    options.mode = 0644;
    if (auto written = base::fs::replace_file(*path, *unit, options); !written) {
      co_return std::unexpected(ManagerError::other(written.error().message()));
    }
    // systemd reads unit files on request, so `enable` comes after the reload that makes the new
    // file known.
    std::vector<std::string> reload{"daemon-reload"};
    auto reloaded = co_await systemctl(std::move(reload));
    if (!reloaded) {
      // A unit that the manager never loaded would make the next install say that the service exists.
      std::filesystem::remove(*path, ec);
      co_return std::unexpected(std::move(reloaded.error()));
    }
    std::vector<std::string> enable{"enable", unit_name(config.name)};
    auto enabled = co_await systemctl(std::move(enable));
    if (!enabled) co_return std::unexpected(std::move(enabled.error()));
    if (config.automatic_start) {
      // Without lingering the user's manager, and so the service, starts only with a login.
      std::vector<std::string> linger{"loginctl", "enable-linger"};
      // Goes to run_checked directly because loginctl is a program of its own and takes no --user.
      auto done = co_await run_checked(std::move(linger));
      if (!done) co_return std::unexpected(std::move(done.error()));
    }
    co_return std::expected<void, ManagerError>{};
  }

  // `systemctl show` succeeds for an unknown unit as well and prints LoadState=not-found, so a
  // missing service is found by parse_show and not by a failed call.
  rt::Task<Result<ServiceStatus>> query(std::string name) override {
    std::vector<std::string> args{"show", unit_name(name), "--property=LoadState,ActiveState,SubState,ExecMainStatus"};
    auto shown = co_await systemctl(std::move(args));
    if (!shown) co_return std::unexpected(std::move(shown.error()));
    co_return parse_show(shown->out);
  }

  rt::Task<Result<void>> start(std::string name) override {
    auto status = co_await query(name);
    if (!status) co_return std::unexpected(std::move(status.error()));
    // Anything but stopped is refused, a service that is still starting or stopping included. One
    // that waits for its automatic restart is reported as stopped, so it can be started at once.
    if (status->state != State::stopped) co_return std::unexpected(ManagerError::of(error::already_running));
    // Returns once the service has said READY=1, or has failed before.
    std::vector<std::string> args{"start", unit_name(name)};
    auto started = co_await systemctl(std::move(args));
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return std::expected<void, ManagerError>{};
  }

  // The stopped check comes before the code is looked at: pause on a stopped service gives
  // not_active, and on a running one invalid_service_control. The status returned is the one read
  // before the request, so after a stop the caller has to query again to see the service end.
  rt::Task<Result<ServiceStatus>> send_control(std::string name, std::uint32_t code) override {
    auto status = co_await query(name);
    if (!status) co_return std::unexpected(std::move(status.error()));
    if (status->state == State::stopped) co_return std::unexpected(ManagerError::of(error::not_active));
    // Answered from the query alone; the service itself is not asked.
    if (code == control::interrogate) co_return *status;
    if (code != control::stop) co_return std::unexpected(ManagerError::of(error::invalid_service_control));
    // With --no-block systemctl returns once the stop is queued, not when the service has ended.
    std::vector<std::string> args{"stop", "--no-block", unit_name(name)};
    auto stopped = co_await systemctl(std::move(args));
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    co_return *status;
  }

  rt::Task<Result<void>> remove(std::string name) override {
    auto status = co_await query(name);
    if (!status) co_return std::unexpected(std::move(status.error()));
    // The stop is queued without waiting and its result is dropped, so a failing stop does not
    // keep the unit from being removed.
    if (status->state != State::stopped) {
      std::vector<std::string> stop{"stop", "--no-block", unit_name(name)};
      (void)co_await systemctl(std::move(stop));
    }
    // Has to come before the file is deleted, as systemctl looks the unit up to remove the links
    // that `enable` made.
    std::vector<std::string> disable{"disable", unit_name(name)};
    auto disabled = co_await systemctl(std::move(disable));
    if (!disabled) co_return std::unexpected(std::move(disabled.error()));
    auto path = unit_path(name);
    if (!path) co_return std::unexpected(std::move(path.error()));
    std::error_code ec;
    // A file that is already gone leaves ec clear and counts as removed.
    std::filesystem::remove(*path, ec);
    if (ec) co_return std::unexpected(ManagerError::other(fmt::format("{}: {}", path->string(), ec.message())));
    // Comes last, so that systemd reads the folder without the deleted unit and forgets it.
    std::vector<std::string> reload{"daemon-reload"};
    auto reloaded = co_await systemctl(std::move(reload));
    if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
    co_return std::expected<void, ManagerError>{};
  }

  // The unit's output is in the journal; the lines of the process itself come by the stdout transport.
  rt::Task<std::optional<std::string>> last_output_line(std::string name) override {
    // --output=cat prints the message alone, without time and host. The transport filter leaves
    // out systemd's own lines about the unit; the journal uses that transport for a service's
    // standard error as well.
    std::vector<std::string> argv{"journalctl", "--user",   "--unit", unit_name(name), "--output=cat",
                                  "--lines=1",  "--no-pager", "_TRANSPORT=stdout"};
    // Uses run and not run_checked: a journal that cannot be read means that no line is known, not
    // that the call failed.
    auto shown = co_await run(std::move(argv));
    if (!shown || shown->code != 0) co_return std::nullopt;
    std::string line = first_line(shown->out);
    if (line.empty()) co_return std::nullopt;
    co_return line;
  }
};

// The service's end of the notify protocol. The socket stays unconnected and the address is kept
// beside it, so each report is a datagram of its own.
class NotifyConnection final : public ServiceConnection {
 public:
  NotifyConnection(process::Fd fd, sockets::Address address) : fd_(std::move(fd)), address_(address) {}

  // Just Running and Stopped have a message; the other states return success with nothing sent.
  // The exit code is not sent either, as systemd takes it from the end of the process.
  Result<void> report(const ServiceStatus& status) override {
    std::string message;
    if (status.state == State::running) message = "READY=1\nSTATUS=Running";
    if (status.state == State::stopped) message = "STOPPING=1";
    if (message.empty()) return {};
    if (::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL, address_.get(), address_.length) < 0) {
      return std::unexpected(ManagerError::of(error::controller_connect));
    }
    return {};
  }

  // systemd's only control is SIGTERM, which the service watches itself.
  rt::Task<void> serve_controls(ControlHandler) override {
    // Nothing else holds this token, so the wait does not end by itself. The caller has to race
    // the task against its own stop signal.
    rt::CancellationToken never;
    co_await never.cancelled();
  }

 private:
  process::Fd fd_;
  sockets::Address address_;
};

}  // namespace

bool available() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return false;
  // Connects instead of looking for the file, because a socket file can outlive the manager that
  // made it.
  return sockets::connect_to(std::string(runtime) + "/systemd/private").has_value();
}

std::shared_ptr<ServiceManager> make_manager() { return std::make_shared<SystemdManager>(); }

// The program and its arguments follow different rules: the program is checked and refused, the
// arguments are escaped. An empty list gives an empty line.
Result<std::string> exec_line(const std::vector<std::string>& elements) {
  std::string out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string& element = elements[i];
    if (i == 0) {
      // systemd takes the program's path as it stands: absolute, with no quote, backslash or control character,
      // and with "$" left alone; only its specifiers are expanded.
      bool nameable = !element.empty() && element.front() == '/' &&
                      std::none_of(element.begin(), element.end(), [](unsigned char c) {
                        return c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\';
                      });
      if (!nameable) return std::unexpected(ManagerError::other(fmt::format(text::unnameable_program, element)));
      out += '"' + escape_specifiers(element) + '"';
      continue;
    }
    // Quoted even when empty, so that "" stays an argument of its own.
    out += " \"";
    // Unsigned, because with a signed char the bytes of a UTF-8 letter would be negative, pass the
    // test for c < 0x20 and be written as hex escapes.
    for (unsigned char c : element) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '%': out += "%%"; break;
        // Doubled, or systemd would put the value of a variable in place of "$HOME".
        case '$': out += "$$"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            // Two hex digits: the escape character, byte 27, becomes \x1b.
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out;
}

Result<std::string> unit_text(const ServiceConfig& config) {
  std::vector<std::string> elements{config.executable.string()};
  elements.insert(elements.end(), config.arguments.begin(), config.arguments.end());
  auto exec = exec_line(elements);
  if (!exec) return std::unexpected(std::move(exec.error()));
  std::string out = "[Unit]\n";
  out += fmt::format("Description={}\n", escape_specifiers(config.display_name));
  // A comment line, which systemd ignores; the name it shows comes from Description=.
  if (!config.description.empty()) out += fmt::format("# {}\n", config.description);
  // With Type=notify a start is complete when READY=1 arrives, and NotifyAccess=main accepts that
  // message from the main process alone.
  out += "\n[Service]\nType=notify\nNotifyAccess=main\n";
  out += fmt::format("ExecStart={}\n", *exec);
  // Without delays no Restart= is written, and systemd's default is not to restart. With 5 s, 30 s
  // and 120 s the line is RestartSec=5, a bare number being seconds.
  if (!config.failure_actions.restart_delays.empty()) {
    out += fmt::format("Restart=on-failure\nRestartSec={}\n", config.failure_actions.restart_delays.front().count());
  }
  if (config.automatic_start) out += "\n[Install]\nWantedBy=default.target\n";
  return out;
}

Result<std::filesystem::path> unit_path(std::string_view name) {
  std::filesystem::path base;
  // A value that is empty or relative is passed over as if unset, and HOME is tried next under the
  // same rule.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::unexpected(ManagerError::other(std::string(text::no_unit_folder)));
  }
  return base / "systemd" / "user" / unit_name(name);
}

// The lines may come in any order. Unknown keys and lines without "=" are skipped, and a repeated
// key keeps its last value.
Result<ServiceStatus> parse_show(std::string_view text) {
  std::string load, active, sub;
  std::uint32_t exit_code = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves the text empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (key == "LoadState") load = value;
    if (key == "ActiveState") active = value;
    if (key == "SubState") sub = value;
    if (key == "ExecMainStatus") {
      std::uint32_t n = 0;
      // Nine digits at most keep the number within 32 bits: 999999999 is below 4294967295. Longer
      // or non-numeric values leave the exit code at 0.
      bool digits = !value.empty() && value.size() <= 9;
      // The comma runs both parts for each character. n may hold nonsense after a non-digit, but
      // is used only while digits is still true.
      for (char c : value) digits = digits && c >= '0' && c <= '9', n = n * 10 + static_cast<std::uint32_t>(c - '0');
      if (digits) exit_code = n;
    }
  }
  // Also the result for empty output and for other load states, such as masked.
  if (load != "loaded") return std::unexpected(ManagerError::of(error::does_not_exist));
  // Stopped is the starting point, so "inactive", "failed" and unknown states stay stopped and
  // keep the exit code of the last run.
  ServiceStatus status{State::stopped, 0, exit_code};
  if (active == "active" || active == "reloading") {
    status.state = State::running;
  } else if (active == "activating") {
    // Waiting out RestartSec= is a stopped service with a restart due.
    status.state = sub == "auto-restart" ? State::stopped : State::start_pending;
  } else if (active == "deactivating") {
    status.state = State::stop_pending;
  }
  // A service that is starting, stopping or stopped accepts no control.
  if (status.state == State::running) status.controls_accepted = accept::stop | accept::shutdown;
  return status;
}

Result<std::unique_ptr<ServiceConnection>> connect_as_service(std::string_view notify_socket) {
  // The empty check stands first because front() needs a character. A name that fills sun_path is
  // refused, which leaves room for the ending zero.
  if (notify_socket.empty() || notify_socket.size() >= sizeof(sockaddr_un::sun_path) ||
      (notify_socket.front() != '/' && notify_socket.front() != '@')) {
    return std::unexpected(ManagerError::of(error::controller_connect));
  }
  // "@name" is the abstract address "\0name".
  std::string name(notify_socket);
  if (name.front() == '@') name.front() = '\0';
  auto address = sockets::address_of(name);
  // A datagram socket, as the notify protocol needs. Close-on-exec keeps programs that the service
  // starts from inheriting it.
  process::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!address || !fd) return std::unexpected(ManagerError::of(error::controller_connect));
  return std::make_unique<NotifyConnection>(std::move(fd), *address);
}

}  // namespace platform::service_manager::systemd
