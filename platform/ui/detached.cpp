#include "platform/ui/detached.hpp"

#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace platform::ui {

std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                                                const std::vector<std::pair<std::string, std::string>>& set,
                                                const std::filesystem::path& working_dir) {
  std::vector<process::EnvVar> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [n, v] : set) replaced = replaced || n == name;
    if (!replaced) env.push_back({name, entry.substr(eq + 1)});
  }
  for (const auto& [n, v] : set) env.push_back({n, v});

  process::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.working_dir = working_dir;
  cmd.env = std::move(env);
  cmd.stdin_stream = process::Stdio::null();
  cmd.stdout_stream = process::Stdio::null();
  cmd.stderr_stream = process::Stdio::inherit();
  // The child forks once more and goes on in a session of its own: its parent ends at once, so the program
  // is neither killed with this process (the parent-death signal does not pass a fork) nor with the group that
  // dropping the child's handle ends. Exec errors still come back: the error pipe stays open until exec.
  cmd.pre_exec = []() -> std::optional<process::PreExecFailure> {
    const pid_t pid = ::fork();
    if (pid < 0) return process::PreExecFailure{errno, 1};
    if (pid > 0) ::_exit(0);
    if (::setsid() < 0) return process::PreExecFailure{errno, 2};
    return std::nullopt;
  };
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected("could not start " + program + ": " + child.error().system_text());
  return {};
}

base::rt::Task<std::expected<void, std::string>> spawn_detached_checked(std::string program,
                                                                         std::vector<std::string> args,
                                                                         std::chrono::milliseconds wait) {
  process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.stdin_stream = process::Stdio::null();
  cmd.stdout_stream = process::Stdio::null();
  cmd.stderr_stream = process::Stdio::inherit();
  const long wait_ms = static_cast<long>(wait.count());
  // The child forks the program into a session of its own (so that it outlives this process and the child's
  // group) and stays as its watcher: it lets go of every descriptor it shares with the program, the exec-error
  // pipe above all, so that spawn hears of the exec at once; then it waits for the program up to the limit and
  // ends as the program ended, or with 0 while the program still runs.
  cmd.pre_exec = [wait_ms]() -> std::optional<process::PreExecFailure> {
    const pid_t pid = ::fork();
    if (pid < 0) return process::PreExecFailure{errno, 1};
    if (pid == 0) {
      if (::setsid() < 0) return process::PreExecFailure{errno, 2};
      return std::nullopt;
    }
    ::close_range(3, ~0U, 0);
    const struct timespec step = {0, 20'000'000};
    for (long waited = 0; waited < wait_ms; waited += 20) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) {
          ::signal(WTERMSIG(status), SIG_DFL);
          ::kill(::getpid(), WTERMSIG(status));
          ::_exit(128 + WTERMSIG(status));
        }
      }
      ::nanosleep(&step, nullptr);
    }
    ::_exit(0);
  };
  auto child = process::Child::spawn(cmd);
  if (!child) co_return std::unexpected("could not start " + program + ": " + child.error().system_text());
  auto ended = co_await child->wait();
  if (!ended) co_return std::unexpected(ended.error().message());
  if (ended->signal) co_return std::unexpected(fmt::format("killed by signal {}", *ended->signal));
  if (ended->code != 0) co_return std::unexpected(fmt::format("exit status {}", ended->code.value_or(-1)));
  co_return std::expected<void, std::string>();
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::string desktop_exec_quote(std::string_view path) {
  bool plain = !path.empty();
  for (const char c : path) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+", c))) plain = false;
  }
  std::string out;
  if (plain) return std::string(path);
  // Inside double quotes the entry format escapes ", `, $ and \ with a backslash; the string rules of the
  // file then double every backslash once more.
  out += '"';
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '\\') out += "\\\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

std::filesystem::path xdg_home(const char* variable, const char* fallback) {
  if (const char* x = std::getenv(variable); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / fallback;
}

}  // namespace

std::filesystem::path xdg_data_home() { return xdg_home("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path xdg_config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }

}  // namespace platform::ui
