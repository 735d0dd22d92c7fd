#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto/random.hpp"
#include "base/rt/runtime.hpp"

extern char** environ;

namespace platform::process {

namespace asio = boost::asio;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// The C library's <sys/pidfd.h> of this platform declares these without C linkage.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// The default search path of the C library when no PATH is set.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// What the child writes to the error pipe when it cannot exec; nothing at all when it can. The keeper of a
// contained child writes one record first, with the program's pid in place of the error.
struct ChildFailure {
  std::int32_t step;
  std::int32_t error;
  std::int32_t pre_exec_step;
};
constexpr std::int32_t kProgramPidRecord = -1;

// What the keeper of a contained child runs: a program that only waits, so that it holds no copy of this
// process's memory. Where it cannot be started, the keeper waits as it is.
constexpr const char* kKeeperProgram = "/bin/sleep";
char kKeeperName[] = "sleep";
char kKeeperArgument[] = "infinity";
char* const kKeeperArgv[] = {kKeeperName, kKeeperArgument, nullptr};
char* const kKeeperEnv[] = {nullptr};

// A process that writes to a pipe whose reader is gone must get EPIPE, not die. Children get the default
// disposition back before they exec.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

// "NAME=value" strings in one buffer, wiped when dropped, and the pointer array execve takes.
class EnvBlock {
 public:
  explicit EnvBlock(const std::optional<std::vector<EnvVar>>& env) {
    if (!env) return;
    std::size_t size = 0;
    for (const auto& v : *env) size += v.name.size() + v.value.size() + 2;
    bytes_.resize(size);
    std::vector<std::size_t> offsets;
    std::size_t at = 0;
    for (const auto& v : *env) {
      offsets.push_back(at);
      std::memcpy(bytes_.data() + at, v.name.data(), v.name.size());
      at += v.name.size();
      bytes_[at++] = '=';
      std::memcpy(bytes_.data() + at, v.value.data(), v.value.size());
      at += v.value.size();
      bytes_[at++] = '\0';
    }
    for (auto offset : offsets) pointers_.push_back(bytes_.data() + offset);
    pointers_.push_back(nullptr);
    given_ = true;
  }
  EnvBlock(const EnvBlock&) = delete;
  EnvBlock& operator=(const EnvBlock&) = delete;
  ~EnvBlock() { wipe(); }

  void wipe() { base::crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(bytes_.data()), bytes_.size())); }
  char* const* envp() const { return given_ ? pointers_.data() : environ; }

 private:
  bool given_ = false;
  std::vector<char> bytes_;
  std::vector<char*> pointers_;
};

// The paths execve tries, in order, as the C library's execvp would.
std::vector<std::string> exec_candidates(const Command& command) {
  const std::string& program = command.program;
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  std::optional<std::string_view> path;
  if (command.env) {
    for (const auto& v : *command.env) {
      if (v.name == "PATH") path = v.value;
    }
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  std::string_view dirs = path.value_or(kDefaultPath);
  std::vector<std::string> out;
  for (;;) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry is the working folder.
    if (dir.empty()) {
      out.push_back(program);
    } else {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      out.push_back(std::move(candidate));
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// Everything the child needs, prepared before fork so that the child only reads memory and makes system calls.
struct ChildPlan {
  pid_t parent = 0;
  std::array<int, 3> stdio{-1, -1, -1};  // -1 keeps the inherited stream
  const char* working_dir = nullptr;
  std::vector<const char*> candidates;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const PreExec* pre_exec = nullptr;
  int error_fd = -1;
  bool contain = false;
};

[[noreturn]] void fail_in_child(const ChildPlan& plan, SpawnStep step, int error, int pre_exec_step = 0) {
  const ChildFailure failure{static_cast<std::int32_t>(step), error, pre_exec_step};
  // One write below PIPE_BUF arrives whole or not at all.
  [[maybe_unused]] auto written = ::write(plan.error_fd, &failure, sizeof failure);
  ::_exit(127);
}

// In a contained child: this process becomes the keeper, a child subreaper, and the program continues in a
// child of it, so that whatever the program starts, also after a setsid or once its own parent has ended, stays
// below the keeper. Returns in the program; the keeper never returns.
void split_off_keeper(const ChildPlan& plan) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail_in_child(plan, SpawnStep::keeper, errno);
  const pid_t keeper = ::getpid();
  // _Fork runs no fork handlers: this copy of a multi-threaded process calls nothing but the kernel.
  const pid_t program = ::_Fork();
  if (program < 0) fail_in_child(plan, SpawnStep::fork, errno);
  if (program == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan, SpawnStep::parent_death_signal, errno);
    if (::getppid() != keeper) ::_exit(127);
    return;
  }
  const ChildFailure record{kProgramPidRecord, program, 0};
  [[maybe_unused]] auto written = ::write(plan.error_fd, &record, sizeof record);
  // The keeper holds nothing of this process open: the program's streams end when the program ends.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int i = 0; i < 3; ++i) ::dup2(null, i);
  }
  ::close_range(3, ~0U, 0);
  // It never reaps: the program's zombie keeps its exit status, and no pid below the keeper is reused while
  // the keeper lives.
  ::execve(kKeeperProgram, kKeeperArgv, kKeeperEnv);
  for (;;) ::pause();
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  if (::setsid() < 0) fail_in_child(plan, SpawnStep::session, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan, SpawnStep::parent_death_signal, errno);
  // The parent may have ended before the death signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);
  if (plan.contain) split_off_keeper(plan);

  // Lift every source above the three standard numbers first, so that one stream's source can never be
  // overwritten by placing another.
  std::array<int, 3> lifted{-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (plan.stdio[i] < 0) continue;
    lifted[i] = ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) fail_in_child(plan, SpawnStep::stdio, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (lifted[i] >= 0 && ::dup2(lifted[i], i) < 0) fail_in_child(plan, SpawnStep::stdio, errno);
  }
  if (plan.working_dir && ::chdir(plan.working_dir) != 0) fail_in_child(plan, SpawnStep::working_dir, errno);
  // Everything but the three streams closes at exec; the error pipe stays open until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail_in_child(plan, SpawnStep::stdio, errno);
  if (plan.pre_exec && *plan.pre_exec) {
    if (auto failure = (*plan.pre_exec)()) fail_in_child(plan, SpawnStep::pre_exec, failure->error, failure->step);
  }

  int error = ENOENT;
  bool denied = false;
  for (const char* path : plan.candidates) {
    ::execve(path, plan.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      break;
    }
  }
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  fail_in_child(plan, SpawnStep::exec, error);
}

std::optional<ExitStatus> status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return ExitStatus{info.si_status, std::nullopt};
    case CLD_KILLED:
    case CLD_DUMPED: return ExitStatus{std::nullopt, info.si_status};
    default: return std::nullopt;
  }
}

// The fields of /proc/<pid>/stat after the command name (which may hold spaces and parentheses): the state
// first, the parent's pid second. Empty when the process is gone.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  std::size_t at = close + 1;
  for (;;) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size()) break;
    const auto end = std::min(text.find(' ', at), text.size());
    fields.push_back(text.substr(at, end - at));
    at = end;
  }
  return fields;
}

// The parent's pid among the fields of stat_fields.
std::optional<pid_t> parent_in(const std::vector<std::string>& fields) {
  pid_t parent = 0;
  if (fields.size() < 2 || std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), parent).ec != std::errc{}) {
    return std::nullopt;
  }
  return parent;
}

// How a contained program ended, from its zombie below the keeper (the exit_code field, in the form waitpid
// reports). A program whose zombie is gone (its keeper was killed from outside) counts as killed.
ExitStatus zombie_status(pid_t pid) {
  constexpr std::size_t kExitCodeField = 52 - 3;  // stat field 52, counted from the state (field 3)
  const auto fields = stat_fields(pid);
  int wait_status = 0;
  if (fields.size() <= kExitCodeField ||
      std::from_chars(fields[kExitCodeField].data(), fields[kExitCodeField].data() + fields[kExitCodeField].size(),
                      wait_status)
              .ec != std::errc{}) {
    return ExitStatus{std::nullopt, SIGKILL};
  }
  if (WIFSIGNALED(wait_status)) return ExitStatus{std::nullopt, WTERMSIG(wait_status)};
  return ExitStatus{WEXITSTATUS(wait_status), std::nullopt};
}

// Every process below `keeper` that has not ended yet, from one pass over /proc.
std::vector<pid_t> living_below(pid_t keeper) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  std::unordered_set<pid_t> ended;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    const auto fields = stat_fields(pid);
    const auto parent = parent_in(fields);
    if (!parent) continue;
    children[*parent].push_back(pid);
    if (fields[0] == "Z" || fields[0] == "X") ended.insert(pid);
  }
  std::vector<pid_t> below;
  std::vector<pid_t> todo{keeper};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    for (pid_t child : children[at]) {
      if (!ended.contains(child)) below.push_back(child);
      todo.push_back(child);
    }
  }
  return below;
}

// Kills every process below the keeper, rounds until none is left (one that forked meanwhile leaves its child
// below the keeper, a subreaper), then the keeper. A pid is signalled through a pidfd only while it is still
// below the keeper, so a pid reused meanwhile is never hit.
void end_contained(pid_t keeper) {
  for (int round = 0; round < 500; ++round) {
    const auto living = living_below(keeper);
    if (living.empty()) break;
    const std::unordered_set<pid_t> family(living.begin(), living.end());
    for (pid_t pid : living) {
      Fd fd(pidfd_open(pid, 0));
      const auto parent = parent_in(stat_fields(pid));
      if (fd && parent && (*parent == keeper || family.contains(*parent))) pidfd_send_signal(fd.get(), SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(keeper, SIGKILL);
}

// Reaps killed children whose handles are gone, so that dropping a handle never waits for a process to die.
// One thread for the whole process, started on first use and never stopped.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread may outlive static destruction
    return *reaper;
  }

  // `keeper`, when given, is the keeper of a contained child: everything below it is ended first.
  void add(Fd pidfd, pid_t keeper = 0) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back({std::move(pidfd), keeper});
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<Fd> waiting;
    std::vector<pollfd> polled;
    for (;;) {
      polled.clear();
      polled.push_back({wake_.get(), POLLIN, 0});
      for (const auto& fd : waiting) polled.push_back({fd.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto read = ::read(wake_.get(), &count, sizeof count);
        std::vector<Incoming> taken;
        {
          std::lock_guard lock(mutex_);
          taken.swap(incoming_);
        }
        for (auto& in : taken) {
          if (in.keeper > 0) end_contained(in.keeper);
          waiting.push_back(std::move(in.pidfd));
        }
      }
      std::erase_if(waiting, [](const Fd& fd) {
        siginfo_t info{};
        return ::waitid(P_PIDFD, static_cast<id_t>(fd.get()), &info, WEXITED | WNOHANG) == 0 ? info.si_pid != 0
                                                                                              : errno != EAGAIN;
      });
    }
  }

  struct Incoming {
    Fd pidfd;
    pid_t keeper = 0;
  };

  Fd wake_;
  std::mutex mutex_;
  std::vector<Incoming> incoming_;
};

}  // namespace

struct Child::State {
  pid_t pid = -1;
  Fd pidfd;
  // For a contained child: the keeper, this process's own child, of which the program is a child.
  pid_t keeper_pid = -1;
  Fd keeper;
  std::array<Fd, 3> pipes;  // this process's ends of stdin, stdout and stderr
  std::optional<ExitStatus> status;
  // Watches the pidfd once a task waits; releases it instead of closing it.
  std::unique_ptr<asio::posix::stream_descriptor> watch;

  ~State() {
    if (pid < 0) return;
    if (watch) watch->release();
    if (keeper) {
      // Ending a whole family takes a few passes over /proc: the reaper thread does it.
      Reaper::instance().add(std::move(keeper), keeper_pid);
      return;
    }
    kill_group();
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
      return;
    }
    Reaper::instance().add(std::move(pidfd));
  }

  void kill_group() {
    if (keeper) {
      end_contained(keeper_pid);
      return;
    }
    // The child is not reaped before this point, so its pid (which is its group's id) cannot have been reused.
    pidfd_send_signal(pidfd.get(), SIGKILL);
    ::kill(-pid, SIGKILL);
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;
Child::~Child() = default;

std::expected<Child, SpawnError> Child::spawn(const Command& command) {
  ignore_sigpipe();
  const auto prepare_failed = [](int error) { return std::unexpected(SpawnError{SpawnStep::prepare, error, 0}); };

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  EnvBlock env(command.env);
  const std::vector<std::string> candidates = exec_candidates(command);

  ChildPlan plan;
  plan.parent = ::getpid();
  for (const auto& c : candidates) plan.candidates.push_back(c.c_str());
  plan.argv = argv.data();
  plan.envp = env.envp();
  plan.pre_exec = &command.pre_exec;
  plan.contain = command.contain_descendants;
  const std::string working_dir = command.working_dir.string();
  if (!working_dir.empty()) plan.working_dir = working_dir.c_str();

  auto state = std::make_unique<State>();
  std::array<Fd, 3> child_ends;
  const std::array<const Stdio*, 3> streams = {&command.stdin_stream, &command.stdout_stream, &command.stderr_stream};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind()) {
      case Stdio::Kind::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return prepare_failed(errno);
        // Standard input: the child reads; the others: the child writes.
        child_ends[i].reset(fds[i == 0 ? 0 : 1]);
        state->pipes[i].reset(fds[i == 0 ? 1 : 0]);
        plan.stdio[i] = child_ends[i].get();
        break;
      }
      case Stdio::Kind::null:
        child_ends[i].reset(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!child_ends[i]) return prepare_failed(errno);
        plan.stdio[i] = child_ends[i].get();
        break;
      case Stdio::Kind::inherit: break;
      case Stdio::Kind::descriptor: plan.stdio[i] = streams[i]->fd(); break;
    }
  }

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return prepare_failed(errno);
  Fd error_read(error_pipe[0]);
  Fd error_write(error_pipe[1]);
  plan.error_fd = error_write.get();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(SpawnError{SpawnStep::fork, errno, 0});
  if (pid == 0) run_child(plan);

  error_write.reset();
  for (auto& end : child_ends) end.reset();
  env.wipe();
  Fd direct(pidfd_open(pid, 0));
  const int pidfd_error = direct ? 0 : errno;

  // The pipe ends at a successful exec (it is close-on-exec) or carries one failure record; before it, a keeper
  // sends the program's pid.
  std::array<ChildFailure, 2> records{};
  std::size_t got = 0;
  while (got < sizeof records) {
    const ssize_t n = ::read(error_read.get(), reinterpret_cast<char*>(records.data()) + got, sizeof records - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::optional<ChildFailure> failure;
  pid_t program = plan.contain ? 0 : pid;
  std::size_t partial = got % sizeof(ChildFailure);
  for (std::size_t i = 0; i < got / sizeof(ChildFailure); ++i) {
    if (records[i].step == kProgramPidRecord) {
      program = records[i].error;
    } else {
      failure = records[i];
    }
  }
  Fd program_fd;
  if (!failure && partial == 0 && direct && program > 0) program_fd.reset(plan.contain ? pidfd_open(program, 0) : direct.release());
  const int program_fd_error = program_fd ? 0 : errno;
  if (!program_fd) {
    // The child has failed (and exits at once, or waits as a keeper) or cannot be watched: end it and reap it.
    if (!direct || plan.contain) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (failure) return std::unexpected(SpawnError{static_cast<SpawnStep>(failure->step), failure->error, failure->pre_exec_step});
    if (!direct) return prepare_failed(pidfd_error);
    if (partial != 0 || program <= 0) return std::unexpected(SpawnError{SpawnStep::exec, EIO, 0});
    return prepare_failed(program_fd_error);
  }
  state->pid = program;
  state->pidfd = std::move(program_fd);
  if (plan.contain) {
    state->keeper_pid = pid;
    state->keeper = std::move(direct);
  }
  return Child(std::move(state));
}

pid_t Child::pid() const { return state_->pid; }

Fd Child::take_stdin() { return std::move(state_->pipes[0]); }
Fd Child::take_stdout() { return std::move(state_->pipes[1]); }
Fd Child::take_stderr() { return std::move(state_->pipes[2]); }

std::optional<ExitStatus> Child::try_wait() {
  auto& s = *state_;
  if (s.status) return s.status;
  if (s.keeper) {
    pollfd ended{s.pidfd.get(), POLLIN, 0};
    if (::poll(&ended, 1, 0) != 1) return std::nullopt;
    s.status = zombie_status(s.pid);
    return s.status;
  }
  siginfo_t info{};
  // WNOWAIT leaves the zombie for the destructor (see kill_group).
  if (::waitid(P_PIDFD, static_cast<id_t>(s.pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  s.status = status_of(info);
  return s.status;
}

base::rt::Task<std::expected<ExitStatus, std::error_code>> Child::wait() {
  State* s = state_.get();
  if (auto status = try_wait()) co_return *status;
  if (!s->watch) {
    auto executor = co_await asio::this_coro::executor;
    s->watch = std::make_unique<asio::posix::stream_descriptor>(base::rt::io_executor(executor), s->pidfd.get());
  }
  for (;;) {
    try {
      co_await s->watch->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // the task is being cancelled
      co_return std::unexpected(std::error_code(e.code().value(), std::system_category()));
    }
    if (auto status = try_wait()) co_return *status;
  }
}

void Child::kill() {
  if (!try_wait()) pidfd_send_signal(state_->pidfd.get(), SIGKILL);
}

void Child::kill_group() { state_->kill_group(); }

struct Pipe::State {
  Fd fd;
  std::unique_ptr<asio::posix::stream_descriptor> stream;

  asio::posix::stream_descriptor& bind(const base::rt::Executor& executor) {
    if (!stream) stream = std::make_unique<asio::posix::stream_descriptor>(base::rt::io_executor(executor), fd.release());
    return *stream;
  }
};

Pipe::Pipe() = default;
Pipe::Pipe(Fd fd) : state_(std::make_unique<State>()) { state_->fd = std::move(fd); }
Pipe::Pipe(Pipe&& other) noexcept = default;
Pipe& Pipe::operator=(Pipe&& other) noexcept = default;
Pipe::~Pipe() = default;

bool Pipe::is_open() const { return state_ && (state_->stream ? state_->stream->is_open() : bool(state_->fd)); }

void Pipe::close() { state_.reset(); }

namespace {
std::error_code system_code(const boost::system::error_code& ec) { return {ec.value(), std::system_category()}; }
}  // namespace

base::rt::Task<std::expected<std::size_t, std::error_code>> Pipe::read_some(std::span<char> buffer) {
  if (!is_open()) co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  auto& stream = state_->bind(co_await asio::this_coro::executor);
  try {
    co_return co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    if (e.code() == asio::error::eof) co_return std::size_t{0};
    co_return std::unexpected(system_code(e.code()));
  }
}

base::rt::Task<std::expected<void, std::error_code>> Pipe::write_all(std::span<const char> bytes) {
  if (!is_open()) co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  auto& stream = state_->bind(co_await asio::this_coro::executor);
  try {
    co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(system_code(e.code()));
  }
  co_return std::expected<void, std::error_code>{};
}

}  // namespace platform::process
