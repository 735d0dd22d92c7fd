/*
 * Implements the provider-facing operations by combining a static descriptor with the launch,
 * session and installer helpers. Probe, install and verify all read the tool's version through
 * probe_version, and verify goes on to open a real session in a temporary folder. Sign-in state is
 * the one thing shared between calls: slot_ holds the running login process under a lock, and
 * ended_ tells a login that is still polling that a sign-out or shutdown came in between. Failures
 * travel as ProviderFailure values, except that verify turns a refused session into a status.
 */
#include "edge-core/runtime_drivers/acp/driver.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/rt/clock.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/runtime_drivers/acp/session.hpp"
#include "edge-core/bridges/mcp_bridge.hpp"

namespace edge::personal_runtimes::acp {

namespace fs = std::filesystem;
namespace json = base::json;
namespace rt = base::rt;
using namespace std::chrono_literals;

std::variant<RuntimeProbe::Supported, RuntimeProbe::NewerThanTested, RuntimeProbe::TooOld> version_verdict(
    const RuntimeDescriptor& d, const RuntimeVersion& found) {
  return personal_runtimes::version_verdict(found, d.min_version, d.tested_version);
}

// The check order matters: whatever is_authentication_failure accepts counts as disconnected, even
// where its code would map to expired below. Codes without a case of their own become the general
// error status.
ConnectionStatus status_of_failure(const ProviderFailure& failure) {
  if (is_authentication_failure(failure)) return ConnectionStatus::disconnected;
  switch (failure.code) {
    case ProviderErrorCode::authentication_required: return ConnectionStatus::disconnected;
    case ProviderErrorCode::authentication_expired:
    case ProviderErrorCode::invalid_credentials: return ConnectionStatus::expired;
    case ProviderErrorCode::quota_exhausted: return ConnectionStatus::quota_exhausted;
    default: return ConnectionStatus::error;
  }
}

// The key source starts as null and is filled in by set_shared_handler. The descriptor pointer
// refers to a static object, so it needs no owner.
AcpDriver::AcpDriver(store::RuntimeHomes homes, PersonalProvider provider, std::string client_version)
    : settings_{std::move(homes), &descriptor(provider), std::move(client_version), nullptr} {}

std::shared_ptr<AcpDriver> set_shared_handler(std::shared_ptr<AcpDriver> driver,
                                              std::shared_ptr<const MinimaxKeySource> source) {
  driver->settings_.key_source = std::move(source);
  return driver;
}

Outcome<RuntimeProbe> AcpDriver::probe() {
  const RuntimeDescriptor& d = *settings_.descriptor;
  RuntimeProbe probe;
  probe.provider = d.provider;
  probe.version = co_await probe_version(settings_);
  probe.installed = probe.version.has_value();
  // The verdict stays unset when no version could be read, which is how a reader tells "not
  // installed" from a judged version. Prerequisites, docs and command are filled in either way.
  if (probe.version) {
    probe.verdict = version_verdict(d, *probe.version);
  }
  for (const auto& p : missing_prerequisites(settings_)) probe.missing_prerequisites.emplace_back(p.display_name);
  probe.docs_url = std::string(d.docs_url);
  probe.install_command = shown_install_command(d, settings_.homes);
  co_return probe;
}

Outcome<install::InstallOutcome> AcpDriver::install(bool confirmed) {
  const RuntimeDescriptor& d = *settings_.descriptor;
  install::InstallTarget target{d.provider, install_command(d, settings_.homes), std::string(d.docs_url),
                               d.min_version};
  const AcpSettings* settings = &settings_;
  // The lambda keeps a pointer into this driver, so the driver must outlive the installation. For
  // a tool without an npm package the target carries no command, and the installer answers that a
  // manual install is required.
  install::VersionProbe probe = [settings]() { return probe_version(*settings); };
  co_return co_await install::run_installer(std::move(target), std::move(probe), confirmed);
}

Outcome<ConnectionVerification> AcpDriver::verify() {
  const RuntimeDescriptor& d = *settings_.descriptor;
  ConnectionVerification facts;
  facts.runtime_version = co_await probe_version(settings_);
  if (!facts.runtime_version) co_return facts;  // not_installed
  // The version is already in the facts here, so a tool that lacks a prerequisite is reported as
  // not_installed together with the version found.
  if (!missing_prerequisites(settings_).empty()) co_return facts;

  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const fs::path folder = temp / fmt::format("velmor-acp-probe-{}", base::text::Uuid::new_v4().to_string());
  fs::create_directories(folder, ec);
  if (ec) {
    co_return std::unexpected(
        ProviderFailure(ProviderErrorCode::runtime_start_failed, fmt::format("probe workspace failed: {}", ec.message())));
  }
  // Declared before the connection, so it is destroyed after it: the folder goes once the
  // connection object is gone, on every return path below.
  struct RemoveFolder {
    fs::path path;
    ~RemoveFolder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_folder{folder};

  rt::CancellationToken stop;
  auto connection = co_await connect(settings_, folder, false, stop);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // The version announced in the handshake replaces the one from the command line, but only if it
  // parses; otherwise the earlier one stays.
  if (const auto& agent = connection->info.agent_version) {
    if (auto version = read_version(*agent)) facts.runtime_version = *version;
  }
  facts.capabilities = connection->info.capabilities;
  json::Value params = json::Object{{"cwd", folder.string()}, {"mcpServers", json::Array{}}};
  auto session = co_await new_session_with_sign_in(*connection, std::move(params), stop);
  if (session) {
    facts.status = ConnectionStatus::connected;
    if (auto label = plan_label(d.provider)) facts.plan_label = std::string(*label);
  } else {
    facts.status = status_of_failure(session.error());
  }
  stop.cancel();
  co_return facts;
}

Outcome<LoginHandle> AcpDriver::login(LoginFlow flow) {
  const RuntimeDescriptor& d = *settings_.descriptor;
  if (std::holds_alternative<LoginFlow::SubscriptionKey>(flow.value)) {
    co_return std::unexpected(unsupported_by_runtime_error("subscription-key login for this provider"));
  }
  // A flow that is neither a subscription key nor the browser uses the device arguments. Kimi has
  // the same list for both.
  const auto& chosen = std::holds_alternative<LoginFlow::Browser>(flow.value) ? d.login_args : d.device_login_args;
  if (chosen.empty()) {
    co_return std::unexpected(unsupported_by_runtime_error("interactive login for this provider"));
  }
  auto env = kimi_environment(settings_);
  if (!env) co_return std::unexpected(std::move(env.error()));
  bridges::RuntimeCommand command;
  command.program = std::string(d.executable);
  command.args.assign(chosen.begin(), chosen.end());
  std::error_code ec;
  command.working_dir = fs::temp_directory_path(ec);
  if (ec) command.working_dir = "/tmp";
  command.env = std::move(*env);
  auto child = bridges::process::spawn_runtime(std::move(command));
  if (!child) co_return std::unexpected(std::move(child.error()));

  auto hints = std::make_shared<LoginHints>();
  auto process = SignInProcess::start(std::move(*child), hints);
  // The new sign-in takes the slot before the wait, so that a sign-out meanwhile finds and ends it.
  const std::uint64_t generation = ended_.load();
  {
    auto slot = co_await slot_.lock();
    auto previous = std::move(*slot);
    *slot = std::move(process);
    // The lock is still held while the previous process stops, so a concurrent end_sign_in or
    // signing_in waits and then sees the new process.
    if (previous) co_await previous->stop();
  }
  const auto deadline = rt::saturating_add((co_await rt::current_clock())->now(), kSignInWait);
  // Three things end the wait: an address, a changed ended_ count, or the deadline. At one look
  // each 100 ms, the 30 s allow about 300 looks.
  for (;;) {
    {
      std::lock_guard lock(hints->mutex);
      if (hints->url) break;
    }
    if (ended_.load() != generation) break;
    if ((co_await rt::current_clock())->now() >= deadline) break;
    co_await rt::sleep(kSignInPoll);
  }
  // A timeout or a sign-out is no failure here: the handle is returned with whatever was found,
  // possibly without an address.
  LoginHandle handle;
  std::lock_guard lock(hints->mutex);
  handle.url = hints->url;
  handle.user_code = hints->code;
  co_return handle;
}

rt::Task<void> AcpDriver::end_sign_in() {
  auto slot = co_await slot_.lock();
  // Counted under the slot lock, so a login that is just swapping processes finishes first and the
  // stop below finds the process it stored.
  ended_.fetch_add(1);
  co_await stop_sign_in_process(*slot);
}

rt::Task<bool> AcpDriver::signing_in() {
  auto slot = co_await slot_.lock();
  co_return *slot != nullptr;
}

Outcome<void> AcpDriver::logout() {
  const RuntimeDescriptor& d = *settings_.descriptor;
  // The sign-in ends first, so that it cannot write new credentials into the home that is removed
  // below.
  co_await end_sign_in();
  if (!d.logout_args.empty()) {
    // The tool's own logout is best effort: a missing environment skips it and its result is
    // dropped. Clearing the runtime home decides whether the sign-out succeeded.
    if (auto env = base_environment(settings_)) {
      std::vector<std::string> args(d.logout_args.begin(), d.logout_args.end());
      (void)co_await run_runtime_command(std::string(d.executable), std::move(args), std::move(*env), 30s);
    }
  }
  if (auto cleared = store::clear_runtime_home(settings_.homes, d.provider); !cleared) {
    co_return std::unexpected(ProviderFailure(ProviderErrorCode::unknown_provider_error,
                                              fmt::format("remove runtime home failed: {}", cleared.error().display())));
  }
  co_return std::expected<void, ProviderFailure>{};
}

Outcome<QuotaReport> AcpDriver::quota() { co_return QuotaReport{std::string(console_url(provider()))}; }

Outcome<std::shared_ptr<RuntimeSession>> AcpDriver::start_session(SessionSpec spec) {
  co_return co_await new_session(settings_, std::move(spec));
}

Outcome<std::shared_ptr<RuntimeSession>> AcpDriver::resume_session(std::string provider_session_id, SessionSpec spec) {
  co_return co_await load_session(settings_, std::move(provider_session_id), std::move(spec));
}

Outcome<void> AcpDriver::shutdown() {
  co_await end_sign_in();
  co_return std::expected<void, ProviderFailure>{};
}

}  // namespace edge::personal_runtimes::acp
