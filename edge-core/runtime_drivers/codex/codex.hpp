// The Codex driver: the personal-runtime driver of the Codex command-line tool, spoken to through its
// app-server protocol (JSON-RPC on the standard streams of a child started with "app-server" and CODEX_HOME
// set to its isolated home). Every thread runs on a child of its own; one long-lived control child serves the
// account, sign-in, quota and model requests. The driver also keeps its own copy of the tool, installed by
// npm into a version folder below the runtime homes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/cancel.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/sync.hpp"
#include "base/rt/task.hpp"
#include "edge-core/runtime_drivers/codex/events.hpp"
#include "edge-core/runtime_drivers/codex/session.hpp"
#include "edge-core/personal_runtimes/environment.hpp"
#include "edge-core/bridges/jsonrpc.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"

namespace edge::personal_runtimes::codex {

inline constexpr RuntimeVersion kMinimumVersion{0, 140, 0};
inline constexpr RuntimeVersion kTestedVersion{0, 147, 0};
inline constexpr std::string_view kExecutableName = "codex";
inline constexpr std::string_view kServerArgument = "app-server";
inline constexpr std::string_view kProbeArgument = "--version";
inline constexpr std::string_view kDocsUrl = "https://developers.openai.com/codex/cli";
inline constexpr std::string_view kInstallHint = "npm install -g @openai/codex";
inline constexpr std::string_view kDefaultRegistry = "https://registry.npmjs.org";
inline constexpr std::string_view kDefaultAccountWeb = "https://chatgpt.com";

inline constexpr std::string_view kForeignHome = "the Codex runtime did not honour its isolated home directory";
inline constexpr std::string_view kNoVersionAnswer = "the installed Codex runtime does not answer its version probe";
inline constexpr std::string_view kRepeatedCursor = "Codex model/list repeated a pagination cursor";
inline constexpr std::string_view kNoPlatformRuntime = "the package contains no runtime for this platform";
inline constexpr std::string_view kNpmMissing =
    "Node.js/npm was not found. Install Node.js and restart Velmor Desktop, then update Codex.";
inline constexpr std::string_view kUpdateUnavailable = "Codex update unavailable; retaining the installed runtime";

// runtime_not_installed "could not update the official Codex runtime: {cause}".
ProviderFailure update_error_text(std::string_view cause);

// The verdict of a found version against the supported range (both ends included).
std::variant<RuntimeProbe::Supported, RuntimeProbe::NewerThanTested, RuntimeProbe::TooOld> version_verdict(
    const RuntimeVersion& found);

// Two paths name the same home when their canonical forms are the same bytes (trailing "/" ignored).
bool same_home(const std::filesystem::path& reported, const std::filesystem::path& expected);

// The control connection.
struct CodexAppServer {
  bridges::jsonrpc::JsonRpcConnection connection;
  std::shared_ptr<SharedAccountState> account;
  base::rt::CancellationToken token;  // cancelled once the connection is dead
};

class CodexDriver : public PersonalRuntime {
 public:
  struct Options {
    store::RuntimeHomes homes{std::filesystem::path()};
    std::string client_version;
    // Scheme and host of the package registry whose "/@openai/codex/latest" names the newest release.
    std::string registry_url = std::string(kDefaultRegistry);
    // Scheme and host of the account's web pages; the usage page is "/codex/settings/usage" there.
    std::string account_web_url = std::string(kDefaultAccountWeb);
    // The npm program that installs the tool (a path, or a name looked up on PATH).
    std::string npm = "npm";
  };

  explicit CodexDriver(Options options);
  ~CodexDriver() override;

  PersonalProvider provider() const override { return PersonalProvider::codex; }
  Outcome<RuntimeProbe> probe() override;
  Outcome<install::InstallOutcome> install(bool confirmed) override;
  Outcome<ConnectionVerification> verify() override;
  Outcome<LoginHandle> login(LoginFlow flow) override;
  Outcome<void> logout() override;
  Outcome<std::vector<RuntimeModel>> list_models() override;
  Outcome<QuotaReport> quota() override;
  Outcome<std::shared_ptr<RuntimeSession>> start_session(SessionSpec spec) override;
  Outcome<std::shared_ptr<RuntimeSession>> resume_session(std::string provider_session_id, SessionSpec spec) override;
  Outcome<void> shutdown() override;

  // The pieces below are the driver's steps, public for the tests.

  // The program to start: the recorded version's, else "codex" on the search path.
  std::string installed_runtime_path() const;
  // A started app-server child working in `working_dir`.
  std::expected<bridges::RuntimeChild, ProviderFailure> prepare_launch(const std::filesystem::path& working_dir) const;
  // initialize (checking the reported home) and initialized.
  base::rt::Task<std::expected<void, ProviderFailure>> initialize(const bridges::jsonrpc::JsonRpcConnection& connection,
                                                                  base::rt::CancellationToken token) const;
  // The live control connection, started when there is none.
  base::rt::Task<std::expected<CodexAppServer, ProviderFailure>> with_app_server();
  base::rt::Task<void> stop_session();
  // The version the installed runtime reports, if it answers.
  base::rt::Task<std::optional<RuntimeVersion>> run_to_completion() const;
  // Makes sure the newest release in reach is installed and recorded; without `force` at most one registry
  // check an hour, and only for a runtime a confirmed install put there.
  base::rt::Task<std::expected<void, ProviderFailure>> install_or_update_runtime(bool force);
  // The automatic check before a model list or a thread: never fails, logs why it could not update.
  base::rt::Task<void> keep_installed_runtime();
  base::rt::Task<std::expected<std::vector<CodexModel>, ProviderFailure>> list_codex_models();
  // The spec with its model filled from the default of the list when it names none.
  base::rt::Task<std::expected<SessionSpec, ProviderFailure>> resolve_model(SessionSpec spec);

  const Options& options() const { return options_; }
  std::filesystem::path home() const;

 private:
  Outcome<std::shared_ptr<RuntimeSession>> open_thread(std::optional<std::string> resume_id, SessionSpec spec);
  base::rt::Task<std::expected<std::string, ProviderFailure>> fetch_release_version() const;
  base::rt::Task<std::expected<void, ProviderFailure>> run_npm_install(const std::string& version_text) const;

  const Options options_;
  base::rt::Mutex control_mutex_;
  std::optional<CodexAppServer> control_;
  base::rt::Mutex update_lock_;
  std::optional<base::rt::Instant> last_update_check_;
};

}  // namespace edge::personal_runtimes::codex
