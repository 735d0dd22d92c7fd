// Child processes: the one way this program starts another program.
//
//   process::Command cmd;
//   cmd.program = "codex";                       // a path, or a name looked up on the PATH of `env`
//   cmd.args = {"app-server"};
//   cmd.working_dir = workspace;
//   cmd.env = std::vector<process::EnvVar>{{"PATH", path}, {"HOME", home}};   // exactly these variables
//   auto child = process::Child::spawn(cmd);     // std::expected<Child, SpawnError>
//   process::Pipe out(child->take_stdout());
//   auto n = co_await out.read_some(buffer);     // 0 at the end of the output
//   auto status = co_await child->wait();        // waits on a pidfd; no thread is blocked
//
// Every child starts a session and process group of its own (setsid), is killed when the thread that started it
// ends (PR_SET_PDEATHSIG with SIGKILL; spawn from a thread that lives as long as the child should), and sees
// only the descriptors it was given: every other one is closed at exec. Exec errors come back through a
// close-on-exec pipe, so a program that cannot be started is an error of spawn, not an exit code.
//
// Dropping the Child kills its whole process group (the runtime and everything it started that stayed in its
// group) and reaps it. A grandchild that starts a session of its own has left the group; a Command that sets
// `contain_descendants` keeps such processes too and ends them with the child.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/rt/task.hpp"

namespace platform::process {

// A descriptor owned by exactly one holder and closed when it is dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where one standard stream of the child goes.
class Stdio {
 public:
  enum class Kind : std::uint8_t { pipe, null, inherit, descriptor };

  // A new pipe; the parent's end is taken from the Child.
  static Stdio pipe() { return Stdio(Kind::pipe, -1); }
  // /dev/null, opened for reading (standard input) or writing.
  static Stdio null() { return Stdio(Kind::null, -1); }
  // This process's own stream.
  static Stdio inherit() { return Stdio(Kind::inherit, -1); }
  // A copy of `fd` (a file, a socket, a pipe end). The caller keeps `fd` and closes it after spawn returns.
  static Stdio descriptor(int fd) { return Stdio(Kind::descriptor, fd); }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

 private:
  Stdio(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

// What a set-up step run in the child reports when it fails: the system error and a step number of the
// caller's own choosing, handed back in SpawnError.
struct PreExecFailure {
  int error = 0;
  int step = 0;
};

// Extra set-up in the child after fork, before exec (namespaces, limits, filters). It runs in a copy of a
// multi-threaded process: it may call only async-signal-safe functions, and must not allocate, lock, log or
// throw. Nothing means success.
using PreExec = std::function<std::optional<PreExecFailure>()>;

// One environment variable, read only while spawn runs.
struct EnvVar {
  std::string_view name;
  std::string_view value;
};

struct Command {
  // A path (containing "/"), or a name searched for in the PATH of `env` (of this process when `env` is none;
  // "/bin:/usr/bin" when there is no PATH). Also the child's argv[0].
  std::string program;
  std::vector<std::string> args;
  // The child's working folder; empty keeps this process's.
  std::filesystem::path working_dir;
  // The child's complete environment, in this order; none passes this process's environment on unchanged.
  // The copy made for the child is wiped once it has started, so values may be secrets.
  std::optional<std::vector<EnvVar>> env;
  Stdio stdin_stream = Stdio::pipe();
  Stdio stdout_stream = Stdio::pipe();
  Stdio stderr_stream = Stdio::pipe();
  // Runs last before exec, after the standard streams, the session and the working folder are in place.
  PreExec pre_exec;
  // Keeps every process the child starts, also one that opens a session of its own or whose parent has ended,
  // and ends them all when the Child is killed as a group or dropped. The child then runs below a small keeper
  // process of its session (a child subreaper that never reaps), so that its descendants stay below the keeper
  // whatever they do, and its exit status is read from its zombie. pid() stays the program's own pid.
  bool contain_descendants = false;
};

// The step of starting a child that failed.
enum class SpawnStep : std::uint8_t {
  prepare,              // in this process: pipes, /dev/null, the pidfd
  fork,
  session,              // setsid
  parent_death_signal,  // prctl(PR_SET_PDEATHSIG)
  stdio,                // placing the standard streams, marking the other descriptors close-on-exec
  working_dir,          // chdir
  pre_exec,             // the Command's own set-up; `pre_exec_step` says which part
  exec,
  keeper,               // prctl(PR_SET_CHILD_SUBREAPER) in the keeper of a contained child
};

struct SpawnError {
  SpawnStep step = SpawnStep::exec;
  int error = 0;  // errno
  int pre_exec_step = 0;

  std::error_code code() const { return {error, std::system_category()}; }
  // The system's own text, such as "No such file or directory".
  std::string system_text() const { return code().message(); }
  // The program itself (not a folder or a library) does not exist.
  bool program_not_found() const { return step == SpawnStep::exec && error == ENOENT; }
};

// How a child ended: exactly one of an exit code and a signal.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Child {
 public:
  static std::expected<Child, SpawnError> spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the process group and reaps the child (in the background when it has not ended yet).
  ~Child();

  pid_t pid() const;

  // This process's ends of the piped streams; empty when the stream is not a pipe or was taken already.
  Fd take_stdin();
  Fd take_stdout();
  Fd take_stderr();

  // The exit status once the child has ended, without waiting. The child stays a zombie until the Child is
  // dropped, so that its process-group id cannot be reused before the group is killed.
  std::optional<ExitStatus> try_wait();
  // Suspends the calling task until the child has ended. Abandoning the wait (a lost race, a timeout) leaves
  // the child alone. The first wait watches the process through the runtime it runs on: a child that was waited
  // on is dropped before that runtime ends.
  base::rt::Task<std::expected<ExitStatus, std::error_code>> wait();

  // SIGKILL to the child alone; nothing happens once it has ended.
  void kill();
  // SIGKILL to every process of the child's group (the child included, while it has not been reaped); for a
  // contained child, to every process below its keeper.
  void kill_group();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A pipe end used from tasks: reads and writes suspend the task, never the thread. One task at a time.
class Pipe {
 public:
  Pipe();
  explicit Pipe(Fd fd);
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  ~Pipe();

  bool is_open() const;
  void close();

  // Up to `buffer.size()` bytes; 0 at the end of the stream.
  base::rt::Task<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer);
  // All of `bytes`, repeating short writes. A reader that has gone away is broken_pipe (EPIPE).
  base::rt::Task<std::expected<void, std::error_code>> write_all(std::span<const char> bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::process
