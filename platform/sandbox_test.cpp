/*
 * Starts real system programs (printf, dash, python3) through sandbox::run and judges each run
 * from outside, by its Outcome or exact error text and by whether the run root is empty
 * afterwards. request_for builds a request with the program's digest pinned, run_now drives it to
 * its end on a runtime made for that one call, and a test changes single fields between the two.
 * Tests that must alter their own process for good, by a seccomp filter or a change of user, do so
 * in a death test's child, which reports its verdict as an exit status.
 */
#include "platform/sandbox.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include "base/crypto/digest.hpp"
#include "base/fs/files.hpp"
#include "base/rt/runtime.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform::sandbox {
namespace {

namespace fs = std::filesystem;
namespace rt = base::rt;
using test_support::TempDir;

// An unreadable file gives an empty string and no error here, so the trouble shows only once the
// request is run.
std::string digest_of(const fs::path& program) {
  auto bytes = base::fs::read_file(program);
  return bytes ? base::crypto::sha256_hex(*bytes) : std::string();
}

// Takes the digest at the moment of the call, so a program file replaced later no longer matches
// its pin. program_file stays unset, which makes the run open the program by its path.
Request request_for(const fs::path& program, std::vector<std::string> arguments, const fs::path& run_root) {
  Request r;
  r.program = program;
  r.pinned_sha256 = digest_of(program);
  r.arguments = std::move(arguments);
  // The confinement test compares the program's whole environment with these two entries, so
  // change both together. Without a UTF-8 LANG, python3 would switch from the C locale and add an
  // LC_CTYPE variable of its own, which would break that comparison.
  r.environment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  r.run_root = run_root;
  r.max_runtime_secs = 20;
  // The confinement test allocates 400 MiB and expects a MemoryError, so this limit has to stay
  // below that.
  r.memory_limit_mb = 256;
  return r;
}

// Flattens two layers of failure. The outer one is the runtime's and gets the prefix "runtime: ",
// so it cannot pass for one of the sandbox texts that tests compare exactly; the inner one is the
// run's own result, handed on as it is.
std::expected<Outcome, std::string> run_now(Request request) {
  auto runtime = rt::Runtime::current_thread();
  auto result = runtime.block_on(run(std::move(request)));
  if (!result) return std::unexpected("runtime: " + result.error().message());
  return std::move(*result);
}

bool is_empty_folder(const fs::path& dir) { return fs::is_empty(dir); }

TEST(Sandbox, RunsTheProgramAndRemovesItsFolder) {
  TempDir root;
  // The bar in the format marks where the first argument ends, so an argument split at its space
  // or stripped of its quotes would change the output.
  auto outcome = run_now(request_for("/usr/bin/printf", {"%s|%s", "two words", "\"quoted\" \\"}, root.path()));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 0u);
  EXPECT_FALSE(outcome->timed_out);
  // The argument vector arrives as is: no shell, no quoting.
  EXPECT_EQ(outcome->stdout_output.bytes, "two words|\"quoted\" \\");
  EXPECT_FALSE(outcome->stdout_output.truncated);
  EXPECT_EQ(outcome->stderr_output.bytes, "");
  EXPECT_TRUE(is_empty_folder(root.path()));
}

// The scripts use just the shell's built-in commands, because the sandbox refuses the fork that an
// external command would need. With kill on $$ the shell ends itself, so signals 9 and 15 give 128
// + 9 = 137 and 128 + 15 = 143.
TEST(Sandbox, ExitStatuses) {
  TempDir root;
  const struct {
    std::vector<std::string> args;
    std::uint32_t code;
    std::string_view err;
  } cases[] = {
      {{"-c", "exit 3"}, 3, ""},
      {{"-c", "echo oops >&2; exit 255"}, 255, "oops\n"},
      // A death by signal N is 128 + N.
      {{"-c", "kill -9 $$"}, 137, ""},
      {{"-c", "kill -15 $$"}, 143, ""},
  };
  for (const auto& c : cases) {
    auto outcome = run_now(request_for("/bin/dash", c.args, root.path()));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->exit_code, c.code) << c.args[1];
    EXPECT_EQ(outcome->stderr_output.bytes, c.err) << c.args[1];
  }
  EXPECT_TRUE(is_empty_folder(root.path()));
}

TEST(Sandbox, ARunPastItsLimitIsKilled) {
  TempDir root;
  // The shell closes its standard output before it loops, so end of file on that stream must not
  // be taken for the end of the program. The loop runs built-ins and would go on for good without
  // the limit.
  auto request = request_for("/bin/dash", {"-c", "echo started; exec 1>&-; while :; do :; done"}, root.path());
  request.max_runtime_secs = 1;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run_now(std::move(request));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, kTimedOutExitCode);
  // Pins the number itself, 0xD04B0001 in decimal, so that a change to the constant is noticed. It
  // lies far above the exit statuses 0 to 255.
  EXPECT_EQ(outcome->exit_code, 3494576129u);
  // What it wrote before the limit is kept.
  EXPECT_EQ(outcome->stdout_output.bytes, "started\n");
  // The lower bound leaves 50 ms of slack under the one-second limit. The upper one is generous
  // for a slow machine, yet below the 20 seconds that request_for sets by default.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(is_empty_folder(root.path()));
}

TEST(Sandbox, OutputIsCappedPerStream) {
  TempDir root;
  // Sizes on both sides of the edge: 1048576 bytes are kept whole and not marked, 1048577 lose one
  // byte and are marked truncated, and 1118576 go well past the cap.
  for (std::size_t size : {kOutputCap, kOutputCap + 1, kOutputCap + 70000}) {
    const std::string code =
        "import sys; sys.stdout.buffer.write(b'x' * " + std::to_string(size) + "); sys.stderr.write('e' * 10)";
    auto outcome = run_now(request_for("/usr/bin/python3", {"-c", code}, root.path()));
    ASSERT_TRUE(outcome) << outcome.error();
    // Status 0 also for the larger sizes shows that writing past the cap neither fails nor ends
    // the program; the surplus is just not kept.
    EXPECT_EQ(outcome->exit_code, 0u) << outcome->stderr_output.bytes;
    EXPECT_EQ(outcome->stdout_output.bytes, std::string(std::min(size, kOutputCap), 'x')) << size;
    EXPECT_EQ(outcome->stdout_output.truncated, size > kOutputCap) << size;
    EXPECT_EQ(outcome->stderr_output.bytes, std::string(10, 'e'));
    EXPECT_FALSE(outcome->stderr_output.truncated);
  }
}

// A listener on 127.0.0.1; its port.
int tcp_listener(process::Fd& fd) {
  fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at zero, so bind picks a free one and getsockname reads it back into addr. A
  // failed socket call needs no check of its own, since bind then fails on the bad descriptor.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  return ntohs(addr.sin_port);
}

// With the mode the umask gives, so that only the sandbox keeps the program out.
bool unix_listener(process::Fd& fd, const fs::path& path) {
  auto address = sockets::address_of(path.native());
  fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The address is tested first because the bind call dereferences it.
  return address && ::bind(fd.get(), address->get(), address->length) == 0 && ::listen(fd.get(), 4) == 0;
}

TEST(Sandbox, TheProgramIsConfined) {
  TempDir root;
  TempDir node;  // stands for the node's folder and the user's home
  // These files, and the two listeners below, must really exist: Python reports a missing file or
  // a refused connection as an OSError too, so a check without a real target would pass with no
  // sandbox at all.
  std::ofstream(node / "node.json") << "{\"node_key\":\"k\"}";
  std::ofstream(node / "secrets.json") << "{}";
  fs::create_directory(node / "home");
  std::ofstream(node / "home" / "notes.txt") << "private";
  process::Fd tcp;
  const int port = tcp_listener(tcp);
  ASSERT_GT(port, 0);
  process::Fd local;
  ASSERT_TRUE(unix_listener(local, node / "bus"));
  // Pasted into single-quoted Python strings below, so the path must hold no quote or backslash.
  const std::string n = (node.path()).string();

  // One program runs every check in turn and prints "<what>: ok" for each one where the sandbox held. A check
  // is a refusal (the statement must raise the exception) or a body that returns 'ok' when what must work works.
  const struct {
    std::string_view what;
    // Must stay on one line, with statements joined by semicolons, because the loop below indents
    // just its start. In the fork check, a child that did come into being would leave at once
    // through os._exit, so it could not print the remaining checks a second time.
    std::string body;
    std::string_view refusal;  // the exception that the body must raise; empty for a body that returns
  } cases[] = {
      {"no loopback", "socket.create_connection(('127.0.0.1', " + std::to_string(port) + "), timeout=2)", "OSError"},
      {"no local sockets", "socket.socket(socket.AF_UNIX).connect('" + n + "/bus')", "OSError"},
      {"no node.json", "open('" + n + "/node.json').read()", "OSError"},
      {"no secrets.json", "open('" + n + "/secrets.json').read()", "OSError"},
      {"no home", "open('" + n + "/home/notes.txt').read()", "OSError"},
      {"no listing outside", "os.listdir('" + n + "')", "OSError"},
      {"no writing outside", "open('" + n + "/dropped', 'w').write('x')", "OSError"},
      {"no writing to /tmp", "open('/tmp/velmor-sandbox-dropped', 'w').write('x')", "OSError"},
      {"no root-only files", "open('/etc/shadow').read()", "OSError"},
      {"no view of other processes", "os.listdir('/proc')", "OSError"},
      {"no fork", "os.fork() or os._exit(0)", "OSError"},
      {"no subprocess", "subprocess.run(['/bin/true'])", "OSError"},
      {"no exec of another program", "os.execv('/usr/bin/true', ['true'])", "OSError"},
      {"no capabilities", "socket.socket(socket.AF_INET, socket.SOCK_RAW, 1)", "OSError"},
      {"no memory past the limit", "bytearray(400 * 1024 * 1024)", "MemoryError"},
      {"threads work", "r = []; t = threading.Thread(target=lambda: r.append(1)); t.start(); t.join(); return 'ok' if r else r", ""},
      {"system folders are readable", "return 'ok' if 'root' in open('/etc/passwd').read() else 'no'", ""},
      {"its own folder is writable",
       "open('scratch', 'w').write('x'); os.mkdir('d'); return 'ok' if open('scratch').read() == 'x' else 'no'", ""},
      {"standard input is empty", "return 'ok' if sys.stdin.read() == '' else 'no'", ""},
      {"only the given environment",
       "return 'ok' if dict(os.environ) == {'PATH': '/usr/bin:/bin', 'LANG': 'C.UTF-8'} else dict(os.environ)", ""},
  };
  std::string script = "import os, socket, subprocess, sys, threading\n";
  std::string expected;
  for (const auto& c : cases) {
    script += "def check():\n";
    if (c.refusal.empty()) {
      script += " " + c.body + "\n";
    } else {
      // Just the named exception counts as a refusal. A body that gets through returns 'not
      // refused', and an exception of another type leaves check() for the handler below.
      script += " try:\n  " + c.body + "\n  return 'not refused'\n except " + std::string(c.refusal) + ":\n  return 'ok'\n";
    }
    // Turns a stray exception into printed text, so one failing check does not stop those after it
    // and the comparison shows what was raised.
    script += "try:\n r = check()\nexcept Exception as e:\n r = repr(e)\n";
    // Flushed line by line, so that if the exec check did replace the interpreter, the results
    // before it would still be in the output.
    script += "print('" + std::string(c.what) + ": ' + str(r), flush=True)\n";
    expected += std::string(c.what) + ": ok\n";
  }
  auto outcome = run_now(request_for("/usr/bin/python3", {"-c", script}, root.path()));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->stdout_output.bytes, expected) << outcome->stderr_output.bytes;
  EXPECT_EQ(outcome->exit_code, 0u);
  // Looks from outside as well, without relying on what the program says of itself. The name in
  // /tmp is fixed, so a leftover file there would also fail the test.
  EXPECT_FALSE(fs::exists(node / "dropped"));
  EXPECT_FALSE(fs::exists("/tmp/velmor-sandbox-dropped"));
  EXPECT_TRUE(is_empty_folder(root.path()));
}

TEST(Sandbox, RefusesAStagedCopyThatDiffersFromThePinnedDigest) {
  TempDir root;
  TempDir programs;
  const auto program = programs / "tool";
  fs::copy_file("/usr/bin/true", program);
  auto request = request_for(program, {}, root.path());
  // Replaced after its digest was taken: the run must not start the new bytes.
  fs::remove(program);
  fs::copy_file("/usr/bin/false", program);
  // Passed as a copy, since the request is used again below with another program path.
  auto outcome = run_now(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kStagedCopyChanged);
  EXPECT_TRUE(is_empty_folder(root.path()));

  // The old digest is still pinned, but the error is that of opening the file: a missing program
  // is reported before any digest is compared.
  request.program = programs / "missing";
  outcome = run_now(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "stage sandbox executable failed: No such file or directory (os error 2)");

  // The run does not create a missing run root; the last check of this test confirms that it
  // leaves nothing behind there either.
  request = request_for("/usr/bin/true", {}, root / "no-such-folder");
  outcome = run_now(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "create sandbox folder failed: No such file or directory (os error 2)");
  EXPECT_TRUE(is_empty_folder(root.path()));
}

TEST(Sandbox, AScriptCannotRunItsInterpreter) {
  // Only the staged copy and its ELF interpreter may be executed, so a "#!" script fails at exec.
  TempDir root;
  TempDir programs;
  const auto script = programs / "script";
  std::ofstream(script) << "#!/bin/sh\necho ran\n";
  // Sets the execute bit, so that its absence is not a second reason for the expected error 13.
  fs::permissions(script, fs::perms::owner_all);
  auto outcome = run_now(request_for(script, {}, root.path()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "exec sandboxed program failed: Permission denied (os error 13)");
  EXPECT_TRUE(is_empty_folder(root.path()));
}

// Runs one sandboxed program in a process where a seccomp filter makes one kernel facility look absent, and
// exits 0 when the run failed with `expected` and nothing ran.
[[noreturn]] void run_without(int syscall_nr, scmp_datum_t flag, int error, std::string_view expected) {
  // Everything is allowed by default, so the one rule added below takes away a single facility. A
  // loaded filter cannot be removed and passes on to child processes, so this must not run in the
  // main test process.
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  // With a flag, the rule matches when the first argument has that bit set, whatever else is set.
  // For CLONE_NEWUSER, unshare(CLONE_NEWUSER | CLONE_NEWNS) is refused while unshare(CLONE_NEWNS)
  // passes.
  if (flag == 0) {
    ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(error), syscall_nr, 0);
  } else {
    ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(error), syscall_nr, 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
  }
  // Status 2 tells a failed set-up from a wrong result, which is 1; the test accepts neither.
  if (::seccomp_load(ctx) != 0) ::_exit(2);
  ::seccomp_release(ctx);
  TempDir root;
  const auto marker = root / "ran";
  auto outcome = run_now(request_for("/bin/dash", {"-c", "echo ran"}, root.path()));
  // An Outcome of any kind means that the program was started, which is already a failure here.
  if (outcome) {
    std::cerr << "ran: " << outcome->stdout_output.bytes;
    ::_exit(1);
  }
  std::cerr << outcome.error() << "\n";
  ::_exit(outcome.error() == expected && is_empty_folder(root.path()) ? 0 : 1);
}

TEST(SandboxDeathTest, FailsClosedWhenAFacilityIsMissing) {
  // In this style the child is a fresh start of the test binary, not a bare fork, so it does not
  // inherit the state of threads in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    int syscall_nr;
    scmp_datum_t flag;  // refused only with this flag; 0 for every call
    int error;
    std::string_view text;
  } cases[] = {
      {SCMP_SYS(landlock_create_ruleset), 0, ENOSYS, "Landlock failed: Function not implemented (os error 38)"},
      {SCMP_SYS(landlock_restrict_self), 0, EOPNOTSUPP, "Landlock restrict failed: Operation not supported (os error 95)"},
      {SCMP_SYS(unshare), CLONE_NEWUSER, EPERM, "user namespace failed: Operation not permitted (os error 1)"},
      {SCMP_SYS(unshare), CLONE_NEWNET, EPERM, "network namespace failed: Operation not permitted (os error 1)"},
      {SCMP_SYS(seccomp), 0, EINVAL, "seccomp filter failed: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    // The empty pattern matches any error output, so the exit status alone decides; the text the
    // child prints is there for diagnosis.
    EXPECT_EXIT(run_without(c.syscall_nr, c.flag, c.error, c.text), testing::ExitedWithCode(0), "") << c.text;
  }
}

// As an ordinary user: the program keeps that user, and only Landlock stands between it and the user's files.
[[noreturn]] void run_as_unprivileged_user() {
  TempDir root;
  TempDir node;
  std::ofstream(node / "node.json") << "{}";
  // Done before the switch of user, which gives up the right to change owners. The new user needs
  // the root folder to make its run folder in, and must own node.json so that ordinary permissions
  // would let it read.
  for (const auto& p : {root.path(), node.path(), node / "node.json"}) {
    if (::chown(p.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) ::_exit(2);
  }
  // Groups go first, because after the user is switched the process may no longer change them.
  // Setting the real, effective and saved ids leaves no way back.
  if (::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
      ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
    ::_exit(2);
  }
  // The file's mode lets its owner read it; the sandbox does not.
  const std::string file = (node / "node.json").string();
  // os.access judges by user and mode, which Landlock leaves alone, so it prints True; the open
  // that follows is what Landlock refuses. The two lines together show that the file's mode was
  // not the obstacle.
  const std::string script = "import os\nprint(os.getuid(), os.access('" + file + "', os.R_OK))\n"
                             "try:\n open('" + file + "').read(); print('read')\nexcept OSError: print('refused')";
  auto outcome = run_now(request_for("/usr/bin/python3", {"-c", script}, root.path()));
  if (!outcome) {
    std::cerr << outcome.error() << "\n";
    ::_exit(1);
  }
  std::cerr << outcome->stdout_output.bytes << outcome->stderr_output.bytes;
  ::_exit(outcome->stdout_output.bytes == "65534 True\nrefused\n" && is_empty_folder(root.path()) ? 0 : 1);
}

TEST(SandboxDeathTest, AnOrdinaryUserIsConfinedToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_as_unprivileged_user(), testing::ExitedWithCode(0), "");
}

TEST(Sandbox, ReportsTheKernelsLandlockAbi) {
  // Every run needs it; a kernel without it fails closed (above).
  auto abi = landlock_abi();
  ASSERT_TRUE(abi) << "Landlock is missing on this machine: errno " << abi.error();
  // Landlock versions start at 1, so a zero or negative value passed on as a success would fail
  // here.
  EXPECT_GE(*abi, 1);
}

}  // namespace
}  // namespace platform::sandbox
