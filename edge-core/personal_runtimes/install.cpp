/*
 * Installs a runtime by running its install command and trusts only the version probe, not the
 * exit code, to say whether it worked. `run_installer` holds the provider's lock from the first
 * probe to the last, and passes the command through `run_install_command` to
 * `run_install_program`. That function starts the child, lets `collect` drain its output under a
 * time limit, and turns each failure into one redacted line, which `run_installer` wraps as a
 * `ProviderFailure`.
 */
#include "edge-core/personal_runtimes/install.hpp"

#include <array>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/rt/select.hpp"
#include "base/rt/sync.hpp"
#include "base/text/utf8.hpp"
#include "edge-core/redact/redact.hpp"
#include "platform/process.hpp"

namespace edge::personal_runtimes::install {

namespace json = base::json;
namespace rt = base::rt;
namespace pp = platform::process;
using namespace std::chrono_literals;

// The visitor has one overload for each alternative, so a new alternative does not compile until
// its JSON form is added here.
json::Value InstallOutcome::to_value() const {
  struct Visitor {
    json::Value operator()(const AlreadyInstalled& a) const {
      return json::Object{{"outcome", "already_installed"},
                          {"version", json::Object{{"major", a.version.major},
                                                   {"minor", a.version.minor},
                                                   {"patch", a.version.patch}}}};
    }
    json::Value operator()(const ConfirmationRequired& c) const {
      return json::Object{{"command", c.command}, {"outcome", "confirmation_required"}};
    }
    json::Value operator()(const ManualInstallRequired& m) const {
      return json::Object{{"docs_url", m.docs_url}, {"outcome", "manual_install_required"}};
    }
  };
  return std::visit(Visitor{}, value);
}

std::string exit_code_text(std::uint32_t code) {
  if (code >= 0x80000000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

std::string signal_text(int signal) { return fmt::format("signal: {}", signal); }

std::string first_lines(std::string_view stderr_bytes) {
  // `rest` and `line` are views into this string, so it must live until the loop ends.
  const std::string text = base::text::decode_lossy(stderr_bytes);
  std::string_view rest(text);
  std::string out;
  // The loop stops when nothing is left, so a final newline adds no empty line: "only\n" gives
  // "only". Empty lines in between do count.
  for (int taken = 0; taken < 3 && !rest.empty(); ++taken) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Only a "\r" directly before a newline is removed; on a last line without a newline it stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (taken > 0) out += " | ";
    out += line;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return out;
}

namespace {

rt::Task<std::string> read_all(pp::Fd fd) {
  pp::Pipe pipe(std::move(fd));
  std::string out;
  std::array<char, 8192> buffer{};
  for (;;) {
    auto n = co_await pipe.read_some(buffer);
    // A read error ends the loop just like the end of the stream, and what was read so far is
    // returned.
    if (!n || *n == 0) break;
    out.append(buffer.data(), *n);
  }
  co_return out;
}

struct Finished {
  std::expected<pp::ExitStatus, std::error_code> status;
  std::string err;
};

// Both outputs to their end, then the exit.
rt::Task<Finished> collect(pp::Child& child) {
  // Standard output is drained by a task of its own while standard error is read here. Reading
  // them one after the other could hang: a child blocked on a full pipe would never close the one
  // being read.
  auto out = rt::spawn(read_all(child.take_stdout()));
  std::string err = co_await read_all(child.take_stderr());
  // The captured output is held until the end and then discarded; only standard error is used.
  (void)co_await out.join();
  // Reached only after both pipes have ended, which takes every process that holds a write end to
  // close it, background processes of the installer included.
  auto status = co_await child.wait();
  co_return Finished{std::move(status), std::move(err)};
}

// One lock per provider, so that two installs of one runtime never run side by side.
rt::Mutex& install_lock(PersonalProvider provider) {
  // Indexed by the enumerator's number, so every provider must be numbered below 4; a further one
  // needs a larger array.
  static std::array<rt::Mutex, 4> locks;
  return locks[static_cast<std::size_t>(provider)];
}

ProviderFailure install_failure(std::string_view text) {
  return ProviderFailure(ProviderErrorCode::runtime_not_installed, text);
}

// A missing version never suffices and an equal one does: with a minimum of 1.2.0, 1.2.0 passes
// and 1.1.9 does not.
bool good_enough(const std::optional<RuntimeVersion>& found, const RuntimeVersion& min) {
  return found && *found >= min;
}

}  // namespace

rt::Task<std::expected<void, std::string>> run_install_command(std::string command_line) {
  std::vector<std::string> args = {"-c", std::move(command_line)};
  co_return co_await run_install_program("/bin/sh", std::move(args));
}

rt::Task<std::expected<void, std::string>> run_install_program(std::string program, std::vector<std::string> args) {
  pp::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.stdin_stream = pp::Stdio::null();
  auto child = pp::Child::spawn(command);
  if (!child) {
    co_return std::unexpected(redact::redact(fmt::format("could not start the installer: {}", child.error().system_text())));
  }
  // An empty result means that the time ran out, which is separate from a child that finished with
  // a failure.
  auto finished = co_await rt::timeout(600s, collect(*child));
  if (!finished) {
    // Dropping the child kills its whole group, so nothing the installer started keeps running.
    child->kill_group();
    co_return std::unexpected(redact::redact(kInstallTimedOut));
  }
  if (!finished->status) {
    co_return std::unexpected(
        redact::redact(fmt::format("could not start the installer: {}", finished->status.error().message())));
  }
  const pp::ExitStatus& status = *finished->status;
  if (status.success()) co_return std::expected<void, std::string>{};
  // A child killed by a signal has no exit code, so the signal is named instead.
  const std::string how =
      status.code ? exit_code_text(static_cast<std::uint32_t>(*status.code)) : signal_text(status.signal.value_or(0));
  co_return std::unexpected(redact::redact(fmt::format("installer failed ({}): {}", how, first_lines(finished->err))));
}

rt::Task<std::expected<InstallOutcome, ProviderFailure>> run_installer(InstallTarget target, VersionProbe probe,
                                                                       bool confirmed) {
  // Taken before the first probe, so a second request that waited here probes afterwards and finds
  // what the first one installed.
  auto guard = co_await install_lock(target.provider).lock();
  if (auto found = co_await probe(); good_enough(found, target.min_version)) {
    co_return InstallOutcome{InstallOutcome::AlreadyInstalled{*found}};
  }
  // Tested before the confirmation: without a command there is nothing to confirm, and even a
  // confirmed request gets the manual route.
  if (!target.install_command) co_return InstallOutcome{InstallOutcome::ManualInstallRequired{target.docs_url}};
  if (!confirmed) co_return InstallOutcome{InstallOutcome::ConfirmationRequired{*target.install_command}};
  // A failed command ends the install with its own text, without a second probe.
  if (auto ran = co_await run_install_command(*target.install_command); !ran) {
    co_return std::unexpected(install_failure(ran.error()));
  }
  if (auto found = co_await probe(); good_enough(found, target.min_version)) {
    co_return InstallOutcome{InstallOutcome::AlreadyInstalled{*found}};
  }
  co_return std::unexpected(install_failure(kStillNotAnswering));
}

}  // namespace edge::personal_runtimes::install
