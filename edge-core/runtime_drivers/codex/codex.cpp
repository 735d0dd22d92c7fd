/*
 * Drives the Codex command-line tool as a child process spoken to over JSON-RPC. Account, quota
 * and model calls share one app server, kept in control_ under control_mutex_ and started on first
 * need by with_app_server, while open_thread launches a separate process per session in its
 * workspace. Both paths go through prepare_launch and then initialize, which must succeed before
 * other requests are sent. Installing or updating runs under update_lock_: it finds the newest
 * release, runs npm, records the version and stops the shared app server so that the next call
 * starts the recorded one. Code holding update_lock_ may take control_mutex_, not the reverse.
 */
#include "edge-core/runtime_drivers/codex/codex.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/log/log.hpp"
#include "base/net/http_client.hpp"
#include "base/rt/select.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/runtime_drivers/codex/runtime.hpp"
#include "edge-core/bridges/runtime_process.hpp"
#include "edge-core/personal_runtimes/install.hpp"

namespace edge::personal_runtimes::codex {

namespace json = base::json;
namespace rt = base::rt;
namespace net = base::net;
using namespace std::chrono_literals;

namespace {

// Limits for the handshake, account and model requests, opening a thread, the version probe and
// the registry request, in that order.
constexpr auto kInitializeLimit = 60s;
constexpr auto kControlLimit = 60s;
constexpr auto kThreadLimit = 120s;
constexpr auto kProbeOutputLimit = 20s;
constexpr auto kRegistryLimit = 20s;
// At most one completed automatic update check an hour; a confirmed install ignores it.
constexpr auto kUpdateInterval = 3600s;
// 4 shifted left by 20 is 4,194,304 bytes, the most that is read of a registry answer.
constexpr std::size_t kReleaseBodyLimit = std::size_t{4} << 20;
constexpr std::string_view kUsagePath = "/codex/settings/usage";

// Gives null both for a missing key and for a value that is not a string. The pointer refers into
// value, so it must not outlive it.
const std::string* string_at(const json::Value& value, std::string_view key) {
  const json::Value* v = value.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// Resolves symbolic links so that two spellings of one folder compare equal. A path that cannot be
// resolved, for instance because it does not exist, keeps its own text. Trailing slashes go, but
// the size check leaves the root "/" intact.
std::string canonical_text(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  std::string text = ec ? path.string() : resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Whether npm can be started: a path that is an executable file, or a name found on PATH.
bool program_exists(std::string_view program) {
  const auto executable = [](const std::string& path) { return ::access(path.c_str(), X_OK) == 0; };
  // A slash means the name is a path already, so PATH is not searched.
  if (program.find('/') != std::string_view::npos) return executable(std::string(program));
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to the two standard folders; a PATH that is set but empty counts as
  // one empty entry.
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry stands for the current folder. "/bin::/usr/bin" is tried as "/bin", "." and
    // "/usr/bin".
    if (executable(fmt::format("{}/{}", dir.empty() ? "." : dir, program))) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

// Wraps every cause met while fetching, unpacking or recording a release in the same code and
// sentence, so callers see one kind of update failure.
ProviderFailure update_error_text(std::string_view cause) {
  return ProviderFailure(ProviderErrorCode::runtime_not_installed,
                         fmt::format("could not update the official Codex runtime: {}", cause));
}

// Places the found version against this driver's own bounds, kMinimumVersion and kTestedVersion;
// the comparison itself is shared with the other runtimes' code.
std::variant<RuntimeProbe::Supported, RuntimeProbe::NewerThanTested, RuntimeProbe::TooOld> version_verdict(
    const RuntimeVersion& found) {
  return personal_runtimes::version_verdict(found, kMinimumVersion, kTestedVersion);
}

// Compares resolved texts, so a link to the home, or the same path with a trailing slash, still
// counts as the same home.
bool same_home(const std::filesystem::path& reported, const std::filesystem::path& expected) {
  return canonical_text(reported) == canonical_text(expected);
}

CodexDriver::CodexDriver(Options options) : options_(std::move(options)) {}

// A destructor cannot await control_mutex_, so it cancels directly. The notification loop holds
// its own copy of the token and would otherwise outlive the driver.
CodexDriver::~CodexDriver() {
  if (control_) {
    control_->token.cancel();
    control_->connection.cancel();
  }
}

std::filesystem::path CodexDriver::home() const {
  return store::runtime_home(options_.homes, PersonalProvider::codex);
}

// Falls back to the bare executable name when no version is recorded, so a result here does not
// prove that a runtime is installed. run_to_completion finds that out by starting it.
std::string CodexDriver::installed_runtime_path() const {
  if (auto program = codex_runtime::read_current_version(options_.homes)) return program->string();
  return std::string(kExecutableName);
}

// Builds the environment for the isolated home before anything is spawned; if that fails, no
// process has been started. The caller owns the returned child.
std::expected<bridges::RuntimeChild, ProviderFailure> CodexDriver::prepare_launch(
    const std::filesystem::path& working_dir) const {
  auto env = store::runtime_environment(options_.homes, PersonalProvider::codex);
  if (!env) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::runtime_start_failed,
                                           fmt::format("prepare Codex home failed: {}", env.error().display())));
  }
  bridges::RuntimeCommand command;
  command.program = installed_runtime_path();
  command.args = {std::string(kServerArgument)};
  command.working_dir = working_dir;
  command.env = std::move(*env);
  return bridges::process::spawn_runtime(std::move(command));
}

// Performs the handshake in its fixed order: the initialize request, the check of the reply, then
// the initialized notification. On failure the connection is left open, so the caller has to
// cancel it.
rt::Task<std::expected<void, ProviderFailure>> CodexDriver::initialize(
    const bridges::jsonrpc::JsonRpcConnection& connection, rt::CancellationToken token) const {
  json::Value params(json::Object{
      {"capabilities", json::Object{{"experimentalApi", true}}},
      {"clientInfo",
       json::Object{{"name", "velmor_desktop"}, {"title", "Velmor Desktop"}, {"version", options_.client_version}}},
  });
  auto result = co_await connection.request("initialize", std::move(params), kInitializeLimit, std::move(token));
  if (!result) co_return std::unexpected(std::move(result.error()));
  // A tool working in another home would read and write the wrong account, so it is turned away
  // before the handshake completes. A reply without codexHome skips the comparison.
  if (const std::string* reported = string_at(*result, "codexHome"); reported != nullptr && !same_home(*reported, home())) {
    co_return std::unexpected(ProviderFailure(ProviderErrorCode::runtime_start_failed, kForeignHome));
  }
  co_return co_await connection.notify("initialized", json::Value());
}

// Returns copies of the shared app server's handles, starting it if needed. The mutex stays held
// through launch and handshake, so two callers arriving together get one process: the second waits
// and then finds control_ filled.
rt::Task<std::expected<CodexAppServer, ProviderFailure>> CodexDriver::with_app_server() {
  auto guard = co_await control_mutex_.lock();
  // A cancelled token marks an app server that is no longer usable, so it is replaced rather than
  // handed out.
  if (control_ && !control_->token.is_cancelled()) co_return *control_;
  std::error_code ec;
  auto working_dir = std::filesystem::temp_directory_path(ec);
  // The shared app server belongs to no workspace, so a temporary folder serves as its working
  // directory.
  if (ec) working_dir = "/tmp";
  auto child = prepare_launch(working_dir);
  if (!child) co_return std::unexpected(std::move(child.error()));
  auto [connection, incoming] = bridges::jsonrpc::JsonRpcConnection::spawn(std::move(*child));
  rt::CancellationToken token;
  auto ready = co_await initialize(connection, token);
  if (!ready) {
    // control_ is untouched at this point, so the next call simply tries to start again.
    connection.cancel();
    co_return std::unexpected(std::move(ready.error()));
  }
  auto account = std::make_shared<SharedAccountState>();
  // The loop, control_ and the callers share one account state and one token; cancelling that
  // token reaches all of them.
  rt::spawn(run_notification_loop(std::move(incoming), account, token));
  // What is left here is an entry whose token was already cancelled; its connection is closed
  // before the replacement overwrites it.
  if (control_) control_->connection.cancel();
  control_ = CodexAppServer{connection, account, token};
  co_return *control_;
}

// Takes control_mutex_ itself, so it must not be called with that lock held; logout, which holds
// it, repeats the same steps inline. Does nothing when no app server is running.
rt::Task<void> CodexDriver::stop_session() {
  auto guard = co_await control_mutex_.lock();
  if (!control_) co_return;
  control_->token.cancel();
  control_->connection.cancel();
  control_.reset();
}

namespace {

// Runs detached, so both parameters are taken by value: references would dangle once open_thread
// returns.
rt::Task<void> stop_on_cancel(bridges::jsonrpc::JsonRpcConnection connection, rt::CancellationToken token) {
  co_await token.cancelled();
  connection.cancel();
}

}  // namespace

// Asks the installed tool for its version, using a short-lived child apart from the app server.
// Nothing comes back if the environment, the start or the parsing fails, so callers cannot tell
// those cases apart.
rt::Task<std::optional<RuntimeVersion>> CodexDriver::run_to_completion() const {
  auto env = store::runtime_environment(options_.homes, PersonalProvider::codex);
  if (!env) co_return std::nullopt;
  bridges::RuntimeCommand command;
  command.program = installed_runtime_path();
  command.args = {std::string(kProbeArgument)};
  std::error_code ec;
  command.working_dir = std::filesystem::temp_directory_path(ec);
  if (ec) command.working_dir = "/tmp";
  command.env = std::move(*env);
  auto child = bridges::process::spawn_runtime(std::move(command));
  if (!child) co_return std::nullopt;
  // Taken before the child is moved away below, because the error output may be needed after it
  // has been shut down.
  const bridges::process::StderrTailHandle tail = child->stderr_tail();
  auto read = co_await rt::timeout(kProbeOutputLimit, bridges::process::output_lines(*child));
  // A timeout leaves no lines but does not return early, so the child is still shut down on the
  // next step.
  std::vector<std::string> lines = read ? std::move(*read) : std::vector<std::string>{};
  co_await bridges::process::shutdown_child(std::move(*child));
  std::string text = bridges::process::joined_lines(lines);
  // Error output is consulted only when the normal output is blank, so a warning printed beside a
  // proper version answer does not disturb the parse.
  if (base::text::trim(text).empty()) {
    co_await bridges::process::settle_stderr(tail);
    text = bridges::process::joined_lines(bridges::process::stderr_lines(tail));
  }
  co_return codex_runtime::parse_version(text);
}

// Asks the registry for the latest release and returns its version as text, which the caller uses
// for the folder name and for npm.
rt::Task<std::expected<std::string, ProviderFailure>> CodexDriver::fetch_release_version() const {
  net::HttpClient http(net::HttpClientOptions{.timeout = kRegistryLimit});
  net::HttpRequest request;
  request.url = fmt::format("{}/@openai/codex/latest", options_.registry_url);
  request.headers = {{"Accept", "application/json"}};
  auto response = co_await http.send(std::move(request));
  if (!response) co_return std::unexpected(update_error_text(response.error().text()));
  // An error status is reported by its own text; its body is not searched for a version.
  if (response->status() >= 400 && response->status() <= 599) {
    co_return std::unexpected(update_error_text(fmt::format("the registry answered {}", response->status_text())));
  }
  auto body = co_await response->read_all(kReleaseBodyLimit);
  if (!body) co_return std::unexpected(update_error_text(body.error().text()));
  auto version = codex_runtime::release_version(*body);
  if (!version) co_return std::unexpected(update_error_text(version.error()));
  co_return to_string(*version);
}

// Installs exactly the given version through npm. It does not check what npm left behind;
// install_or_update_runtime does that.
rt::Task<std::expected<void, ProviderFailure>> CodexDriver::run_npm_install(const std::string& version_text) const {
  const auto failed = [](std::string_view text) { return ProviderFailure(ProviderErrorCode::runtime_not_installed, text); };
  // Checked beforehand so that a missing npm gives a clear message, worded like an installer that
  // ended with exit code 1.
  if (!program_exists(options_.npm)) {
    co_return std::unexpected(failed(fmt::format("installer failed ({}): {}", install::exit_code_text(1), kNpmMissing)));
  }
  auto args = codex_runtime::npm_install_arguments(options_.homes, version_text);
  auto ran = co_await install::run_install_program(options_.npm, std::move(args));
  if (!ran) co_return std::unexpected(failed(ran.error()));
  co_return std::expected<void, ProviderFailure>{};
}

// With force false this is a quiet update that may decide to do nothing; with true it is the
// confirmed install, which skips the hourly limit, the first-install check and the tested-version
// ceiling. The lock is held to the end, so a second automatic call waits and then finds the check
// just recorded.
rt::Task<std::expected<void, ProviderFailure>> CodexDriver::install_or_update_runtime(bool force) {
  auto guard = co_await update_lock_.lock();
  auto clock = co_await rt::current_clock();
  if (!force) {
    // A check completed 10 minutes ago ends the call here, one 60 minutes old does not. Failures
    // below leave last_update_check_ alone, so the next call tries again at once.
    if (last_update_check_ && clock->now() - *last_update_check_ < kUpdateInterval) {
      co_return std::expected<void, ProviderFailure>{};
    }
    // Only the user's confirmation installs the runtime the first time.
    if (!codex_runtime::read_current_version(options_.homes)) co_return std::expected<void, ProviderFailure>{};
  }
  auto release_text = co_await fetch_release_version();
  if (!release_text) co_return std::unexpected(std::move(release_text.error()));
  // The dereference relies on fetch_release_version returning text made from an already parsed
  // version.
  const RuntimeVersion release = *codex_runtime::parse_release_version(*release_text);
  // An automatic update never moves past the newest version this driver was tested with.
  if (!force && release > kTestedVersion) {
    // Declining the release still counts as a completed check, so the registry is not asked again
    // for an hour.
    last_update_check_ = clock->now();
    co_return std::expected<void, ProviderFailure>{};
  }
  // Compares with what the tool itself answers, not with the record. Found 0.147.0 against release
  // 0.147.0 stops here; found 0.146.0 goes on.
  if (auto found = co_await run_to_completion(); found && *found >= release) {
    last_update_check_ = clock->now();
    co_return std::expected<void, ProviderFailure>{};
  }
  const auto folder = codex_runtime::version_folder(options_.homes, *release_text);
  if (auto made = base::fs::create_private_dirs(folder); !made) {
    co_return std::unexpected(update_error_text(made.error().message()));
  }
  // The version's folder may already hold the executable, for example when an earlier attempt
  // failed while recording it. Then npm is skipped and only the record is written.
  if (!codex_runtime::official_executable_path(folder)) {
    if (auto installed = co_await run_npm_install(*release_text); !installed) {
      co_return std::unexpected(std::move(installed.error()));
    }
    // npm can succeed without delivering an executable for this platform, so the result is looked
    // up again before it is recorded.
    if (!codex_runtime::official_executable_path(folder)) co_return std::unexpected(update_error_text(kNoPlatformRuntime));
  }
  // Written last, once the executable is in place, so a failed install leaves the earlier record
  // and the runtime it names in use.
  if (auto recorded = codex_runtime::write_current_version(options_.homes, release); !recorded) {
    co_return std::unexpected(update_error_text(recorded.error()));
  }
  // The running app server is still the old version; stopping it makes the next with_app_server
  // launch the recorded one.
  co_await stop_session();
  last_update_check_ = clock->now();
  co_return std::expected<void, ProviderFailure>{};
}

// An update failure is logged and swallowed, so listing models or opening a session goes on with
// the runtime already there.
rt::Task<void> CodexDriver::keep_installed_runtime() {
  auto updated = co_await install_or_update_runtime(false);
  if (!updated) base::log::warn(kLogTarget, kUpdateUnavailable, {{"error", updated.error().display()}});
}

// Installed here means that the tool answered with a readable version. Without one the verdict
// stays unset, and the probe still succeeds so that the install command can be shown.
Outcome<RuntimeProbe> CodexDriver::probe() {
  RuntimeProbe probe;
  probe.provider = PersonalProvider::codex;
  probe.version = co_await run_to_completion();
  probe.installed = probe.version.has_value();
  if (probe.version) probe.verdict = version_verdict(*probe.version);
  probe.docs_url = std::string(kDocsUrl);
  probe.install_command = codex_runtime::install_command_line(options_.homes, options_.npm);
  co_return probe;
}

// Without confirmation nothing is changed: the caller gets the command line to show. With it, the
// runtime is installed and then has to prove itself by answering its version.
Outcome<install::InstallOutcome> CodexDriver::install(bool confirmed) {
  if (!confirmed) {
    co_return install::InstallOutcome{
        install::InstallOutcome::ConfirmationRequired{codex_runtime::install_command_line(options_.homes, options_.npm)}};
  }
  if (auto installed = co_await install_or_update_runtime(true); !installed) {
    co_return std::unexpected(std::move(installed.error()));
  }
  // install_or_update_runtime returns early, without stopping the app server, when the found
  // version is new enough; this covers that path too.
  co_await stop_session();
  auto found = co_await run_to_completion();
  if (!found || *found < kMinimumVersion) {
    co_return std::unexpected(ProviderFailure(ProviderErrorCode::runtime_not_installed, kNoVersionAnswer));
  }
  // The same outcome is given for a fresh install and for one that was already up to date.
  co_return install::InstallOutcome{install::InstallOutcome::AlreadyInstalled{*found}};
}

Outcome<ConnectionVerification> CodexDriver::verify() {
  ConnectionVerification facts;
  auto found = co_await run_to_completion();
  // A runtime that gives no version is not an error: the untouched default facts are returned and
  // no app server is started.
  if (!found) co_return facts;
  auto app = co_await with_app_server();
  if (!app) co_return std::unexpected(std::move(app.error()));
  json::Value params(json::Object{});
  auto reply = co_await app->connection.request("account/read", std::move(params), kControlLimit, app->token);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const json::Value* account = reply->find("account");
  // A missing account and a null one both mean signed out.
  facts.status = account != nullptr && !account->is_null() ? ConnectionStatus::connected : ConnectionStatus::disconnected;
  facts.runtime_version = found;
  facts.account_label = account_label(account);
  facts.plan_label = plan_label(account);
  facts.capabilities = {"prompt.text",      "prompt.image",     "quota.rate_limits",
                        "auth.browser",     "auth.device_code", "session.load"};
  co_return facts;
}

// Starts a sign-in and returns what the user needs to finish it; it does not wait for the result.
// The key variant is refused before any app server is started.
Outcome<LoginHandle> CodexDriver::login(LoginFlow flow) {
  std::string type;
  if (std::holds_alternative<LoginFlow::Browser>(flow.value)) {
    type = "chatgpt";
  } else if (std::holds_alternative<LoginFlow::DeviceCode>(flow.value)) {
    type = "chatgptDeviceCode";
  } else {
    // The key's bytes are wiped when the flow is released.
    flow.value = LoginFlow::Browser{};
    co_return std::unexpected(ProviderFailure(
        ProviderErrorCode::unsupported_capability,
        fmt::format("{} is not supported by this provider runtime", "subscription-key login for Codex")));
  }
  auto app = co_await with_app_server();
  if (!app) co_return std::unexpected(std::move(app.error()));
  json::Value params(json::Object{{"type", type}});
  auto reply = co_await app->connection.request("account/login/start", std::move(params), kControlLimit, app->token);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  LoginHandle handle;
  if (const std::string* id = string_at(*reply, "loginId")) handle.login_id = *id;
  {
    // The lock was free during the request, so the app server may have been stopped since;
    // control_ is checked again before its state is touched.
    auto guard = co_await control_mutex_.lock();
    if (control_) {
      // The account mutex is a plain blocking lock taken inside control_mutex_; nothing may be
      // awaited while it is held.
      std::lock_guard lock(control_->account->mutex);
      control_->account->state.pending_login_id = handle.login_id;
      // Clears the result of an earlier attempt, which could otherwise be taken for the outcome of
      // this one.
      control_->account->state.login_succeeded.reset();
    }
  }
  const json::Value* url = reply->find("authUrl");
  // The two flows name their address differently; whichever the reply carries ends up in
  // handle.url.
  if (url == nullptr) url = reply->find("verificationUrl");
  if (url != nullptr && url->is_string()) handle.url = url->as_string();
  if (const std::string* code = string_at(*reply, "userCode")) handle.user_code = *code;
  co_return handle;
}

// Tells a running app server to sign out, ends it, then clears the isolated home. No app server is
// started just for this, and its answer is ignored because the home is cleared either way.
Outcome<void> CodexDriver::logout() {
  {
    auto guard = co_await control_mutex_.lock();
    if (control_) {
      CodexAppServer app = std::move(*control_);
      control_.reset();
      json::Value params(json::Object{});
      (void)co_await app.connection.request("account/logout", std::move(params), kControlLimit, app.token);
      // Cancelled after the request, since the request itself runs under this token.
      app.token.cancel();
      app.connection.cancel();
    }
  }
  if (auto cleared = store::clear_runtime_home(options_.homes, PersonalProvider::codex); !cleared) {
    co_return std::unexpected(ProviderFailure(ProviderErrorCode::unknown_provider_error,
                                              fmt::format("remove Codex home failed: {}", cleared.error().display())));
  }
  co_return std::expected<void, ProviderFailure>{};
}

// Prefers the windows in the reply, then those kept in the shared account state, and last a link
// to the usage page. A refused request, as when signed out, is returned as an error and reaches
// neither fallback.
Outcome<QuotaReport> CodexDriver::quota() {
  auto app = co_await with_app_server();
  if (!app) co_return std::unexpected(std::move(app.error()));
  json::Value no_params;
  auto reply = co_await app->connection.request("account/rateLimits/read", std::move(no_params), kControlLimit, app->token);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::vector<UsageWindow> windows = parse_rate_limits(*reply);
  if (windows.empty()) {
    auto guard = co_await control_mutex_.lock();
    if (control_) {
      std::lock_guard lock(control_->account->mutex);
      for (const auto& [id, window] : control_->account->state.usage_windows) windows.push_back(window);
    }
  }
  if (windows.empty()) co_return QuotaReport{fmt::format("{}{}", options_.account_web_url, kUsagePath)};
  co_return QuotaReport{std::move(windows)};
}

// Follows nextCursor page by page on the shared app server and joins the models in the order
// received. An error on a later page discards those already gathered.
rt::Task<std::expected<std::vector<CodexModel>, ProviderFailure>> CodexDriver::list_codex_models() {
  auto app = co_await with_app_server();
  if (!app) co_return std::unexpected(std::move(app.error()));
  std::vector<CodexModel> models;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (;;) {
    // The first request carries a null cursor; later ones carry the cursor of the page before.
    json::Value params(json::Object{
        {"cursor", cursor ? json::Value(*cursor) : json::Value()}, {"includeHidden", false}, {"limit", 100}});
    auto page = co_await app->connection.request("model/list", std::move(params), kControlLimit, app->token);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (const json::Value* data = page->find("data"); data != nullptr && data->is_array()) {
      auto read = models_from_value(data->as_array());
      std::move(read.begin(), read.end(), std::back_inserter(models));
    }
    const std::string* next = string_at(*page, "nextCursor");
    if (next == nullptr || next->empty()) co_return models;
    // A cursor seen before would make the loop run forever. With cursors "a", "b", "a" the third
    // page ends in a protocol error.
    if (!seen.insert(*next).second) {
      co_return std::unexpected(ProviderFailure(ProviderErrorCode::protocol_mismatch, kRepeatedCursor));
    }
    cursor = *next;
  }
}

// Stops the shared app server first, so the list comes from a freshly started process.
// resolve_model calls list_codex_models directly and leaves the running one in place.
Outcome<std::vector<RuntimeModel>> CodexDriver::list_models() {
  co_await keep_installed_runtime();
  co_await stop_session();
  co_return co_await list_codex_models();
}

// A model named in the spec is kept without asking the tool. Otherwise the first default in the
// list is filled in; with no default the spec goes on without a model.
rt::Task<std::expected<SessionSpec, ProviderFailure>> CodexDriver::resolve_model(SessionSpec spec) {
  if (spec.model) co_return spec;
  auto models = co_await list_codex_models();
  if (!models) co_return std::unexpected(std::move(models.error()));
  for (const auto& model : *models) {
    if (model.is_default) {
      spec.model = model.id;
      break;
    }
  }
  co_return spec;
}

// Shared by start and resume, which differ in whether resume_id is set. Each failure after the
// connection exists cancels it before returning, so no process is left behind without a session.
Outcome<std::shared_ptr<RuntimeSession>> CodexDriver::open_thread(std::optional<std::string> resume_id,
                                                                  SessionSpec spec) {
  // Comes before the launch, so that the new session already runs on an updated runtime.
  co_await keep_installed_runtime();
  auto resolved = co_await resolve_model(std::move(spec));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const SessionSpec& request = *resolved;
  // A child of the run's token lets the run's cancellation reach this session; without governance
  // the session gets an independent token.
  rt::CancellationToken token = request.governance ? request.governance->cancel.child() : rt::CancellationToken();

  auto child = prepare_launch(request.workspace);
  if (!child) co_return std::unexpected(std::move(child.error()));
  // Taken before the child moves into the connection; the session pump receives it through the
  // context.
  const bridges::process::StderrTailHandle tail = child->stderr_tail();
  auto [connection, incoming] = bridges::jsonrpc::JsonRpcConnection::spawn(std::move(*child));
  if (auto ready = co_await initialize(connection, token); !ready) {
    connection.cancel();
    co_return std::unexpected(std::move(ready.error()));
  }
  auto events = rt::broadcast<NormalizedProviderEvent>(kEventCapacity);
  const char* method = resume_id ? "thread/resume" : "thread/start";
  json::Value params = thread_params(resume_id, request);
  auto opened = co_await connection.request(method, std::move(params), kThreadLimit, token);
  if (!opened) {
    connection.cancel();
    co_return std::unexpected(std::move(opened.error()));
  }
  const json::Value* id = pointer(*opened, "/thread/id");
  std::string thread_id;
  if (id != nullptr && id->is_string()) {
    thread_id = id->as_string();
  } else if (resume_id) {
    // A resumed thread already has a known id, so a reply without one is accepted. A new thread
    // without an id could not be resumed later and is refused below.
    thread_id = *resume_id;
  } else {
    connection.cancel();
    co_return std::unexpected(ProviderFailure(ProviderErrorCode::protocol_mismatch, kNoThreadId));
  }
  // The run's cancellation ends the session and its runtime; a closed session ends this watch too.
  rt::spawn(stop_on_cancel(connection, token));
  PumpContext context{connection, events, std::make_shared<TurnTable>(), token, tail, request.governance,
                      request.cloud_tools};
  std::shared_ptr<RuntimeSession> session = spawn_session_pump(std::move(thread_id), std::move(context), std::move(incoming));
  co_return session;
}

Outcome<std::shared_ptr<RuntimeSession>> CodexDriver::start_session(SessionSpec spec) {
  co_return co_await open_thread(std::nullopt, std::move(spec));
}

Outcome<std::shared_ptr<RuntimeSession>> CodexDriver::resume_session(std::string provider_session_id, SessionSpec spec) {
  co_return co_await open_thread(std::move(provider_session_id), std::move(spec));
}

// Ends only the shared app server. Sessions from open_thread have their own processes and are
// closed through their own handles or their run's cancellation.
Outcome<void> CodexDriver::shutdown() {
  co_await stop_session();
  co_return std::expected<void, ProviderFailure>{};
}

}  // namespace edge::personal_runtimes::codex
