/*
 * Runs real programs (/bin/sh, env, cat, sleep) through Child and Pipe and checks what comes back:
 * outputs, exit status, start errors, and which processes are still alive afterwards. Tests that
 * need just output and status go through run; the others drive a Child inside a block_on
 * coroutine, because reading, writing and waiting are tasks. The Child is mostly a local of that
 * coroutine, so leaving it drops the child while the runtime still exists. Tests about kills learn
 * a grandchild's pid from the child's first output line and watch it through ends_within.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "base/rt/task.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_time.hpp"

namespace platform::process {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;
using test_support::TempDir;

Command shell(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Everything the pipe carries until its end.
rt::Task<std::string> read_all(Fd fd) {
  // The Pipe owns the descriptor from here on, so the read end is closed when this coroutine
  // finishes.
  Pipe pipe(std::move(fd));
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = co_await pipe.read_some(buf);
    // A read error ends the loop just as the end of the stream does; the caller gets what arrived
    // before it.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  co_return out;
}

struct Run {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Starts `command`, collects both outputs and waits for the end.
Run run(const Command& command) {
  auto runtime = rt::Runtime::current_thread();
  auto result = runtime.block_on([&]() -> rt::Task<Run> {
    // The Child keeps the write end of standard input, as nobody takes it here. A command that
    // reads its input to the end would therefore never finish under this helper.
    auto child = Child::spawn(command);
    if (!child) {
      ADD_FAILURE() << "spawn failed: " << child.error().system_text();
      co_return Run{};
    }
    // Standard error is drained in a task of its own. Read one after the other, a child that fills
    // the standard error pipe would block before it closes standard output, and both sides would
    // wait forever.
    auto err = rt::spawn(read_all(child->take_stderr()));
    Run r;
    r.out = co_await read_all(child->take_stdout());
    r.err = *co_await err.join();
    auto status = co_await child->wait();
    // After a failed wait the status holds neither code nor signal, which equals none of the
    // statuses the tests expect.
    if (status) r.status = *status;
    co_return r;
  });
  return result ? *result : Run{};
}

// Whether the process `pid` (not necessarily our child) ends within `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd can be opened for a process that is not our child, and it becomes readable when the
  // process ends, reaped or not.
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // ESRCH means the pid is already gone, which counts as ended; another error counts as not ended.
  if (!fd) return errno == ESRCH;
  pollfd p{fd.get(), POLLIN, 0};
  // poll gives 1 when the process has ended and 0 when the time is up, so a limit of 0 ms asks
  // about this very moment.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

TEST(Process, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    ExitStatus status;
  };
  // $$ is the shell's own pid, so the last two scripts end the shell by a signal and must yield a
  // signal without a code.
  const Case cases[] = {
      {"exit 0", {0, std::nullopt}},
      {"exit 3", {3, std::nullopt}},
      {"kill -9 $$", {std::nullopt, SIGKILL}},
      {"kill -15 $$", {std::nullopt, SIGTERM}},
  };
  for (const bool contain : {false, true}) {
    for (const auto& c : cases) {
      Command command = shell(c.script);
      command.contain_descendants = contain;
      EXPECT_EQ(run(command).status, c.status) << c.script << (contain ? " (contained)" : "");
    }
  }
}

TEST(Process, StartFailuresComeBackFromSpawn) {
  TempDir dir;
  const auto file = dir / "plain";
  // The temporary stream is closed at the end of this statement, so the text is written before the
  // mode changes. Mode 0644 has no execute bit, which makes exec fail with EACCES even for root.
  std::ofstream(file) << "not a program\n";
  ::chmod(file.c_str(), 0644);

  struct Case {
    Command command;
    SpawnStep step;
    int error;
    bool not_found;
  };
  Command by_name;
  by_name.program = "velmor-no-such-program";
  Command by_path;
  by_path.program = (dir / "missing").string();
  Command not_executable;
  not_executable.program = file.string();
  Command bad_folder = shell("true");
  bad_folder.working_dir = dir / "no-such-folder";
  Command empty;
  // A missing folder and a missing program both give ENOENT; the step alone tells them apart, so
  // program_not_found must be false for bad_folder.
  const Case cases[] = {
      {by_name, SpawnStep::exec, ENOENT, true},
      {by_path, SpawnStep::exec, ENOENT, true},
      {not_executable, SpawnStep::exec, EACCES, false},
      {bad_folder, SpawnStep::working_dir, ENOENT, false},
      {empty, SpawnStep::exec, ENOENT, true},
  };
  for (const bool contain : {false, true}) {
    // Taken by copy, since the table is const and the flag differs between the two rounds. A
    // contained start has to report the same step and error as a plain one.
    for (auto c : cases) {
      c.command.contain_descendants = contain;
      auto child = Child::spawn(c.command);
      ASSERT_FALSE(child.has_value()) << c.command.program;
      EXPECT_EQ(child.error().step, c.step) << c.command.program;
      EXPECT_EQ(child.error().error, c.error) << c.command.program;
      EXPECT_EQ(child.error().program_not_found(), c.not_found) << c.command.program;
    }
  }
  EXPECT_EQ(Child::spawn(by_name).error().system_text(), "No such file or directory");
}

TEST(Process, TheChildSeesExactlyTheGivenEnvironment) {
  ::setenv("VELMOR_TEST_PARENT_ONLY", "1", 1);
  Command c;
  c.program = "env";  // found on the PATH of the given environment, not of this process
  c.env = std::vector<EnvVar>{{"PATH", "/usr/bin:/bin"}, {"A_SECRET", "s3cr3t value"}, {"EMPTY", ""}};
  EXPECT_EQ(run(c).out, "PATH=/usr/bin:/bin\nA_SECRET=s3cr3t value\nEMPTY=\n");

  // An empty list differs from none: the child gets no variables at all, and env prints nothing.
  // The full path avoids a PATH search.
  c.env = std::vector<EnvVar>{};
  c.program = "/usr/bin/env";
  EXPECT_EQ(run(c).out, "");

  c.env.reset();
  EXPECT_NE(run(c).out.find("VELMOR_TEST_PARENT_ONLY=1\n"), std::string::npos);
  ::unsetenv("VELMOR_TEST_PARENT_ONLY");
}

TEST(Process, WorkingFolderSessionAndDescriptors) {
  TempDir dir;
  // The temporary folder may be reached through a link, while the child's pwd is compared with the
  // resolved path.
  const auto real = std::filesystem::canonical(dir.path());
  // A descriptor this process opened without close-on-exec must not reach the child.
  Fd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);

  // ls lists the shell's descriptors, not its own, so the one it opens for the listing does not
  // show up. Fields 5 and 6 of stat are the process group and the session.
  Command c = shell("pwd; ls /proc/$$/fd; cut -d' ' -f5,6 /proc/$$/stat; echo $$");
  c.working_dir = real;
  const auto r = run(c);
  std::istringstream lines(r.out);
  std::string pwd, fd0, fd1, fd2, ids, pid, rest;
  std::getline(lines, pwd);
  std::getline(lines, fd0);
  std::getline(lines, fd1);
  std::getline(lines, fd2);
  std::getline(lines, ids);
  std::getline(lines, pid);
  EXPECT_EQ(pwd, real.string());
  // Exactly three lines are read as descriptors. An extra descriptor 3 would land in ids and push
  // the real ids into pid, so the comparison below would fail as well.
  EXPECT_EQ(fd0 + fd1 + fd2, "012") << r.out;
  // Process group and session are both the child's own pid.
  EXPECT_EQ(ids, pid + " " + pid) << r.out;
}

TEST(Process, StreamsCanBeFilesOrNothing) {
  TempDir dir;
  const auto out_path = dir / "out.txt";
  Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  Command c = shell("echo to-file; echo to-null >&2; cat");  // cat ends at once: its input is /dev/null
  c.stdin_stream = Stdio::null();
  c.stdout_stream = Stdio::descriptor(out.get());
  c.stderr_stream = Stdio::null();
  auto runtime = rt::Runtime::current_thread();
  auto status = runtime.block_on([&]() -> rt::Task<std::expected<ExitStatus, std::error_code>> {
    auto child = Child::spawn(c);
    EXPECT_FALSE(child->take_stdin());
    EXPECT_FALSE(child->take_stdout());
    EXPECT_FALSE(child->take_stderr());
    co_return co_await child->wait();
  });
  // Two layers: the outer result comes from block_on, the inner one from wait.
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
  std::ifstream in(out_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "to-file\n");
}

TEST(Process, SetUpRunsInTheChildBeforeExec) {
  Command c = shell("umask");
  // The umask survives exec, so the shell prints the value set here; this process keeps its own,
  // because the step runs in the child.
  c.pre_exec = []() -> std::optional<PreExecFailure> {
    ::umask(0027);
    return std::nullopt;
  };
  EXPECT_EQ(run(c).out, "0027\n");

  c.pre_exec = []() -> std::optional<PreExecFailure> { return PreExecFailure{EPERM, 7}; };
  auto child = Child::spawn(c);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().step, SpawnStep::pre_exec);
  EXPECT_EQ(child.error().error, EPERM);
  EXPECT_EQ(child.error().pre_exec_step, 7);
}

TEST(Process, PipesCarryDataBothWays) {
  // More than a pipe holds, so writing and reading must go on side by side.
  const std::string payload(1 << 20, 'x');
  Command c;
  c.program = "cat";
  auto runtime = rt::Runtime::multi_thread(2);
  auto echoed = runtime.block_on([&]() -> rt::Task<std::string> {
    auto child = Child::spawn(c);
    // cat stops reading once its output pipe is full, so writing all of the payload before reading
    // any of it would never finish.
    auto writer = rt::spawn([&, in = Pipe(child->take_stdin())]() mutable -> rt::Task<bool> {
      auto ok = co_await in.write_all(payload);
      // cat ends at the end of its input, and read_all returns once cat has closed its output;
      // this close starts that chain.
      in.close();
      co_return ok.has_value();
    });
    auto out = co_await read_all(child->take_stdout());
    EXPECT_TRUE(*co_await writer.join());
    co_return out;
  });
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->size(), payload.size());
  EXPECT_EQ(*echoed, payload);
}

TEST(Process, WritingToAChildThatStoppedReadingFailsWithBrokenPipe) {
  auto runtime = rt::Runtime::current_thread();
  auto r = runtime.block_on([&]() -> rt::Task<std::expected<void, std::error_code>> {
    auto child = Child::spawn(shell("exec 0<&-; exit 0"));
    Pipe in(child->take_stdin());
    (void)co_await child->wait();
    // The child has already ended, so no reader is left and the write cannot succeed into the
    // pipe's buffer. The temporary string lives until the co_await completes, which keeps the span
    // valid.
    co_return co_await in.write_all(std::string(100000, 'y'));
  });
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), std::errc::broken_pipe);
}

TEST(Process, AbandonedWaitLeavesTheChildRunning) {
  auto runtime = rt::Runtime::current_thread();
  auto r = runtime.block_on([&]() -> rt::Task<void> {
    // exec replaces the shell with sleep under the same pid. kill reaches the child alone, so a
    // sleep started beside the shell would survive it.
    auto child = Child::spawn(shell("exec sleep 1000"));
    auto first = co_await rt::race(child->wait(), rt::sleep(50ms));
    // Index 1 is the sleep, the second argument of race: the wait lost and was abandoned.
    EXPECT_EQ(first.index(), 1u);
    EXPECT_FALSE(child->try_wait());
    child->kill();
    auto status = co_await child->wait();
    EXPECT_EQ(status->signal, SIGKILL);
  });
  EXPECT_TRUE(r.has_value());
}

// The pid that the child's first line of output names.
rt::Task<pid_t> first_line_pid(Child& child) {
  Pipe out(child.take_stdout());
  std::string line;
  char buf[64];
  // One read may bring part of a line: "12" and then "34\n" are joined before stol, which stops at
  // the newline and gives 1234.
  while (line.find('\n') == std::string::npos) {
    auto n = co_await out.read_some(buf);
    if (!n || *n == 0) break;
    line.append(buf, *n);
  }
  // 0 stands for a child that wrote nothing.
  co_return line.empty() ? 0 : static_cast<pid_t>(std::stol(line));
}

TEST(Process, DroppingTheChildKillsItsWholeGroup) {
  auto runtime = rt::Runtime::current_thread();
  auto grandchild = runtime.block_on([&]() -> rt::Task<pid_t> {
    // A shell without job control leaves background jobs in its own process group, so the kill on
    // drop reaches this sleep. $! is its pid, and wait keeps the shell running.
    auto child = Child::spawn(shell("sleep 1000 & echo $!; wait"));
    co_return co_await first_line_pid(*child);
  });
  ASSERT_TRUE(grandchild.has_value());
  EXPECT_TRUE(ends_within(*grandchild, 5000ms));
}

TEST(Process, AContainedChildTakesEveryDescendantWithIt) {
  // The grandchild names its own pid; each one leaves the child's process group on its own way.
  struct Case {
    const char* name;
    const char* start;
  };
  // In the second case the subshell ends at once and orphans the grandchild. exec keeps the pid
  // that echo printed, and each string ends so that the next command can follow directly.
  const Case starts[] = {
      {"new session", "setsid sh -c 'echo $$; exec sleep 1000' &"},
      {"new session, its parent gone", "(setsid sh -c 'echo $$; exec sleep 1000' &); "},
  };
  struct End {
    const char* name;
    const char* then;  // what the child does after starting the grandchild
  };
  const End ends[] = {{"child still running when dropped", "exec sleep 1000"}, {"child ended first", "exit 0"}};
  for (const auto& s : starts) {
    for (const auto& e : ends) {
      Command command = shell(std::string(s.start) + e.then);
      command.contain_descendants = true;
      auto runtime = rt::Runtime::current_thread();
      auto grandchild = runtime.block_on([&]() -> rt::Task<pid_t> {
        auto child = Child::spawn(command);
        if (!child) co_return 0;
        const pid_t pid = co_await first_line_pid(*child);
        // Waiting first makes the drop meet a child that has already ended, while its descendant
        // must still be running.
        if (std::string_view(e.then) == "exit 0") {
          auto status = co_await child->wait();
          EXPECT_TRUE(status && status->success());
        }
        // Still there until the child is dropped.
        EXPECT_FALSE(ends_within(pid, 0ms));
        co_return pid;
      });
      ASSERT_TRUE(grandchild && *grandchild > 0) << s.name;
      EXPECT_TRUE(ends_within(*grandchild, 2000ms)) << s.name << ", " << e.name;
      // After a failed expectation the sleep would linger for up to 1000 seconds, so it is ended
      // here.
      if (!ends_within(*grandchild, 0ms)) ::kill(*grandchild, SIGKILL);
    }
  }
}

TEST(Process, TheChildDiesWithTheThreadThatStartedIt) {
  // The runtime outlives the child: a child that was waited on watches its process through the runtime.
  auto runtime = rt::Runtime::current_thread();
  std::optional<Child> child;
  // The thread ends right after spawn, and its end triggers the parent-death signal. That setting
  // survives the shell's exec, so sleep is what gets killed.
  std::thread([&] { child.emplace(*Child::spawn(shell("exec sleep 1000"))); }).join();
  auto status = runtime.block_on([&]() -> rt::Task<std::expected<ExitStatus, std::error_code>> {
    co_return co_await child->wait();
  });
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
}

}  // namespace
}  // namespace platform::process
