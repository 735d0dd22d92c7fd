/*
 * Serves a model's request to run a granted program. The call checks the arguments, asks the
 * policy and hashes the file, then repeats the policy check and the hash before it hands the
 * resolved path, the limits and the digest to the runner. An argument or policy refusal, a change
 * between the two passes, or a cancellation seen in time ends the call before the runner is
 * reached. After a run the audit record is written first, and only then does the result go back.
 */
#include "edge-core/tools/sandbox_tools.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/crypto/digest.hpp"
#include "base/fs/files.hpp"
#include "base/rt/blocking.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/to_value.hpp"
#include "edge-core/tools/sandbox_runner.hpp"
#include "edge-core/tools/policy.hpp"
#include "edge-core/tools/tool_audit.hpp"

namespace edge::tools::sandbox_tools {

namespace json = base::json;
namespace rt = base::rt;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view read_failed = "read executable failed: ";
constexpr std::string_view tool_name = "sandbox_exec";
constexpr std::string_view grant_changed = "sandbox grant changed before execution; execution rejected";
constexpr std::string_view executable_changed = "sandbox executable changed before execution; execution rejected";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The argument vector, or the text that refuses it. An absent "arguments" is an empty vector.
std::expected<std::vector<std::string>, std::string> argument_vector(const json::Value& arguments) {
  std::vector<std::string> out;
  // The call has already refused a value that is not an object, since no "executable" can be found
  // in one; the test here keeps find() from being used on another kind of value.
  const json::Value* given = arguments.is_object() ? arguments.find("arguments") : nullptr;
  // Only a missing key counts as absent. An explicit null is a given value and is refused below as
  // not an array.
  if (given == nullptr) return out;
  // Running a program without the arguments the model meant would be worse than refusing the call.
  if (!given->is_array()) return fail("arguments must be an array of strings");
  for (const auto& item : given->as_array()) {
    if (!item.is_string()) return fail("arguments must contain only strings");
    out.push_back(item.as_string());
  }
  // The order of the checks decides which text the model sees: 129 arguments, one of them with a
  // NUL, are refused for their count.
  if (out.size() > kMaxArguments) return fail(fmt::format("too many arguments (max {})", kMaxArguments));
  std::size_t total = 0;
  for (const auto& a : out) {
    // Program arguments are NUL-terminated strings, so the program would see "a\0b" as just "a".
    if (a.find('\0') != std::string::npos) return fail("arguments cannot contain NUL");
  }
  for (const auto& a : out) total += a.size();
  // Sizes are UTF-8 bytes without terminators: 65534 letters plus one two-byte character make
  // 65536 and pass, one byte more is refused.
  if (total > kMaxArgumentBytes) return fail(fmt::format("arguments are too large (max {} bytes)", kMaxArgumentBytes));
  return out;
}

// The whole file is read, so the digest goes to the blocking pool.
rt::Task<std::expected<std::string, std::string>> hash_file(fs::path path) {
  // The job owns its path, because it runs on another thread than this coroutine.
  auto job = [path = std::move(path)] { return executable_sha256(path); };
  auto hashed = co_await rt::spawn_blocking(std::move(job));
  // This covers a failure of the blocking job itself. A read error sits one level deeper, in the
  // value returned below, and already carries the same prefix.
  if (!hashed) co_return std::unexpected(std::string(read_failed).append(hashed.error().message()));
  co_return std::move(*hashed);
}

// The run as a task of its own: once started it ends and cleans up even when the call is abandoned.
rt::Task<std::expected<SandboxExecResult, std::string>> run_owned(std::shared_ptr<const SandboxRunner> runner,
                                                                  fs::path executable, std::vector<std::string> arguments,
                                                                  std::uint32_t max_runtime_secs,
                                                                  std::uint32_t memory_limit_mb, std::string digest) {
  // The parameters are taken by value, so the coroutine frame owns them and keeps the runner alive
  // until the run ends.
  co_return co_await runner->run(std::move(executable), std::move(arguments), max_runtime_secs, memory_limit_mb,
                                 std::move(digest));
}

json::Value audit_detail(const std::string& action_id, const std::string& digest,
                         const std::vector<std::string>& arguments, const SandboxExecResult& result,
                         const records::SandboxGrant& grant) {
  json::Array argument_digests;
  // One digest per argument, in order and with empty ones included, so a known argument can be
  // matched against the record although its text is not kept.
  for (const auto& a : arguments) argument_digests.emplace_back(base::crypto::sha256_hex(a));
  json::Object o;
  edge::to_value::field_string(o, "action_id", action_id);
  edge::to_value::field_string(o, "executable_sha256", digest);
  edge::to_value::field_u64(o, "argument_count", arguments.size());
  o.insert_or_assign("argument_sha256", std::move(argument_digests));
  edge::to_value::field_bool(o, "arguments_retained", false);
  edge::to_value::field_u32(o, "exit_code", result.exit_code);
  edge::to_value::field_bool(o, "timed_out", result.timed_out);
  edge::to_value::field_bool(o, "output_truncated", result.output_truncated);
  edge::to_value::field_bool(o, "appcontainer", result.appcontainer);
  edge::to_value::field_u32(o, "network_capabilities", result.network_capabilities);
  // The limits come from the grant and the other run facts from the result, so the record shows
  // what was allowed beside what happened.
  edge::to_value::field_u32(o, "memory_limit_mb", grant.memory_limit_mb);
  edge::to_value::field_u32(o, "max_runtime_secs", grant.max_runtime_secs);
  return o;
}

}  // namespace

// Reads the file into memory before hashing, so it blocks for as long as the read takes; inside a
// coroutine go through hash_file.
std::expected<std::string, std::string> executable_sha256(const std::filesystem::path& path) {
  auto bytes = base::fs::read_file(path);
  if (!bytes) return std::unexpected(std::string(read_failed).append(bytes.error().system_text()));
  return base::crypto::sha256_hex(*bytes);
}

base::json::Value SandboxExecResult::to_value() const {
  base::json::Object o;
  edge::to_value::field_u32(o, "exit_code", exit_code);
  edge::to_value::field_string(o, "stdout", stdout_text);
  edge::to_value::field_string(o, "stderr", stderr_text);
  edge::to_value::field_bool(o, "timed_out", timed_out);
  edge::to_value::field_bool(o, "output_truncated", output_truncated);
  edge::to_value::field_bool(o, "appcontainer", appcontainer);
  edge::to_value::field_u32(o, "network_capabilities", network_capabilities);
  return o;
}

SandboxExecTool::SandboxExecTool(std::shared_ptr<const SandboxRunner> runner) : runner_(std::move(runner)) {}

llm::ToolDefinition SandboxExecTool::definition() const {
  json::Object properties{
      {"executable",
       json::Object{{"description", "Exact absolute executable path from the sandbox grant"}, {"type", "string"}}},
      {"arguments", json::Object{{"description", "Argument vector; never interpreted by a shell"},
                                 {"items", json::Object{{"type", "string"}}},
                                 {"type", "array"}}},
  };
  return {std::string(tool_name),
          "Run one explicitly granted program in a fresh, network-disabled sandbox limited to one process, with a "
          "memory limit, timeout, and capped output. No shell is used.",
          std::nullopt,
          json::Object{{"properties", std::move(properties)},
                       {"required", json::Array{json::Value("executable")}},
                       {"type", "object"}}};
}

rt::Task<ToolResult> SandboxExecTool::call(const ToolContext& context, json::Value arguments) const {
  // Tested before the arguments, so a cancelled run gets this text even for a malformed call.
  if (context.cancel.is_cancelled()) co_return fail("run cancelled");
  const json::Value* executable = arguments.is_object() ? arguments.find("executable") : nullptr;
  if (executable == nullptr || !executable->is_string() || executable->as_string().empty()) {
    co_return fail("missing required parameter: executable");
  }
  const std::string written = executable->as_string();
  auto argv = argument_vector(arguments);
  if (!argv) co_return std::unexpected(std::move(argv.error()));

  // The written path may be a link; from here on the call works with the path that the policy
  // returns.
  auto first = policy::check_sandbox_executable(*context.denylist, context.grants, fs::path(written));
  if (!first) {
    const auto& denial = first.error();
    // Here the refusal goes through deny(), which supplies the text for the model; the later
    // refusals return a fixed text directly.
    co_return std::unexpected(co_await deny(context, std::string(tool_name), written, denial.code, denial.display()));
  }
  auto first_digest = co_await hash_file(first->executable);
  if (!first_digest) co_return std::unexpected(std::move(first_digest.error()));
  const std::string action_id = base::text::Uuid::new_v4().to_string();

  // Time has passed while the file was hashed, so the policy is asked again. It gets the path from
  // the first check, so the path the model wrote is not resolved a second time.
  auto second = policy::check_sandbox_executable(*context.denylist, context.grants, first->executable);
  if (!second) co_return fail(grant_changed);
  // A grant that still exists but now has other limits also ends the call, so the run goes under
  // the limits of both checks.
  if (second->max_runtime_secs != first->max_runtime_secs || second->memory_limit_mb != first->memory_limit_mb) {
    co_return fail(executable_changed);
  }
  auto second_digest = co_await hash_file(second->executable);
  if (!second_digest) co_return std::unexpected(std::move(second_digest.error()));
  // From here both digests are equal, so the one pinned for the runner and the one written to the
  // audit record are the same.
  if (*second_digest != *first_digest) co_return fail(executable_changed);
  // The last look at the cancel flag: once the run is spawned, this call waits for its end and
  // records it.
  if (context.cancel.is_cancelled()) co_return fail("run cancelled before execution");

  // `argv` is copied, not moved, because the audit detail needs it after the run.
  auto run = run_owned(runner_, second->executable, *argv, second->max_runtime_secs, second->memory_limit_mb,
                       *second_digest);
  auto handle = rt::spawn(std::move(run));
  auto joined = co_await handle.join();
  // Two layers can fail: first the spawned task itself, then the run inside it, whose text is
  // passed on unchanged. Neither case reaches the audit below.
  if (!joined) co_return std::unexpected(fmt::format("sandbox broker task failed: {}", joined.error().message()));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  // Refers into `joined`, which stays in this coroutine's frame until the return.
  const SandboxExecResult& result = **joined;

  auto detail = audit_detail(action_id, *first_digest, *argv, result, *second);
  // The target is the path the policy resolved, not the one the model wrote. A timeout changes the
  // outcome word only; it is still a completed run with a result.
  auto audited = co_await audit_tool_call(context, std::string(tool_name), policy::path_text(first->executable),
                                          result.timed_out ? "timed_out" : "executed", std::move(detail));
  // The program has already run at this point; its output is withheld and the model gets the audit
  // error instead.
  if (!audited) co_return std::unexpected(std::move(audited.error()));
  co_return result.to_value();
}

}  // namespace edge::tools::sandbox_tools
