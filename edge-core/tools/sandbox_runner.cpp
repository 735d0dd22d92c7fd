/*
 * Turns one run into a platform::sandbox request, awaits it and maps the outcome to the tool's
 * result. The limits and the pinned digest are passed on unchanged, and the data folder is settled
 * anew for each run.
 */
#include "edge-core/tools/sandbox_runner.hpp"

#include <utility>

#include "base/text/utf8.hpp"
#include "edge-core/config/config.hpp"
#include "platform/child_environment.hpp"
#include "platform/sandbox.hpp"

namespace edge::tools {

LinuxSandboxRunner::LinuxSandboxRunner(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

base::rt::Task<std::expected<sandbox_tools::SandboxExecResult, std::string>> LinuxSandboxRunner::run(
    std::filesystem::path executable, std::vector<std::string> arguments, std::uint32_t max_runtime_secs,
    std::uint32_t memory_limit_mb, std::string pinned_sha256) const {
  platform::sandbox::Request request;
  request.run_root = data_dir_;
  // With no folder configured, discovery runs here on each call, and its failure ends the run
  // before a program is started.
  if (request.run_root.empty()) {
    auto paths = config::EdgePaths::discover();
    if (!paths) co_return std::unexpected(paths.error().display());
    request.run_root = paths->data_dir;
  }
  request.program = std::move(executable);
  request.pinned_sha256 = std::move(pinned_sha256);
  request.arguments = std::move(arguments);
  request.max_runtime_secs = max_runtime_secs;
  request.memory_limit_mb = memory_limit_mb;
  // The node's own environment may hold tokens; the program sees the allowlisted variables only.
  const auto env = platform::child_environment::allowed_environment();
  for (const auto& [name, value] : env.vars()) request.environment.emplace_back(name, value.value);

  auto outcome = co_await platform::sandbox::run(std::move(request));
  // Only a failed sandbox call becomes an error; a non-zero exit code or a timeout travels inside
  // the result.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  sandbox_tools::SandboxExecResult result;
  result.exit_code = outcome->exit_code;
  // A program may write bytes that are not valid UTF-8, so the output is decoded lossily rather
  // than refused.
  result.stdout_text = base::text::decode_lossy(outcome->stdout_output.bytes);
  result.stderr_text = base::text::decode_lossy(outcome->stderr_output.bytes);
  result.timed_out = outcome->timed_out;
  // One flag covers both streams: it is set when either was cut.
  result.output_truncated = outcome->stdout_output.truncated || outcome->stderr_output.truncated;
  result.appcontainer = true;
  result.network_capabilities = 0;
  co_return result;
}

}  // namespace edge::tools
