/*
 * Tests the installer with real shell commands, from the text helpers up to the whole install
 * operation. Version probes are lambdas with prepared answers, so no real runtime is needed. The
 * time limit runs on a manual clock, while the lock test lets two installs observe each other
 * through a shared log file.
 */
#include "edge-core/personal_runtimes/install.hpp"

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

namespace edge::personal_runtimes::install {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;

// Turns an unexpected success into a text, so that a comparison shows it instead of reading an
// error that is not there.
std::string error_text(const std::expected<void, std::string>& e, const char* otherwise) {
  return e ? std::string(otherwise) : e.error();
}

TEST(Installer, ExitStatusTexts) {
  EXPECT_EQ(exit_code_text(0), "exit code: 0");
  EXPECT_EQ(exit_code_text(1), "exit code: 1");
  // The largest code printed in decimal; the next one, 0x80000000, is the first in hexadecimal.
  EXPECT_EQ(exit_code_text(0x7fffffffu), "exit code: 2147483647");
  EXPECT_EQ(exit_code_text(0x80000000u), "exit code: 0x80000000");
  EXPECT_EQ(exit_code_text(0xc0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(signal_text(9), "signal: 9");
  // The three lines taken are "a", an empty one and "c", so two separators stand next to each
  // other and "d" is dropped.
  EXPECT_EQ(first_lines("a\r\n\nc\nd\n"), "a |  | c");
  EXPECT_EQ(first_lines("only\n"), "only");
  EXPECT_EQ(first_lines("x\xff"), "x\xEF\xBF\xBD");
  EXPECT_EQ(first_lines(""), "");
}

TEST(Installer, CommandLineOutcomes) {
  struct Case {
    const char* line;
    std::optional<std::string> failure;  // none: success
  };
  // Among other things the rows show that standard output never reaches the message, that secrets
  // in standard error are redacted, and that `kill -9 $$`, where the shell kills itself, is
  // reported as a signal and not as an exit code.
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

// The shell starts a background `sleep`, writes its process id to a file and waits. The test then
// moves the manual clock past the limit and checks that this grandchild ends too, not just the
// shell.
TEST(Installer, TimeLimitKillsTheWholeGroup) {
  test_support::TempDir dir;
  const auto pid_file = dir / "pid";
  auto clock = std::make_shared<rt::ManualClock>();
  auto runtime = rt::Runtime::multi_thread(2, clock);
  auto done = runtime.spawn(run_install_command("sleep 1000 & echo $! > " + pid_file.string() + "; wait"));
  // Waits up to about 5 seconds of real time for both the timer and the process id. Advancing the
  // clock before the timer exists would not count towards its 600 seconds.
  for (int i = 0; i < 5000; ++i) {
    std::error_code ec;
    // On an error `file_size` returns the largest value, which is above 0, so the error code must
    // be checked as well.
    if (clock->pending_timers() > 0 && std::filesystem::file_size(pid_file, ec) > 0 && !ec) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(clock->pending_timers(), 1u);
  clock->advance(599s);
  // Real time for the worker threads to react, so that an install ending too early at 599 seconds
  // would be noticed.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.is_finished());
  clock->advance(1s);
  auto r = runtime.block_on(done.join());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(error_text(**r, ""), "the installer did not finish within 10 minutes");
  const pid_t grandchild = std::stoi(*base::fs::read_file(pid_file));
  // If the grandchild is already gone, the call fails and the check is skipped. Otherwise the
  // descriptor becomes readable when the process exits; 5 seconds is far below its `sleep 1000`,
  // so only a kill can explain it.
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
    // Holds exactly as many answers as there should be probes; one more makes `at` throw.
    std::vector<std::optional<RuntimeVersion>> probes;  // answers in turn
    std::expected<InstallOutcome, std::string> outcome;
    int probed;
  };
  // The commands are chosen to expose a wrong path: "exit 1" in the first row would fail if it
  // ran, and the double space in the `npm` line shows that the command is handed back unchanged.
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
    // Captures the counter and the row by reference, which holds because `block_on` finishes
    // within the same iteration.
    VersionProbe probe = [&]() -> rt::Task<std::optional<RuntimeVersion>> {
      co_return c.probes.at(static_cast<std::size_t>(probed++));
    };
    InstallTarget target{PersonalProvider::grok, c.command, "https://docs.example/install", min};
    auto r = runtime.block_on(run_installer(target, probe, c.confirmed));
    ASSERT_TRUE(r) << c.what;
    if (c.outcome) {
      // After an unexpected failure a default outcome is compared, so the row reports a mismatch
      // instead of reading a missing value.
      EXPECT_EQ(r->value_or(InstallOutcome{}), *c.outcome) << c.what;
    } else {
      ASSERT_FALSE(*r) << c.what;
      EXPECT_EQ(r->error().code, ProviderErrorCode::runtime_not_installed);
      EXPECT_EQ(r->error().recovery, RecoveryHint::update_runtime);
      EXPECT_FALSE(r->error().retryable);
      EXPECT_EQ(r->error().message, c.outcome.error()) << c.what;
    }
    EXPECT_EQ(probed, c.probed) << c.what;
  }
}

TEST(Installer, InstallsOfOneRuntimeRunOneAtATime) {
  // Each install notes its start and end in a shared log, and before it ends waits (up to `wait` seconds) for
  // the other install to start. Installs of one runtime must not overlap, so the first one waits in vain;
  // another runtime's install starts alongside, so the first one sees it and ends at once.
  test_support::TempDir dir;
  const auto log = (dir / "log").string();
  auto runtime = rt::Runtime::multi_thread(4);
  auto install = [&](PersonalProvider provider, const std::string& name, const std::string& other, int wait) {
    // Shared ownership, because the probe outlives this lambda's call. Each install has its own
    // count: its first probe finds nothing, so its command runs even if the other install has just
    // finished.
    auto probed = std::make_shared<int>(0);
    VersionProbe probe = [probed]() -> rt::Task<std::optional<RuntimeVersion>> {
      co_return (*probed)++ == 0 ? std::nullopt : std::optional<RuntimeVersion>(RuntimeVersion{2, 0, 0});
    };
    // Each round sleeps 0.05 seconds, so `wait * 20` rounds make `wait` seconds: 20 rounds for 1,
    // 600 rounds for 30.
    std::string command = "echo " + name + "+ >> " + log + "; i=0; while [ $i -lt " + std::to_string(wait * 20) +
                          " ] && ! grep -q '^" + other + "+' " + log + "; do sleep 0.05; i=$((i+1)); done; echo " +
                          name + "- >> " + log;
    InstallTarget target{provider, std::move(command), "https://docs.example/install", RuntimeVersion{1, 0, 0}};
    return runtime.spawn(run_installer(std::move(target), std::move(probe), true));
  };
  auto finish = [&](std::vector<rt::JoinHandle<std::expected<InstallOutcome, ProviderFailure>>> handles) {
    for (auto& handle : handles) {
      auto r = runtime.block_on(handle.join());
      EXPECT_TRUE(r && *r);
    }
    auto text = base::fs::read_file(log).value_or("");
    // Removed so that the next pair starts with an empty log.
    std::filesystem::remove(log);
    return text;
  };

  std::vector<rt::JoinHandle<std::expected<InstallOutcome, ProviderFailure>>> same;
  same.push_back(install(PersonalProvider::grok, "a", "b", 1));
  same.push_back(install(PersonalProvider::grok, "b", "a", 1));
  const auto one_runtime = finish(std::move(same));
  // Either install may get the lock first, but each must end before the other starts.
  EXPECT_TRUE(one_runtime == "a+\na-\nb+\nb-\n" || one_runtime == "b+\nb-\na+\na-\n") << one_runtime;

  std::vector<rt::JoinHandle<std::expected<InstallOutcome, ProviderFailure>>> two;
  // The 30 seconds are only an upper limit; each install stops waiting once it sees the other's
  // start.
  two.push_back(install(PersonalProvider::grok, "c", "d", 30));
  two.push_back(install(PersonalProvider::kimi, "d", "c", 30));
  const auto two_runtimes = finish(std::move(two));
  // The first six characters are the first two lines, such as "c+\nd+\n". A "-" among them means
  // that one install ended before the other began.
  EXPECT_EQ(two_runtimes.substr(0, 6).find('-'), std::string::npos) << "one install waited for the other: "
                                                                      << two_runtimes;
}

// Fixes the exact JSON text of each outcome, including the order of the keys and the nested
// version.
TEST(Installer, OutcomeJson) {
  EXPECT_EQ(base::json::to_string(InstallOutcome{InstallOutcome::AlreadyInstalled{{1, 2, 3}}}.to_value()),
            R"({"outcome":"already_installed","version":{"major":1,"minor":2,"patch":3}})");
  EXPECT_EQ(base::json::to_string(InstallOutcome{InstallOutcome::ConfirmationRequired{"npm i"}}.to_value()),
            R"({"command":"npm i","outcome":"confirmation_required"})");
  EXPECT_EQ(base::json::to_string(InstallOutcome{InstallOutcome::ManualInstallRequired{"https://d"}}.to_value()),
            R"({"docs_url":"https://d","outcome":"manual_install_required"})");
}

}  // namespace
}  // namespace edge::personal_runtimes::install
