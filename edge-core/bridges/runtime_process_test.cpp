/*
 * Runs real shell scripts as children and checks what reaches their holder: output lines, the tail
 * of error lines, failure codes and texts, and which processes are dead after a stop. The tests
 * call spawn_runtime from inside block_on or a spawned task, since it starts two reader tasks, and
 * then drain, write to, stop or drop the child. Pids are noted while the child is still held, so
 * that its death can be checked from outside. Two tests use a manual clock, which lets the 5 s
 * stop limit pass without waiting for it.
 */
#include "edge-core/bridges/runtime_process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/files.hpp"
#include "base/log/log.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/task.hpp"
#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::bridges {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;

// With an empty fallback, a write that succeeds against expectation compares unequal to the
// expected message and fails the test.
std::string error_text(const std::expected<void, std::string>& e, const char* otherwise) {
  return e ? std::string(otherwise) : e.error();
}

// The shell is named by its full path, so PATH serves only the script: the child gets exactly this
// environment and looks up sleep, cat or setsid in it.
RuntimeCommand shell(std::string script) {
  RuntimeCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.working_dir = "/";
  c.env.insert("PATH", "/usr/bin:/bin");
  return c;
}

rt::Task<std::vector<std::string>> all_lines(RuntimeChild& child) {
  std::vector<std::string> lines;
  while (auto line = co_await child.next_line()) lines.push_back(std::move(*line));
  co_return lines;
}

// A pidfd becomes readable when its process terminates, so poll returns 1 on death and 0 when the
// limit runs out; a limit of 0 ms only looks at the present state. Unlike waitpid, this also works
// for processes that are not children of the test.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  platform::process::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // ESRCH means the pid is already gone and reaped, which counts as ended; another error does not.
  if (!fd) return errno == ESRCH;
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

TEST(RuntimeProcess, StandardOutputBecomesLines) {
  struct Case {
    const char* script;
    std::vector<std::string> lines;
  };
  // In the first script the lone \r\n gives an empty line rather than none, and three, which has
  // no terminator, comes from finish() at the end of the stream. In the second, \r stays because
  // only one directly before \n is dropped.
  const Case cases[] = {
      {R"(printf 'one\r\ntwo\n\r\nthree')", {"one", "two", "", "three"}},
      {R"(printf 'a\rb\n')", {"a\rb"}},
      // A stray byte does not end the output: it becomes U+FFFD and the lines after it still arrive.
      {R"(printf 'bad \377 byte\n{"id":1}\n')", {"bad \xEF\xBF\xBD byte", R"({"id":1})"}},
      {"true", {}},
  };
  auto runtime = rt::Runtime::current_thread();
  for (const auto& c : cases) {
    auto lines = runtime.block_on([&]() -> rt::Task<std::vector<std::string>> {
      auto child = process::spawn_runtime(shell(c.script));
      if (!child) co_return std::vector<std::string>{"spawn failed"};
      co_return co_await all_lines(*child);
    });
    EXPECT_EQ(*lines, c.lines) << c.script;
  }
}

TEST(RuntimeProcess, LinesWaitInTheQueueUntilTaken) {
  auto runtime = rt::Runtime::current_thread();
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    // The 300 lines come to 2292 bytes (9 of 6, 90 of 7 and 201 of 8), far below a pipe's usual 64
    // KiB, so the shell can write them all and exit before anyone takes a line.
    auto child = process::spawn_runtime(shell("i=1; while [ $i -le 300 ]; do echo line$i; i=$((i+1)); done"));
    CO_ASSERT_TRUE(child.has_value());
    // The queue holds 256 lines; the rest wait in the pipe until the holder takes some, and the child exits.
    auto exited = co_await child->child().wait();
    CO_ASSERT_TRUE(exited.has_value());
    EXPECT_TRUE(exited->success());
    auto lines = co_await all_lines(*child);
    CO_ASSERT_TRUE(lines.size() == 300u);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "line" + std::to_string(i + 1));
    EXPECT_FALSE(co_await child->next_line());
  }));
}

TEST(RuntimeProcess, StandardErrorKeepsTheLastLinesRedacted) {
  test_support::TempDir dir;
  base::log::Options options;
  options.filter = *base::log::Filter::parse("velmor_edge_core::personal_runtimes::process=debug");
  options.output = base::log::Output::file;
  options.file = dir / "log";
  ASSERT_TRUE(base::log::init(options));

  auto runtime = rt::Runtime::current_thread();
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto child = process::spawn_runtime(
        shell("i=1; while [ $i -le 70 ]; do echo err$i >&2; i=$((i+1)); done; "
              "echo 'key sk-live1234567890abcdef' >&2; printf 'last' >&2"));
    CO_ASSERT_TRUE(child.has_value());
    // A copy of the shared handle: shutdown_child below destroys the child's state, and the tail
    // has to outlive it.
    auto tail = child->stderr_tail();
    co_await all_lines(*child);
    (void)co_await child->child().wait();
    // The reader may still be taking the last bytes after the process ended; dropping the child ends it.
    co_await process::shutdown_child(std::move(*child));
    for (int i = 0; i < 200 && process::last_stderr_line(tail) != "last"; ++i) co_await rt::sleep(5ms);
    auto lines = process::stderr_lines(tail);
    CO_ASSERT_TRUE(lines.size() == 64u);
    // 72 lines were written (70 numbered ones, the key and last) and 64 are kept, so the first 8
    // are gone: index 0 is err9, index 61 is err70 and index 63 is last.
    EXPECT_EQ(lines.front(), "err9");
    EXPECT_EQ(lines[61], "err70");
    EXPECT_EQ(lines[62], "key [redacted]");
    EXPECT_EQ(process::last_stderr_line(tail), "last");
    EXPECT_EQ(process::take_stderr_lines(tail).size(), 64u);
    EXPECT_EQ(process::last_stderr_line(tail), std::nullopt);
  }));
  base::log::flush();
  auto log = base::fs::read_file(dir / "log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("key [redacted] runtime=/bin/sh"), std::string::npos) << *log;
  EXPECT_EQ(log->find("sk-live"), std::string::npos);
  base::log::init(base::log::Options{.output = base::log::Output::standard_error});
}

TEST(RuntimeProcess, StartFailures) {
  test_support::TempDir dir;
  struct Case {
    RuntimeCommand command;
    personal_runtimes::ProviderErrorCode code;
    std::string message;
  };
  // This lookup has only the temporary folder to search and finds nothing. The second case has a
  // real program but no working folder: the system text is the same, and only the error code tells
  // the two apart.
  RuntimeCommand missing;
  missing.program = "velmor-no-such-runtime";
  missing.working_dir = "/";
  missing.env.insert("PATH", dir.path().string());
  RuntimeCommand no_folder = shell("true");
  no_folder.working_dir = dir / "gone";
  std::vector<Case> cases;
  cases.push_back({std::move(missing), personal_runtimes::ProviderErrorCode::runtime_not_installed,
                   "velmor-no-such-runtime: No such file or directory"});
  cases.push_back({std::move(no_folder), personal_runtimes::ProviderErrorCode::runtime_start_failed,
                   "/bin/sh: No such file or directory"});
  auto runtime = rt::Runtime::current_thread();
  for (auto& c : cases) {
    auto failure = runtime.block_on([&]() -> rt::Task<std::optional<personal_runtimes::ProviderFailure>> {
      auto child = process::spawn_runtime(std::move(c.command));
      if (child) co_return std::nullopt;
      co_return child.error();
    });
    ASSERT_TRUE(failure && *failure) << c.message;
    EXPECT_EQ((*failure)->code, c.code);
    EXPECT_EQ((*failure)->message, c.message);
  }
}

TEST(RuntimeProcess, WritingLines) {
  auto runtime = rt::Runtime::current_thread();
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    // After answering, the shell becomes cat and keeps reading, so the second write is refused
    // because of close_stdin() and not because the child has gone.
    auto child = process::spawn_runtime(shell("read a; echo got:$a; exec cat >/dev/null"));
    CO_ASSERT_TRUE(child.has_value());
    EXPECT_TRUE(co_await child->write_line("hello"));
    EXPECT_EQ(co_await child->next_line(), "got:hello");
    child->close_stdin();
    auto closed = co_await child->write_line("again");
    EXPECT_EQ(error_text(closed, ""), "runtime stdin is closed");

    // This child closes its own input and exits while the holder's end stays open. The write
    // therefore gets past the check for a closed input and fails in the pipe itself.
    auto gone = process::spawn_runtime(shell("exec 0<&-; exit 0"));
    CO_ASSERT_TRUE(gone.has_value());
    (void)co_await gone->child().wait();
    auto broken = co_await gone->write_line("x");
    EXPECT_EQ(error_text(broken, ""), "write to runtime failed: Broken pipe");
  }));
}

TEST(RuntimeProcess, ShutdownOfACooperativeChildIsImmediate) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto runtime = rt::Runtime::current_thread(clock);
  pid_t pid = 0;
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto child = process::spawn_runtime(shell("exec cat"));
    CO_ASSERT_TRUE(child.has_value());
    pid = child->child().pid();
    co_await process::shutdown_child(std::move(*child));
  }));
  // cat exits at the end of its input, so the 5 s limit never comes due and the clock has not
  // moved. shutdown_child has already waited for the exit, so 0 ms is enough below.
  EXPECT_EQ(clock->elapsed(), 0s);
  EXPECT_TRUE(ends_within(pid, 0ms));
}

TEST(RuntimeProcess, ShutdownKillsAChildThatIgnoresItsInputAfterFiveSeconds) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto runtime = rt::Runtime::multi_thread(2, clock);
  pid_t pid = 0;
  auto done = runtime.spawn([&]() -> rt::Task<bool> {
    auto child = process::spawn_runtime(shell("exec sleep 1000"));
    if (!child) co_return false;
    pid = child->child().pid();
    co_await process::shutdown_child(std::move(*child));
    co_return true;
  });
  // The pool never moves the clock by itself: step it once the 5 s wait has started.
  for (int i = 0; i < 2000 && clock->pending_timers() == 0; ++i) std::this_thread::sleep_for(1ms);
  // The timer must exist before the clock moves: started later, its 5 s would count from the
  // advanced time and the steps below would fall short.
  ASSERT_EQ(clock->pending_timers(), 1u);
  clock->advance(4900ms);
  // Real time in which the pool could finish the stop too early. At 4.9 s it must still be
  // waiting; the next 100 ms reach exactly 5 s.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.is_finished());
  clock->advance(100ms);
  auto result = runtime.block_on(done.join());
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(**result);
  EXPECT_EQ(clock->elapsed(), 5s);
  EXPECT_TRUE(ends_within(pid, 1000ms));
}

TEST(RuntimeProcess, DroppingTheChildKillsWhatItStarted) {
  auto runtime = rt::Runtime::current_thread();
  auto grandchild = runtime.block_on([&]() -> rt::Task<pid_t> {
    // The shell prints the pid of its background sleep and waits, so both are alive when the child
    // leaves scope. No stop is asked for: the destructor alone has to end them.
    auto child = process::spawn_runtime(shell("sleep 1000 & echo $!; wait"));
    if (!child) co_return 0;
    auto line = co_await child->next_line();
    co_return line ? static_cast<pid_t>(std::stoi(*line)) : 0;
  });
  ASSERT_TRUE(grandchild && *grandchild > 0);
  EXPECT_TRUE(ends_within(*grandchild, 5000ms));
}

TEST(RuntimeProcess, AGrandchildInASessionOfItsOwnEndsWithTheStop) {
  auto runtime = rt::Runtime::current_thread();
  auto grandchild = runtime.block_on([&]() -> rt::Task<pid_t> {
    // setsid takes the grandchild out of the shell's session and process group, so killing that
    // group would miss it. exec keeps the pid, so the number printed is that of the sleep, while
    // cat exits as soon as its input closes.
    auto child = process::spawn_runtime(shell("setsid sh -c 'echo $$; exec sleep 1000' & exec cat"));
    if (!child) co_return 0;
    auto line = co_await child->next_line();
    co_await process::shutdown_child(std::move(*child));
    co_return line ? static_cast<pid_t>(std::stoi(*line)) : 0;
  });
  ASSERT_TRUE(grandchild && *grandchild > 0);
  EXPECT_TRUE(ends_within(*grandchild, 2000ms));
}

TEST(RuntimeProcess, LinesAreBoundedOnBothStreams) {
  auto runtime = rt::Runtime::current_thread();
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    // An output line that never ends: the output ends with the reason in the tail, and the child, whose output
    // is gone, stops.
    auto endless = process::spawn_runtime(shell("echo before; exec tr -d '\\n' < /dev/zero"));
    CO_ASSERT_TRUE(endless.has_value());
    const auto lines = co_await all_lines(*endless);
    EXPECT_EQ(process::joined_lines(lines), "before");
    // No waiting is needed: the reader stores the reason before it lets go of the queue, so the
    // tail has it by the time all_lines returns.
    EXPECT_EQ(process::last_stderr_line(endless->stderr_tail()), std::string(process::kOutputLineTooLong));
    const pid_t pid = endless->child().pid();
    co_await process::shutdown_child(std::move(*endless));
    EXPECT_TRUE(ends_within(pid, 0ms));

    // An overlong error line is kept cut (and redacted to its limit); what follows it is read as before.
    auto loud = process::spawn_runtime(shell("head -c 70000000 /dev/zero | tr '\\0' a >&2; echo >&2; echo after >&2; echo out"));
    CO_ASSERT_TRUE(loud.has_value());
    const auto out = co_await all_lines(*loud);
    EXPECT_EQ(process::joined_lines(out), "out");
    // Redacting 64 MiB takes a while in a sanitizer build.
    for (int i = 0; i < 3000 && !loud->stderr_tail()->ended(); ++i) co_await rt::sleep(10ms);
    const auto tail = process::stderr_lines(loud->stderr_tail());
    // The limit is 67108864 bytes, so the last 2891136 of the 70000000 are dropped, up to the
    // newline from echo; had they been kept, they would make a third line.
    CO_ASSERT_TRUE(tail.size() == 2u);
    EXPECT_TRUE(tail[0].starts_with("aaaa") && tail[0].ends_with("[truncated]")) << tail[0].substr(0, 40);
    EXPECT_EQ(tail[1], "after");
  }));
}

TEST(RuntimeProcess, TheChildSeesExactlyItsEnvironment) {
  const char* desktop[] = {
      "PATH=/usr/bin:/bin", "HOME=/home/u", "LANG=C.UTF-8", "LC_ALL=C", "lc_all=lower", "ComSpec=cmd.exe",
      "Path=/opt/bin", "http_proxy=http://proxy:3128", "HTTPS_PROXY=http://proxy:3128",
      "GITHUB_TOKEN=ghp_abcdefghijklmnop", "OPENAI_API_KEY=sk-abcdefghijklmnop", "XDG_RUNTIME_DIR=/run/user/1",
      "DISPLAY=:0", nullptr,
  };
  RuntimeCommand c;
  c.program = "/usr/bin/env";
  c.working_dir = "/";
  c.env = platform::child_environment::allowed_environment_of(desktop);
  c.env.insert("GROK_HOME", "/data/grok/home");
  c.env.insert_secret("MODEL_API_KEY", "secret-value");
  auto runtime = rt::Runtime::current_thread();
  auto lines = runtime.block_on([&]() -> rt::Task<std::vector<std::string>> {
    auto child = process::spawn_runtime(std::move(c));
    if (!child) co_return std::vector<std::string>{};
    co_return co_await all_lines(*child);
  });
  ASSERT_TRUE(lines);
  const std::set<std::string> seen(lines->begin(), lines->end());
  const std::set<std::string> expected = {
      "ComSpec=cmd.exe", "GROK_HOME=/data/grok/home", "HOME=/home/u",  "LANG=C.UTF-8",
      "LC_ALL=C",        "MODEL_API_KEY=secret-value", "PATH=/usr/bin:/bin", "Path=/opt/bin",
      "XDG_RUNTIME_DIR=/run/user/1",
  };
  // Of the 13 entries 7 pass the filter, and the two inserted afterwards make 9. Case matters:
  // lc_all is dropped beside LC_ALL, and PATH and Path stay two variables. Comparing sets leaves
  // the order of the output unchecked.
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace edge::bridges
