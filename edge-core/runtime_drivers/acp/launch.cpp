/*
 * Prepares and starts the child processes that an AcpSettings descriptor describes, and reads what
 * they print. For a normal launch, base_environment sets up the home and PATH, kimi_environment
 * adds provider variables, and launch_command joins that with the arguments and spawns. Version
 * probes and prerequisite checks stop at base_environment, so they need no key. Sign-in works
 * differently: a background pump task owns the child, feeds its output into shared LoginHints, and
 * ends on end of output or on cancellation of a shared token.
 */
#include "edge-core/runtime_drivers/acp/launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/rt/select.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/runtime_drivers/codex/runtime.hpp"

namespace edge::personal_runtimes::acp {

namespace rt = base::rt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNeedsKey = "MiniMax needs a Token Plan Subscription Key";

// Tells an unset variable (nullopt) from one set to an empty string. The view points into the
// process environment, so it must be used before anything changes that variable.
std::optional<std::string_view> process_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The error_code overload keeps a bad temporary folder setting from throwing; /tmp is used
// instead.
fs::path temp_folder() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

}  // namespace

std::expected<platform::child_environment::RuntimeEnvironment, ProviderFailure> base_environment(
    const AcpSettings& settings) {
  auto env = store::runtime_environment(settings.homes, settings.descriptor->provider);
  if (!env) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::runtime_start_failed,
                                           fmt::format("prepare runtime home failed: {}", env.error().display())));
  }
  // The install folder goes first so that its executables win over those of the same name
  // elsewhere. With bin /h/bin and PATH /usr/bin the result is /h/bin:/usr/bin. A missing or empty
  // PATH gives just /h/bin, because a trailing colon would make the shell search the current
  // folder too.
  if (auto bin = install_bin(*settings.descriptor, settings.homes)) {
    const auto* path = env->find("PATH");
    std::string value = bin->string();
    if (path != nullptr && !path->value.empty()) value += ":" + path->value;
    env->insert("PATH", value);
  }
  return std::move(*env);
}

std::expected<platform::child_environment::RuntimeEnvironment, ProviderFailure> kimi_environment(
    const AcpSettings& settings) {
  const RuntimeDescriptor& d = *settings.descriptor;
  auto env = base_environment(settings);
  if (!env) return env;
  for (const auto& [name, value] : d.extra_env) env->insert(name, value);
  // An unset or non-UTF-8 value is skipped and does not fail the launch.
  if (d.provider == PersonalProvider::kimi || d.provider == PersonalProvider::minimax) {
    if (auto shell = process_variable("KIMI_SHELL_PATH"); shell && base::text::is_valid_utf8(*shell)) {
      env->insert("KIMI_SHELL_PATH", *shell);
    }
  }
  if (d.provider == PersonalProvider::minimax) {
    // Two checks are needed: the source itself may be absent, or present but hold nothing
    // callable. Either way the call below would be invalid, so the launch ends with
    // authentication_required.
    if (!settings.key_source || !*settings.key_source) {
      return std::unexpected(ProviderFailure(ProviderErrorCode::authentication_required, kNeedsKey));
    }
    auto key = (*settings.key_source)();
    if (!key) return std::unexpected(std::move(key.error()));
    env->insert_secret("KIMI_MODEL_API_KEY", *key);
    // The wipe has to follow insert_secret, which still reads the key. It clears this local copy
    // as soon as it is no longer needed.
    base::crypto::wipe(*key);
    env->insert("KIMI_MODEL_NAME", kMinimaxModel);
    env->insert("KIMI_MODEL_PROVIDER_TYPE", "openai");
    env->insert("KIMI_MODEL_BASE_URL", kMinimaxBaseUrl);
    env->insert("KIMI_MODEL_DISPLAY_NAME", kMinimaxDisplayName);
    env->insert("KIMI_DISABLE_TELEMETRY", "1");
  }
  return env;
}

// The sandbox flag and its value are two separate arguments placed ahead of launch_args: flag F,
// mode M and launch_args a, b give F M a b. Without a sandbox entry, writable changes nothing.
std::vector<std::string> launch_arguments(const RuntimeDescriptor& d, bool writable) {
  std::vector<std::string> args;
  if (d.sandbox) {
    args.emplace_back(d.sandbox->flag);
    args.emplace_back(writable ? d.sandbox->writable : d.sandbox->read_only);
  }
  for (auto arg : d.launch_args) args.emplace_back(arg);
  return args;
}

std::expected<bridges::RuntimeChild, ProviderFailure> launch_command(const AcpSettings& settings,
                                                                     const fs::path& folder, bool writable) {
  // An environment error, such as a missing key, returns here before any process exists.
  auto env = kimi_environment(settings);
  if (!env) return std::unexpected(std::move(env.error()));
  bridges::RuntimeCommand command;
  command.program = std::string(settings.descriptor->executable);
  command.args = launch_arguments(*settings.descriptor, writable);
  command.working_dir = folder;
  command.env = std::move(*env);
  return bridges::process::spawn_runtime(std::move(command));
}

std::optional<RuntimeVersion> read_version(std::string_view text) { return codex_runtime::parse_version(text); }

// Runs a command to its end or to the limit and returns its text. Only a failed spawn is an error:
// a timeout still returns a string, possibly empty, and the exit status is not examined. The
// parameters are taken by value so they live in the coroutine frame across suspensions.
rt::Task<std::expected<std::string, ProviderFailure>> run_runtime_command(
    std::string program, std::vector<std::string> args, platform::child_environment::RuntimeEnvironment env,
    rt::Duration limit) {
  bridges::RuntimeCommand command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.working_dir = temp_folder();
  command.env = std::move(env);
  auto child = bridges::process::spawn_runtime(std::move(command));
  if (!child) co_return std::unexpected(std::move(child.error()));
  // Taken now because child is moved into shutdown_child before the tail is read.
  auto tail = child->stderr_tail();
  auto collected = co_await rt::timeout(limit, bridges::process::output_lines(*child));
  co_await bridges::process::shutdown_child(std::move(*child));
  // On a timeout collected is empty, so lines read so far are dropped and the standard error
  // fallback applies. The same fallback serves programs that print their version there.
  std::string out = collected ? bridges::process::joined_lines(*collected) : std::string();
  if (base::text::is_blank(out)) {
    co_await bridges::process::settle_stderr(tail);
    out = bridges::process::joined_lines(bridges::process::stderr_lines(tail));
  }
  co_return out;
}

// Every failure, from environment to unreadable version text, becomes nullopt. The settings are
// held by reference and must outlive the start of the task.
rt::Task<std::optional<RuntimeVersion>> probe_version(const AcpSettings& settings) {
  auto env = base_environment(settings);
  if (!env) co_return std::nullopt;
  std::vector<std::string> args(settings.descriptor->probe_args.begin(), settings.descriptor->probe_args.end());
  auto output = co_await run_runtime_command(std::string(settings.descriptor->executable), std::move(args),
                                             std::move(*env), 20s);
  if (!output) co_return std::nullopt;
  co_return read_version(*output);
}

namespace {

// stat follows symbolic links, so a link to a regular file counts, while a folder does not, even
// though it may carry the execute bit.
bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps empty pieces: "a::b" gives "a", "", "b", and empty text gives one empty piece. The pieces
// are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

bool find_on_path(std::string_view executable, std::optional<std::string_view> path_value) {
  if (!path_value) return false;
  for (auto dir : split(*path_value, ':')) {
    if (dir.empty()) continue;  // never the current folder
    const fs::path candidate = fs::path(dir) / executable;
    if (regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Takes semicolon-separated lists and tries every extension in one folder before moving to the
// next: "node" is tried as node.EXE, node.CMD, then node.BAT by default. An empty piece in the
// extension list tests the bare name. No execute permission is checked here.
bool find_on_path_with_extensions(std::string_view executable, std::optional<std::string_view> path_value,
                                  std::optional<std::string_view> pathext_value) {
  if (!path_value) return false;
  std::string_view extensions = ".EXE;.CMD;.BAT";
  if (pathext_value && base::text::is_valid_utf8(*pathext_value)) extensions = *pathext_value;
  const auto exts = split(extensions, ';');
  for (auto dir : split(*path_value, ';')) {
    if (dir.empty()) continue;
    for (auto ext : exts) {
      if (regular_file(fs::path(dir) / fmt::format("{}{}", executable, ext))) return true;
    }
  }
  return false;
}

std::vector<Prerequisite> missing_prerequisites(std::span<const Prerequisite> prerequisites,
                                                std::optional<std::string_view> path_value) {
  std::vector<Prerequisite> missing;
  for (const auto& p : prerequisites) {
    if (!find_on_path(p.executable, path_value)) missing.push_back(p);
  }
  return missing;
}

// Searches the PATH a child would get, so tools in the install folder count as present. If the
// environment cannot be prepared, path stays empty and every prerequisite is reported missing.
std::vector<Prerequisite> missing_prerequisites(const AcpSettings& settings) {
  const auto& prerequisites = settings.descriptor->prerequisites;
  if (prerequisites.empty()) return {};
  auto env = base_environment(settings);
  std::optional<std::string_view> path;
  if (env) {
    // This view points into env, which therefore has to stay alive until the search below returns.
    if (const auto* found = env->find("PATH")) path = found->value;
  }
  return missing_prerequisites(prerequisites, path);
}

struct SignInProcess::Pump {
  rt::JoinHandle<void> task;
};

namespace {

rt::Task<void> pump_output(bridges::RuntimeChild child, std::shared_ptr<LoginHints> hints, rt::CancellationToken stop) {
  for (;;) {
    auto next = child.next_line();
    auto stopped = stop.cancelled();
    // Racing the read against the token lets a stop interrupt a child that is silent. Index 1
    // means the token won, and the loop ends without recording standard error.
    auto got = co_await rt::race(std::move(next), std::move(stopped));
    if (got.index() == 1) break;
    auto& line = std::get<0>(got);
    if (!line) {
      // The output has ended: what went to standard error comes last.
      co_await bridges::process::settle_stderr(child.stderr_tail());
      for (const auto& err : bridges::process::take_stderr_lines(child.stderr_tail())) record_output_line(err, *hints);
      break;
    }
    record_output_line(*line, *hints);
  }
  // Both ways out of the loop lead here, so the child is shut down after a stop as well as after
  // its output ends.
  co_await bridges::process::shutdown_child(std::move(child));
}

}  // namespace

std::unique_ptr<SignInProcess> SignInProcess::start(bridges::RuntimeChild child, std::shared_ptr<LoginHints> hints) {
  std::unique_ptr<SignInProcess> process(new SignInProcess(hints));
  process->pump_ = std::make_shared<Pump>();
  // The child moves into the task, while hints and the stop token are shared with the process
  // object.
  process->pump_->task = rt::spawn(pump_output(std::move(child), std::move(hints), process->stop_));
  return process;
}

// A destructor cannot await, so this just signals the pump. Use stop() when the child must be gone
// before going on.
SignInProcess::~SignInProcess() { stop_.cancel(); }

// Cancelling comes first; otherwise the join would last until the child closed its output. The
// local pump copy keeps the task handle alive during the wait.
rt::Task<void> SignInProcess::stop() {
  stop_.cancel();
  auto pump = pump_;
  if (pump && pump->task.valid()) (void)co_await pump->task.join();
}

// The slot is emptied before the first suspension, so a second call made during the wait finds
// nothing to stop.
rt::Task<void> stop_sign_in_process(std::unique_ptr<SignInProcess>& slot) {
  auto process = std::move(slot);
  slot.reset();
  if (process) co_await process->stop();
}

}  // namespace edge::personal_runtimes::acp
