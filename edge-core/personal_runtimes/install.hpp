// Installing a runtime: probe first; without an install command the user installs by hand; without the user's
// confirmation nothing runs; otherwise the install command line runs (at most 10 minutes) and the runtime is
// probed again.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/describe.hpp"
#include "base/rt/task.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/store.hpp"

namespace edge::personal_runtimes::install {

inline constexpr std::string_view kInstallTimedOut = "the installer did not finish within 10 minutes";
inline constexpr std::string_view kStillNotAnswering =
    "the installer finished but the runtime still does not answer; restart the app and try again";

// The result of an install, serialized under the key "outcome".
struct InstallOutcome {
  struct AlreadyInstalled {
    RuntimeVersion version;
    friend bool operator==(const AlreadyInstalled&, const AlreadyInstalled&) = default;
  };
  struct ConfirmationRequired {
    std::string command;
    friend bool operator==(const ConfirmationRequired&, const ConfirmationRequired&) = default;
  };
  struct ManualInstallRequired {
    std::string docs_url;
    friend bool operator==(const ManualInstallRequired&, const ManualInstallRequired&) = default;
  };
  using Variant = std::variant<AlreadyInstalled, ConfirmationRequired, ManualInstallRequired>;
  Variant value;

  friend bool operator==(const InstallOutcome&, const InstallOutcome&) = default;
};

// The install route's reply: the tag `outcome` first, then the variant's member.
const base::json::Record<InstallOutcome::AlreadyInstalled>& json_describe(
    base::json::Tag<InstallOutcome::AlreadyInstalled>);
const base::json::Record<InstallOutcome::ConfirmationRequired>& json_describe(
    base::json::Tag<InstallOutcome::ConfirmationRequired>);
const base::json::Record<InstallOutcome::ManualInstallRequired>& json_describe(
    base::json::Tag<InstallOutcome::ManualInstallRequired>);
const base::json::Tagged<InstallOutcome::Variant>& json_describe(base::json::Tag<InstallOutcome::Variant>);
const base::json::Record<InstallOutcome>& json_describe(base::json::Tag<InstallOutcome>);

// What the installer reads of a runtime's descriptor.
struct InstallTarget {
  PersonalProvider provider = PersonalProvider::grok;
  std::optional<std::string> install_command;  // one line for /bin/sh; none when only a manual install exists
  std::string docs_url;
  RuntimeVersion min_version;
};

// The version the runtime reports, or nothing when it cannot be started or does not answer.
using VersionProbe = std::function<base::rt::Task<std::optional<RuntimeVersion>>()>;

// The install operation of a runtime. Every failure is runtime_not_installed with one of the texts of
// run_install_command or kStillNotAnswering. Installs of one provider run one at a time.
base::rt::Task<std::expected<InstallOutcome, ProviderFailure>> run_installer(InstallTarget target, VersionProbe probe,
                                                                             bool confirmed);

// Runs one install command line through "/bin/sh -c" in a process group of its own, with standard input from
// /dev/null and the application's environment and folder, and collects its output. Failures (redacted):
// kInstallTimedOut after 600 s on the runtime's clock (the whole group is killed), "could not start the
// installer: {}", and "installer failed ({status}): {first three lines of standard error joined by " | "}".
base::rt::Task<std::expected<void, std::string>> run_install_command(std::string command_line);
// The same for one program and its argument vector, started without a shell (a name is looked up on PATH).
base::rt::Task<std::expected<void, std::string>> run_install_program(std::string program, std::vector<std::string> args);

// "exit code: 1"; codes with the highest bit set in hexadecimal: "exit code: 0xc0000005".
std::string exit_code_text(std::uint32_t code);
// "signal: 9" for a command killed by a signal.
std::string signal_text(int signal);

// The first three lines of `stderr_bytes` (split at "\n", a "\r" before it removed, empty lines counted, bytes
// that are not UTF-8 replaced), joined by " | ".
std::string first_lines(std::string_view stderr_bytes);

}  // namespace edge::personal_runtimes::install
