/*
 * Tests the file digest and the sandbox tool, first with a recording runner and then with the real
 * one. The recording runner shows what the tool hands over, and whether it gets that far, without
 * starting a program. The fixture's audit records show which calls leave a trace. The last tests
 * put the real runner behind the recorder, so they start programs such as printf, sleep and env
 * from /usr/bin and need a system on which the sandbox works.
 */
#include "edge-core/tools/sandbox_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/crypto/digest.hpp"
#include "base/json/writer.hpp"
#include "edge-core/tools/sandbox_runner.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_context.hpp"

namespace edge::tools::sandbox_tools {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace rt = base::rt;

TEST(ExecutableSha256, HashesTheWholeFile) {
  test_support::TempDir dir;
  const auto empty = dir.path() / "empty";
  const auto program = dir.path() / "program";
  std::ofstream(empty).close();
  // Makes 100003 bytes; the different ending means that a digest which stopped early would not
  // match.
  std::ofstream(program, std::ios::binary) << std::string(100000, 'x') << "abc";

  EXPECT_EQ(executable_sha256(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Larger than one read, so the digest covers every chunk (hashlib.sha256 of the same bytes).
  EXPECT_EQ(executable_sha256(program), "68a21a6c380b69537b02c7f8f33ec306d70c66700e50255d9ecab76e5f4ed639");
}

TEST(ExecutableSha256, ReadErrors) {
  test_support::TempDir dir;
  // The expected texts end in the system's own wording for a missing file and for reading a
  // directory, and they do not name the path.
  const std::pair<std::filesystem::path, std::string_view> cases[] = {
      {dir.path() / "missing", "read executable failed: No such file or directory"},
      {dir.path(), "read executable failed: Is a directory"},
  };
  for (const auto& [path, text] : cases) {
    auto result = executable_sha256(path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error(), text);
  }
}

// Records every run it is asked for and answers as told; `before` runs first (to change the world mid-call).
class RecordingRunner final : public SandboxRunner {
 public:
  // What one run was given, kept so that a test can compare it after the call.
  struct Call {
    fs::path executable;
    std::vector<std::string> arguments;
    std::uint32_t max_runtime_secs = 0;
    std::uint32_t memory_limit_mb = 0;
    std::string pinned_sha256;
  };

  rt::Task<std::expected<SandboxExecResult, std::string>> run(fs::path executable, std::vector<std::string> arguments,
                                                               std::uint32_t max_runtime_secs,
                                                               std::uint32_t memory_limit_mb,
                                                               std::string pinned_sha256) const override {
    // Recorded as copies before anything else, because the values are moved on to the delegate
    // below, and so that a run which then fails still counts.
    calls.push_back({executable, arguments, max_runtime_secs, memory_limit_mb, pinned_sha256});
    // Runs after the tool has finished both of its passes and before the delegate starts, which is
    // the gap that the replacement test needs.
    if (before) before();
    if (delegate) {
      co_return co_await delegate->run(std::move(executable), std::move(arguments), max_runtime_secs, memory_limit_mb,
                                       std::move(pinned_sha256));
    }
    co_return answer;
  }

  // The interface's run() is const, so the list has to be mutable to be filled from it.
  mutable std::vector<Call> calls;
  std::function<void()> before;
  std::shared_ptr<const SandboxRunner> delegate;
  // Exit code 7 differs from the default of 0, so a result that was not taken from the runner
  // would show.
  std::expected<SandboxExecResult, std::string> answer = SandboxExecResult{7, "out", "err", false, false, true, 0};
};

// Without `arguments` the key is left out altogether, while a null json::Value puts in an explicit
// null; the tool accepts the first and refuses the second.
json::Value args_of(std::string_view executable, std::optional<json::Value> arguments = std::nullopt) {
  json::Object o{{"executable", executable}};
  if (arguments) o.insert_or_assign("arguments", std::move(*arguments));
  return o;
}

json::Value strings(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// A granted program (a copy of /usr/bin/true, also reachable through a link) and a tool over `runner`.
struct Fixture {
  // The members are complete when this body runs, so the grant set can be built from the temporary
  // folder. The program is a copy, which lets a test replace it without touching the system's own
  // file.
  Fixture() {
    fs::create_directories(f.dir / "programs");
    fs::copy_file("/usr/bin/true", program());
    fs::create_symlink(program(), f.dir / "programs" / "link");
    records::GrantSet grants;
    // The grant allows 30 seconds and 64 MB, the numbers that the run and the audit record are
    // compared with below.
    grants.sandbox = {{program(), 30, 64}};
    f.context.grants = f.validated(grants);
  }
  // Canonical, because the temporary folder may itself be reached through a link and the tests
  // compare this path with the resolved one that the tool reports.
  fs::path program() const { return fs::canonical(f.dir.path()) / "programs" / "tool"; }
  ToolResult call(json::Value arguments) { return f.call(tool, std::move(arguments)); }

  test_support::ToolContextFixture f;
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  // Must stay below `runner`: members are initialised in the order of their declaration, and the
  // tool is built from that pointer.
  SandboxExecTool tool{runner};
};

TEST(SandboxExecTool, Definition) {
  Fixture x;
  const auto d = x.tool.definition();
  EXPECT_EQ(d.name, "sandbox_exec");
  EXPECT_EQ(d.description,
            "Run one explicitly granted program in a fresh, network-disabled sandbox limited to one process, with a "
            "memory limit, timeout, and capped output. No shell is used.");
  EXPECT_EQ(d.native, std::nullopt);
  // The keys print in sorted order, so "arguments" stands before "executable" although the tool
  // builds them the other way round.
  EXPECT_EQ(json::to_string(d.parameters),
            R"({"properties":{"arguments":{"description":"Argument vector; never interpreted by a shell",)"
            R"("items":{"type":"string"},"type":"array"},"executable":{"description":)"
            R"("Exact absolute executable path from the sandbox grant","type":"string"}},)"
            R"("required":["executable"],"type":"object"})");
}

TEST(SandboxExecTool, ChecksItsArgumentsBeforeAnythingElse) {
  // 65534 bytes leave room for exactly one two-byte character before the limit of 65536.
  const std::string big(65536 - 2, 'a');
  std::vector<std::string> many(129, "a");
  std::vector<std::string> many_with_nul = many;
  // The length is given because a plain literal would end at the NUL. This list breaks two rules
  // at once, so the expected text shows which one is checked first.
  many_with_nul[5] = std::string("a\0b", 3);
  std::vector<std::string> ten_with_nul(10, std::string(7000, 'a'));
  ten_with_nul[9] = std::string("\0", 1);
  const struct {
    std::string_view what;
    json::Value arguments;  // with the granted program as "executable" where it holds one
    std::optional<std::string_view> error;
    std::size_t argument_count = 0;
  } cases[] = {
      {"no executable", json::Object{}, "missing required parameter: executable"},
      {"executable not a string", json::Object{{"executable", 5}}, "missing required parameter: executable"},
      {"empty executable", json::Object{{"executable", ""}}, "missing required parameter: executable"},
      {"arguments a string", args_of("P", "a b"), "arguments must be an array of strings"},
      {"arguments null", args_of("P", json::Value()), "arguments must be an array of strings"},
      {"arguments an object", args_of("P", json::Object{}), "arguments must be an array of strings"},
      {"a number among the arguments", args_of("P", json::Array{json::Value("a"), json::Value(1)}),
       "arguments must contain only strings"},
      {"129 arguments", args_of("P", strings(many)), "too many arguments (max 128)"},
      {"the count goes before NUL", args_of("P", strings(many_with_nul)), "too many arguments (max 128)"},
      {"NUL goes before the size", args_of("P", strings(ten_with_nul)), "arguments cannot contain NUL"},
      {"65537 bytes", args_of("P", strings({big, "\xc3\xa9\xc3\xa9"})), "arguments are too large (max 65536 bytes)"},
      {"no arguments", args_of("P"), std::nullopt, 0},
      {"128 arguments", args_of("P", strings(std::vector<std::string>(128, "a"))), std::nullopt, 128},
      // Multi-byte characters count by their UTF-8 bytes.
      {"65536 bytes", args_of("P", strings({big, "\xc3\xa9"})), std::nullopt, 2},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so the runner's calls and the audit records start out empty.
    Fixture x;
    json::Value arguments = c.arguments;
    json::Value* e = arguments.is_object() ? arguments.as_object().find("executable") : nullptr;
    // The real path is known only now, since each fixture has a temporary folder of its own.
    if (e != nullptr && e->is_string() && e->as_string() == "P") {
      *e = x.program().string();
    }
    auto result = x.call(std::move(arguments));
    if (c.error) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
      // A malformed call ends before the policy is asked: nothing is run and no denial is
      // recorded.
      EXPECT_TRUE(x.runner->calls.empty()) << c.what;
      EXPECT_TRUE(x.f.records().empty()) << c.what;
    } else {
      ASSERT_TRUE(result) << c.what << ": " << result.error();
      ASSERT_EQ(x.runner->calls.size(), 1u) << c.what;
      // The count is taken at the runner, so it shows that the arguments arrive there, not just
      // that the call passed.
      EXPECT_EQ(x.runner->calls[0].arguments.size(), c.argument_count) << c.what;
    }
  }
}

TEST(SandboxExecTool, AnUngrantedProgramIsRefusedByPolicy) {
  Fixture x;
  const auto other = fs::canonical(x.f.dir.path()) / "programs" / "other";
  // The same bytes as the granted program under another name, so the refusal rests on the path and
  // not on the content.
  fs::copy_file("/usr/bin/true", other);
  auto result = x.call(args_of(other.string()));
  ASSERT_FALSE(result);
  const std::string reason = "denied (no_sandbox_grant): " + other.string();
  // The policy code appears twice: the denial's own text, which is also the recorded reason, is
  // wrapped in the text for the model.
  EXPECT_EQ(result.error(), "denied by policy (no_sandbox_grant): " + reason);
  EXPECT_TRUE(x.runner->calls.empty());
  const auto records = x.f.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event.action, "sandbox_exec");
  EXPECT_EQ(records[0].event.target, other.string());
  EXPECT_EQ(records[0].event.outcome, "denied");
  EXPECT_EQ(records[0].event.detail, (json::Object{{"reason", reason}, {"rule", "no_sandbox_grant"}}));
  // A refusal leaves two traces, the audit record above and this activity event.
  const auto events = x.f.context.activity->recent(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, activity::ActivityKind::policy_denied("no_sandbox_grant"));
}

TEST(SandboxExecTool, ARunIsPinnedAndAuditedWithDigestsOnly) {
  for (bool timed_out : {false, true}) {
    Fixture x;
    // 3494576129 is above 2147483647, so it would show if the exit code passed through a signed
    // 32-bit field on its way to the result or the record.
    x.runner->answer = SandboxExecResult{timed_out ? 3494576129u : 7u, "out", "err", timed_out, true, true, 0};
    // Written through a link: the checks and the run use the canonical program.
    auto result = x.call(args_of((x.f.dir / "programs" / "link").string(), strings({"secret text", ""})));
    ASSERT_TRUE(result) << result.error();
    // The model gets the runner's result as it is; the digest and the action id go to the audit
    // record only.
    EXPECT_EQ(*result, x.runner->answer->to_value());

    const auto digest = *executable_sha256(x.program());
    ASSERT_EQ(x.runner->calls.size(), 1u);
    const auto& call = x.runner->calls[0];
    EXPECT_EQ(call.executable, x.program());
    // The empty string remains an argument of its own, so the count in the record is 2.
    EXPECT_EQ(call.arguments, (std::vector<std::string>{"secret text", ""}));
    EXPECT_EQ(call.max_runtime_secs, 30u);
    EXPECT_EQ(call.memory_limit_mb, 64u);
    // The digest is worked out here from the file itself, so it does not rest on what the tool
    // reports.
    EXPECT_EQ(call.pinned_sha256, digest);

    const auto records = x.f.records();
    ASSERT_EQ(records.size(), 1u);
    const auto& event = records[0].event;
    EXPECT_EQ(event.action, "sandbox_exec");
    EXPECT_EQ(event.target, x.program().string());
    EXPECT_EQ(event.outcome, timed_out ? "timed_out" : "executed");
    json::Value detail = event.detail;
    const auto* action_id = detail.find("action_id");
    ASSERT_NE(action_id, nullptr);
    ASSERT_TRUE(base::text::Uuid::parse(action_id->as_string()));
    EXPECT_EQ(action_id->as_string().size(), 36u);
    // The id differs from call to call, so its form is checked first (36 characters: 32 digits and
    // 4 hyphens) and it is then removed, which leaves a text that can be compared exactly.
    detail.as_object().erase("action_id");
    EXPECT_EQ(json::to_string(detail),
              "{\"appcontainer\":true,\"argument_count\":2,\"argument_sha256\":[\"" +
                  base::crypto::sha256_hex("secret text") + "\",\"" + base::crypto::sha256_hex("") +
                  "\"],\"arguments_retained\":false,\"executable_sha256\":\"" + digest + "\",\"exit_code\":" +
                  (timed_out ? "3494576129" : "7") + ",\"max_runtime_secs\":30,\"memory_limit_mb\":64," +
                  "\"network_capabilities\":0,\"output_truncated\":true,\"timed_out\":" +
                  (timed_out ? "true" : "false") + "}");
    // Searches the whole recorded detail, from which nothing was removed.
    EXPECT_EQ(json::to_string(event.detail).find("secret text"), std::string::npos);
    EXPECT_TRUE(x.f.chain_verifies());
  }
}

TEST(SandboxExecTool, FailuresAroundTheRun) {
  {
    Fixture x;
    // Cancelled before the call starts, so the tool's first check answers and the runner is not
    // reached.
    x.f.context.cancel.cancel();
    auto result = x.call(args_of(x.program().string()));
    EXPECT_EQ(result, std::unexpected(std::string("run cancelled")));
    EXPECT_TRUE(x.runner->calls.empty());
  }
  {
    // The runner's text goes to the model unchanged and nothing is audited.
    Fixture x;
    x.runner->answer = std::unexpected(std::string("user namespace failed: Operation not permitted (os error 1)"));
    auto result = x.call(args_of(x.program().string()));
    EXPECT_EQ(result, std::unexpected(std::string("user namespace failed: Operation not permitted (os error 1)")));
    EXPECT_TRUE(x.f.records().empty());
  }
  {
    // A run that cannot be recorded is not reported.
    Fixture x;
    x.f.break_audit();
    auto result = x.call(args_of(x.program().string()));
    ASSERT_FALSE(result);
    // Only the prefix is compared, as the rest depends on how the write failed.
    EXPECT_TRUE(result.error().starts_with("audit failed: ")) << result.error();
    // One call was recorded: the program did run, and only its result was held back.
    EXPECT_EQ(x.runner->calls.size(), 1u);
  }
}

// The real runner, below the fixture's data folder.
struct SandboxedFixture : Fixture {
  // The base constructor has already granted the copied program; the new grant set replaces that
  // one, so `granted` is the only program allowed here.
  SandboxedFixture(fs::path granted, std::uint32_t secs) {
    fs::create_directories(f.data_dir());
    records::GrantSet grants;
    grants.sandbox = {{std::move(granted), secs, 64}};
    f.context.grants = f.validated(grants);
    // The tool already holds this same runner object, so a delegate set now takes effect. Calls
    // are still recorded before they are passed on.
    runner->delegate = std::make_shared<LinuxSandboxRunner>(f.data_dir());
  }
  // Looks at the direct entries of the data folder only, where the runner is told to put its run
  // folders. Ask after the call has returned, since a run in progress has its folder.
  bool no_run_folder_left() const {
    for (const auto& entry : fs::directory_iterator(f.data_dir())) {
      if (entry.path().filename().string().starts_with("velmor.edge.sandbox.")) return false;
    }
    return true;
  }
};

TEST(SandboxExecTool, RunsGrantedProgramsInTheSandbox) {
  {
    SandboxedFixture x("/usr/bin/printf", 10);
    // "a b" has to arrive as one argument. Split at the space, printf would get three values, use
    // its format twice and print "a-bc-" instead of "a b-c".
    auto result = x.call(args_of("/usr/bin/printf", strings({"%s-%s", "a b", "c"})));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(json::to_string(*result),
              R"({"appcontainer":true,"exit_code":0,"network_capabilities":0,"output_truncated":false,)"
              R"("stderr":"","stdout":"a b-c","timed_out":false})");
    ASSERT_EQ(x.f.records().size(), 1u);
    EXPECT_EQ(x.f.records()[0].event.outcome, "executed");
    EXPECT_TRUE(x.no_run_folder_left());
  }
  {
    SandboxedFixture x("/usr/bin/sleep", 1);
    // Sleeps for 30 seconds under a limit of 1, so the run can end in time only by being stopped.
    auto result = x.call(args_of("/usr/bin/sleep", strings({"30"})));
    // A timeout is a successful call whose result says so, not an error.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->find("timed_out")->as_bool(), true);
    EXPECT_EQ(result->find("exit_code")->as_u64(), 3494576129u);
    ASSERT_EQ(x.f.records().size(), 1u);
    EXPECT_EQ(x.f.records()[0].event.outcome, "timed_out");
    EXPECT_TRUE(x.no_run_folder_left());
  }
}

TEST(SandboxExecTool, TheProgramSeesOnlyTheAllowedEnvironment) {
  ::setenv("VELMOR_TEST_SANDBOX_TOKEN", "tok-123", 1);
  // The variable is already set in this process, because the runner reads the environment at the
  // time of the run.
  SandboxedFixture x("/usr/bin/env", 10);
  auto result = x.call(args_of("/usr/bin/env"));
  ::unsetenv("VELMOR_TEST_SANDBOX_TOKEN");
  ASSERT_TRUE(result) << result.error();
  const std::string out = result->find("stdout")->as_string();
  EXPECT_EQ(out.find("tok-123"), std::string::npos) << out;
  if (std::getenv("PATH") != nullptr) {
    // An empty output would pass the check above as well; finding PATH shows that the program ran
    // and printed its variables.
    EXPECT_NE(out.find("PATH="), std::string::npos) << out;
  }
}

TEST(SandboxExecTool, AProgramReplacedAfterTheChecksDoesNotRun) {
  SandboxedFixture x("/usr/bin/true", 10);
  // A granted copy that the test may replace.
  records::GrantSet grants;
  // Replaces the grant for the system's own file, which this test must not alter, with one for the
  // fixture's copy.
  grants.sandbox = {{x.program(), 10, 64}};
  x.f.context.grants = x.f.validated(grants);
  // Between the tool's second hash and the runner's copy, the file becomes another program.
  x.runner->before = [&] {
    // copy_file without options fails when the target exists, so the old program is removed first.
    fs::remove(x.program());
    fs::copy_file("/usr/bin/false", x.program());
  };
  auto result = x.call(args_of(x.program().string()));
  // The tool's two hashes both saw the old file, so only the runner's comparison with the pinned
  // digest can notice the change. The text is the runner's and differs from the one the tool gives
  // when its own hashes disagree.
  EXPECT_EQ(result, std::unexpected(std::string("sandbox executable changed after it was checked")));
  // The refusal comes from the runner as an error, without a result, so there is no run to record.
  EXPECT_TRUE(x.f.records().empty());
  EXPECT_TRUE(x.no_run_folder_left());
}

}  // namespace
}  // namespace edge::tools::sandbox_tools
