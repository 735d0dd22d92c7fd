/*
 * Tests the installer from its text helpers up to the full sequence of probing, confirming,
 * running and probing again. The install commands are real shell lines, while the version probe is
 * a scripted coroutine and the time limit runs on a manual clock, so ten minutes pass in two
 * calls. Results come in layers: the outer ones belong to the runtime and are asserted first, the
 * innermost holds the installer's success or its error.
 */
#include "edge-core/personal_runtimes/runner.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/fs/files.hpp"
#include "base/json/writer.hpp"
#include "base/rt/runtime.hpp"
#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::personal_runtimes::runner {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;

// Gives a text for success too, because calling error() on an expected that holds a value is
// undefined behaviour.
std::string error_text(const std::expected<void, std::string>& e, const char* otherwise) {
  return e ? std::string(otherwise) : e.error();
}

TEST(Installer, ExitStatusTexts) {
  EXPECT_EQ(exit_code_text(0), "exit code: 0");
  EXPECT_EQ(exit_code_text(1), "exit code: 1");
  // The largest code written in decimal; from 0x80000000 on, where the top bit is set, codes are
  // written in hexadecimal.
  EXPECT_EQ(exit_code_text(0x7fffffffu), "exit code: 2147483647");
  EXPECT_EQ(exit_code_text(0x80000000u), "exit code: 0x80000000");
  EXPECT_EQ(exit_code_text(0xc0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(signal_text(9), "signal: 9");
  // Three lines at most are kept: "a" without its carriage return, the empty line, which counts,
  // and "c". The fourth, "d", is dropped.
  EXPECT_EQ(first_lines("a\r\n\nc\nd\n"), "a |  | c");
  EXPECT_EQ(first_lines("only\n"), "only");
  // The byte 0xff cannot occur in UTF-8 and becomes U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(first_lines("x\xff"), "x\xEF\xBF\xBD");
  EXPECT_EQ(first_lines(""), "");
}

TEST(Installer, CommandLineOutcomes) {
  struct Case {
    const char* line;
    std::optional<std::string> failure;  // none: success
  };
  // Output on standard error alone is no failure if the exit code is 0. A failure quotes standard
  // error only, so "out only" is missing from its message, and a token in it is redacted. In the
  // kill line, $$ is the shell's own process id, so the shell dies by signal 9.
  const Case cases[] = {
      {"echo done; printf 'warning\\n' >&2", std::nullopt},
      {"printf 'a\\nb\\nc\\nd\\ne\\n' >&2; exit 1", "installer failed (exit code: 1): a | b | c"},
      {"echo out only; exit 1", "installer failed (exit code: 1): "},
      {"echo 'npm ERR! token sk-abcdefghijklmnop1234' >&2; exit 2", "installer failed (exit code: 2): npm ERR! token [redacted]"},
      {"kill -9 $$", "installer failed (signal: 9): "},
      // Standard input is empty, so an installer that asks a question reads the end at once.
      {"read answer || exit 5", "installer failed (exit code: 5): "},
  };
  auto runtime = rt::Runtime::current_thread();
  for (const auto& c : cases) {
    auto r = runtime.block_on(run_install_command(c.line));
    ASSERT_TRUE(r) << c.line;
    if (c.failure) {
      EXPECT_EQ(error_text(*r, "succeeded"), *c.failure) << c.line;
    } else {
      EXPECT_TRUE(*r) << r->error();
    }
  }
}

TEST(Installer, TimeLimitKillsTheWholeGroup) {
  test_support::TempDir dir;
  const auto pid_file = dir / "pid";
  auto clock = std::make_shared<rt::ManualClock>();
  auto runtime = rt::Runtime::multi_thread(2, clock);
  // The shell puts sleep in the background, stores its process id and waits. Killing the shell
  // alone would leave that sleep running.
  auto done = runtime.spawn(run_install_command("sleep 1000 & echo $! > " + pid_file.string() + "; wait"));
  for (int i = 0; i < 5000; ++i) {
    std::error_code ec;
    // Both conditions matter: the limit's timer must be pending before the clock moves, and the
    // file exists, still empty, before echo writes to it. On an error file_size returns the
    // largest value, which is above 0, hence the check of ec.
    if (clock->pending_timers() > 0 && std::filesystem::file_size(pid_file, ec) > 0 && !ec) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(clock->pending_timers(), 1u);
  // 599 s is one second short of the limit of 600 s. The real pause that follows gives the worker
  // threads time to end the task too early, if they were going to.
  clock->advance(599s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.is_finished());
  clock->advance(1s);
  auto r = runtime.block_on(done.join());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(error_text(**r, ""), "the installer did not finish within 10 minutes");
  const pid_t grandchild = std::stoi(*base::fs::read_file(pid_file));
  // A pidfd becomes readable when its process exits, so the poll waits up to 5 real seconds for
  // the sleep to die. If the process is already gone, the open fails and there is nothing to wait
  // for.
  platform::process::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0)));
  if (fd) {
    pollfd p{fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
  }
}

TEST(Installer, ProbesConfirmsRunsAndProbesAgain) {
  const RuntimeVersion min{1, 2, 0};
  struct Case {
    const char* what;
    std::optional<std::string> command;
    bool confirmed;
    std::vector<std::optional<RuntimeVersion>> probes;  // answers in turn
    std::expected<InstallOutcome, std::string> outcome;
    int probed;
  };
  // The minimum is 1.2.0. An equal version counts as installed, and its command "exit 1" would
  // show if it were run. 1.1.9 is too old, and the command to confirm comes back verbatim, double
  // space included. In the last case the second probe answers 1.0.0, which is treated like no
  // answer.
  const std::vector<Case> cases = {
      {"equal to the minimum", "exit 1", true, {RuntimeVersion{1, 2, 0}},
       InstallOutcome{InstallOutcome::AlreadyInstalled{{1, 2, 0}}}, 1},
      {"no command, confirmed", std::nullopt, true, {std::nullopt},
       InstallOutcome{InstallOutcome::ManualInstallRequired{"https://docs.example/install"}}, 1},
      {"too old, not confirmed", "npm i -g  tool@latest", false, {RuntimeVersion{1, 1, 9}},
       InstallOutcome{InstallOutcome::ConfirmationRequired{"npm i -g  tool@latest"}}, 1},
      {"installed by the command", "true", true, {std::nullopt, RuntimeVersion{2, 0, 0}},
       InstallOutcome{InstallOutcome::AlreadyInstalled{{2, 0, 0}}}, 2},
      {"command fails", "echo nope >&2; exit 1", true, {std::nullopt},
       std::unexpected(std::string("installer failed (exit code: 1): nope")), 1},
      {"still silent", "true", true, {std::nullopt, RuntimeVersion{1, 0, 0}},
       std::unexpected(std::string(kStillNotAnswering)), 2},
  };
  auto runtime = rt::Runtime::current_thread();
  for (const auto& c : cases) {
    int probed = 0;
    // The lambda captures by reference, so probe, probed and c must outlive the coroutine;
    // block_on finishes it within this iteration. A probe beyond the scripted answers makes at()
    // throw.
    VersionProbe probe = [&]() -> rt::Task<std::optional<RuntimeVersion>> {
      co_return c.probes.at(static_cast<std::size_t>(probed++));
    };
    InstallTarget target{PersonalProvider::grok, c.command, "https://docs.example/install", min};
    auto r = runtime.block_on(run_installer(target, probe, c.confirmed));
    ASSERT_TRUE(r) << c.what;
    if (c.outcome) {
      EXPECT_EQ(r->value_or(InstallOutcome{}), *c.outcome) << c.what;
    } else {
      ASSERT_FALSE(*r) << c.what;
      // Both failing cases share this code, hint and retryable flag; only the message tells them
      // apart.
      EXPECT_EQ(r->error().code, ProviderErrorCode::runtime_not_installed);
      EXPECT_EQ(r->error().recovery, RecoveryHint::update_runtime);
      EXPECT_FALSE(r->error().retryable);
      EXPECT_EQ(r->error().message, c.outcome.error()) << c.what;
    }
    // A count of 2 means the command ran and succeeded; a failed command is not followed by a
    // second probe.
    EXPECT_EQ(probed, c.probed) << c.what;
  }
}

// Keys are in ascending order here, so "command" and "docs_url" precede "outcome", while "version"
// follows it.
TEST(Installer, OutcomeJson) {
  EXPECT_EQ(base::json::to_string(InstallOutcome{InstallOutcome::AlreadyInstalled{{1, 2, 3}}}.to_value()),
            R"({"outcome":"already_installed","version":{"major":1,"minor":2,"patch":3}})");
  EXPECT_EQ(base::json::to_string(InstallOutcome{InstallOutcome::ConfirmationRequired{"npm i"}}.to_value()),
            R"({"command":"npm i","outcome":"confirmation_required"})");
  EXPECT_EQ(base::json::to_string(InstallOutcome{InstallOutcome::ManualInstallRequired{"https://d"}}.to_value()),
            R"({"docs_url":"https://d","outcome":"manual_install_required"})");
}

}  // namespace
}  // namespace edge::personal_runtimes::runner
