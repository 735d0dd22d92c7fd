// Starting an ACP runtime's tool: the session's command and environment (with the model settings under which
// the kimi tool serves MiniMax), the version probe, short commands run to their end within a limit, the
// prerequisites on the search path, and the sign-in process whose output is scanned for the address and code.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/cancel.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/task.hpp"
#include "edge-core/runtime_drivers/acp/acp.hpp"
#include "edge-core/runtime_drivers/acp/descriptor.hpp"
#include "edge-core/personal_runtimes/environment.hpp"
#include "edge-core/personal_runtimes/manager.hpp"
#include "edge-core/bridges/runtime_process.hpp"

namespace edge::personal_runtimes::acp {

// What every process of one ACP runtime is started from: the runtime homes, the runtime's descriptor, the
// application's version (sent as the client's), and, for MiniMax, where its subscription key comes from.
struct AcpSettings {
  store::RuntimeHomes homes;
  const RuntimeDescriptor* descriptor = nullptr;
  std::string client_version;
  std::shared_ptr<const MinimaxKeySource> key_source;
};

inline constexpr std::string_view kMinimaxModel = "MiniMax-M3";
inline constexpr std::string_view kMinimaxDisplayName = "MiniMax M3";

// The runtime's home ensured and its allowed environment, with the installer's bin folder leading PATH.
// runtime_start_failed "prepare runtime home failed: {}" when the home cannot be made.
std::expected<platform::child_environment::RuntimeEnvironment, ProviderFailure> base_environment(
    const AcpSettings& settings);

// The launch environment of every ACP runtime: the base, the descriptor's extra variables, KIMI_SHELL_PATH of
// this process for the kimi tool, and for MiniMax the model settings with its key (a secret, wiped with the
// environment). authentication_required "MiniMax needs a Token Plan Subscription Key" without a key source;
// the source's own failure as it is.
std::expected<platform::child_environment::RuntimeEnvironment, ProviderFailure> kimi_environment(
    const AcpSettings& settings);

// The descriptor's sandbox flag and value (writable or read-only), then its launch arguments.
std::vector<std::string> launch_arguments(const RuntimeDescriptor& d, bool writable);

// Starts the session's runtime in `folder`: the executable by name, found on the child's PATH.
std::expected<bridges::RuntimeChild, ProviderFailure> launch_command(const AcpSettings& settings,
                                                                     const std::filesystem::path& folder,
                                                                     bool writable);

// The first run of digits and dots that holds two or three numbers.
std::optional<RuntimeVersion> read_version(std::string_view text);

// Runs the program in the system's temporary folder with exactly `env`, collects its standard output until it
// ends or the limit passes, and shuts it down (5 s, then killed). The output lines joined with "\n"; when
// that is blank (or the limit passed first), its standard-error lines. Only a failure to start is a failure.
base::rt::Task<std::expected<std::string, ProviderFailure>> run_runtime_command(
    std::string program, std::vector<std::string> args, platform::child_environment::RuntimeEnvironment env,
    base::rt::Duration limit);

// The executable with its version-probe arguments under the base environment, within 20 s.
base::rt::Task<std::optional<RuntimeVersion>> probe_version(const AcpSettings& settings);

// Whether a regular executable file `{dir}/{name}` exists in a folder of the PATH value.
bool find_on_path(std::string_view executable, std::optional<std::string_view> path_value);
// The search of a system with executable extensions: each PATH folder (split at ';') with each extension of
// PATHEXT (default ".EXE;.CMD;.BAT"), never the bare name.
bool find_on_path_with_extensions(std::string_view executable, std::optional<std::string_view> path_value,
                                  std::optional<std::string_view> pathext_value);
// The prerequisites whose executable is not on the PATH value, in descriptor order.
std::vector<Prerequisite> missing_prerequisites(std::span<const Prerequisite> prerequisites,
                                                std::optional<std::string_view> path_value);
// The same against the PATH the runtime's children get.
std::vector<Prerequisite> missing_prerequisites(const AcpSettings& settings);

// A running sign-in command. Its output is scanned by a task of its own, which also holds the process; the
// process is stopped by `stop` (or when the handle is dropped), never by waiting for it to print.
class SignInProcess {
 public:
  // Starts scanning `child`'s output into `hints`; after the output ends, its standard-error lines too.
  static std::unique_ptr<SignInProcess> start(bridges::RuntimeChild child, std::shared_ptr<LoginHints> hints);
  ~SignInProcess();
  SignInProcess(const SignInProcess&) = delete;
  SignInProcess& operator=(const SignInProcess&) = delete;

  const std::shared_ptr<LoginHints>& hints() const { return hints_; }
  // Ends the process (5 s, then killed) and waits for that.
  base::rt::Task<void> stop();

 private:
  SignInProcess(std::shared_ptr<LoginHints> hints) : hints_(std::move(hints)) {}
  struct Pump;
  std::shared_ptr<LoginHints> hints_;
  base::rt::CancellationToken stop_;
  std::shared_ptr<Pump> pump_;
};

// Stops the process in the slot, if any, leaving the slot empty.
base::rt::Task<void> stop_sign_in_process(std::unique_ptr<SignInProcess>& slot);

}  // namespace edge::personal_runtimes::acp
