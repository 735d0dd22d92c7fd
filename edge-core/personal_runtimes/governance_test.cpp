/*
 * Checks governance decisions end to end: each test builds its own `Governed`, which joins a
 * temporary folder tree, two grants and the fixture's denylist, audit log and activity feed into
 * one context. An action goes in through `decide`, and its effects are read back as plain strings
 * through `audit` and `activity`. Expected texts are written with placeholders that `fill` turns
 * into the real folders, since the temporary path differs between runs. The remaining tests cover
 * the audit failure path, the source of activity entries, the online and workspace checks, and the
 * parsing of path arguments.
 */
#include "edge-core/personal_runtimes/governance.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "edge-core/bridges/runtime_process.hpp"
#include "tests/support/tool_context.hpp"

namespace edge::personal_runtimes {
namespace {

namespace fs = std::filesystem;
// Fixed ids let the tests spell out the expected JSON, actor and activity source literally.
const auto kRunId = *base::text::Uuid::parse("0a000000-0000-4000-8000-000000000002");
const auto kConnection = *base::text::Uuid::parse("0c000000-0000-4000-8000-000000000003");

// A delegated task by Codex, granted "ws" (read and write) and "ro" (read only) in the fixture's folder.
struct Governed {
  // Declared before `context`, so it is destroyed after it; the context takes its denylist, audit
  // and activity from this fixture.
  test_support::ToolContextFixture f;
  GovernanceContext context;

  // The provider is not set here, so the tests that expect "codex" or "OpenAI Codex" rest on the
  // default of `GovernanceContext`.
  Governed() {
    fs::create_directories(f.dir / "ws/src");
    fs::create_directories(f.dir / "ro");
    // This folder exists but no grant covers it, so a refusal there comes from the grants and not
    // from a missing folder.
    fs::create_directories(f.dir / "elsewhere");
    // The two flags are read and then write: a write below "ro" is refused as `no_grant:write`
    // although the folder is granted.
    context.grants = f.validated({.folders = {{f.dir / "ws", true, true}, {f.dir / "ro", true, false}}});
    context.task_id = "task-1";
    context.actor = audit::Actor::agent(kRunId);
    context.denylist = f.context.denylist;
    context.audit = f.context.audit;
    context.activity = f.context.activity;
    // A new state counts as online; tests that need it offline clear the flag afterwards.
    context.control_plane = std::make_shared<ControlPlaneState>();
    context.connection_id = kConnection;
    context.writable = true;
    // Base for relative path targets: "src/main.rs" is checked as "ws/src/main.rs" in the
    // fixture's folder.
    context.workspace = f.dir / "ws";
  }

  std::string at(const std::string& rel) const { return (f.dir / rel).string(); }
  // "{ws}/x" and "{home}/x" in a case's texts name folders of the fixture.
  std::string fill(std::string text) const {
    // After each replacement the search restarts at the beginning, which ends only because no
    // inserted path contains the placeholder itself. The empty name for "{dir}" makes the joined
    // path end in "/", hence the collapsing of double slashes below. That step works on the whole
    // text, so a case cannot contain an intended "//".
    for (const auto& [key, rel] : {std::pair{"{ws}", "ws"}, std::pair{"{home}", "home"}, std::pair{"{ro}", "ro"},
                                   std::pair{"{dir}", ""}}) {
      for (auto at_pos = text.find(key); at_pos != std::string::npos; at_pos = text.find(key)) {
        text.replace(at_pos, std::string_view(key).size(), fs::path(f.dir / rel).lexically_normal().string());
      }
    }
    // "{dir}/" leaves "//" behind.
    for (auto p = text.find("//"); p != std::string::npos; p = text.find("//")) text.erase(p, 1);
    return text;
  }

  // Runs one decision to its end and flattens it to "ok" or "code: message". The outer result
  // belongs to `block_on`, the inner one to the decision. When `block_on` itself fails, "ok" is
  // returned too, but the expectation has already marked the test as failed.
  std::string decide(std::string_view action, std::string_view target, bool write,
                     governance::TargetKind kind = governance::TargetKind::text) {
    auto decided = f.runtime.block_on(governance::decide_provider_action(context, action, target, write, kind));
    EXPECT_TRUE(decided);
    if (!decided || *decided) return "ok";
    return std::string(name(decided->error().code)) + ": " + decided->error().message;
  }
  // "outcome target rule" of every record.
  std::vector<std::string> audit() const {
    std::vector<std::string> out;
    for (const auto& r : f.records()) {
      // An allowed record carries a null rule, so presence alone is not enough: only a string is
      // printed, and anything else becomes "-".
      const auto* rule = r.event.detail.find("rule");
      out.push_back(r.event.outcome + " " + r.event.target + " " +
                    (rule && rule->is_string() ? rule->as_string() : "-"));
    }
    return out;
  }
  std::vector<std::string> activity() const {
    std::vector<std::string> out;
    // Entries arrive oldest first, which the audit failure test needs to tell the action from the
    // error after it.
    for (const auto& e : f.context.activity->recent(100)) {
      out.push_back(std::string(e.kind.type == activity::ActivityKind::Type::info ? "info" : "error") + ": " + e.text);
    }
    return out;
  }
};

// Each row runs one decision and compares three things: the result, the records and the activity
// entries. The denylist rows also fix an order of checks: the home folder is outside both grants,
// yet the rule named is the denylist and not `no_grant`.
TEST(Governance, DecisionTable) {
  // The defaults describe an allowed read of a text target in a writable, online session with a
  // workspace, so a row names only what differs. An allowed row must still list its record and its
  // entry, because empty lists mean that nothing was written.
  struct Case {
    const char* name;
    std::string target;
    bool write = false;
    governance::TargetKind kind = governance::TargetKind::text;
    bool writable = true;
    bool offline = false;
    bool cancelled = false;
    bool no_workspace = false;
    std::string result = "ok";
    std::vector<std::string> audit;     // empty: no record
    std::vector<std::string> activity;  // empty: no entry
  };
  using enum governance::TargetKind;
  // In the refused rows for relative targets, the message shows the resolved path while the record
  // keeps the argument as given. For "src/../../elsewhere/x.txt", the first ".." returns to the
  // workspace, the second leaves it for the fixture's folder, and the result is
  // "{dir}/elsewhere/x.txt". Without a workspace there is nothing to resolve against, so the
  // message shows the target unchanged.
  const Case cases[] = {
      {.name = "offline control plane: refused, nothing recorded",
       .target = "{ws}/a.txt",
       .offline = true,
       .result = "workspace_offline: the Velmor control plane is offline; new tool actions are paused"},
      {.name = "cancelled task: refused like offline, nothing recorded",
       .target = "{ws}/a.txt",
       .write = true,
       .cancelled = true,
       .result = "workspace_offline: the Velmor control plane is offline; new tool actions are paused"},
      {.name = "denylisted path",
       .target = "{home}/.ssh/authorized_keys",
       .write = true,
       .result = "policy_denied: denied by Velmor policy (denylist:{home}/.ssh): {home}/.ssh/authorized_keys",
       .audit = {"denied {home}/.ssh/authorized_keys denylist:{home}/.ssh"}},
      {.name = "write outside every grant",
       .target = "{dir}/elsewhere/x.txt",
       .write = true,
       .result = "policy_denied: denied by Velmor policy (no_grant:write): {dir}/elsewhere/x.txt",
       .audit = {"denied {dir}/elsewhere/x.txt no_grant:write"}},
      {.name = "write into a read-only grant",
       .target = "{ro}/x.txt",
       .write = true,
       .result = "policy_denied: denied by Velmor policy (no_grant:write): {ro}/x.txt",
       .audit = {"denied {ro}/x.txt no_grant:write"}},
      {.name = "quoted path with spaces around is checked bare, recorded as given",
       .target = "  \"{dir}/elsewhere/x.txt\"  ",
       .result = "policy_denied: denied by Velmor policy (no_grant:read): {dir}/elsewhere/x.txt",
       .audit = {"denied   \"{dir}/elsewhere/x.txt\"   no_grant:read"}},
      {.name = "read-only sandbox refuses a write, also to a granted path",
       .target = "{ws}/a.txt",
       .write = true,
       .writable = false,
       .result = "policy_denied: denied by Velmor policy (read_only_sandbox): {ws}/a.txt",
       .audit = {"denied {ws}/a.txt read_only_sandbox"}},
      {.name = "read-only sandbox refuses a write whose target is no path",
       .target = "cargo fmt",
       .write = true,
       .writable = false,
       .result = "policy_denied: denied by Velmor policy (read_only_sandbox): cargo fmt",
       .audit = {"denied cargo fmt read_only_sandbox"}},
      {.name = "read in a read-only sandbox is allowed",
       .target = "{ws}/a.txt",
       .writable = false,
       .audit = {"allowed {ws}/a.txt -"},
       .activity = {"info: OpenAI Codex used apply patch: {ws}/a.txt"}},
      {.name = "allowed write inside the grant",
       .target = "{ws}/src/main.rs",
       .write = true,
       .audit = {"allowed {ws}/src/main.rs -"},
       .activity = {"info: OpenAI Codex used apply patch: {ws}/src/main.rs"}},
      {.name = "command line skips the path check",
       .target = "cargo test --all",
       .write = true,
       .audit = {"allowed cargo test --all -"},
       .activity = {"info: OpenAI Codex used apply patch: cargo test --all"}},
      {.name = "drive-letter forms are no absolute path here",
       .target = "C:",
       .write = true,
       .audit = {"allowed C: -"},
       .activity = {"info: OpenAI Codex used apply patch: C:"}},
      {.name = "relative path target inside the workspace",
       .target = "src/main.rs",
       .write = true,
       .kind = path,
       .audit = {"allowed src/main.rs -"},
       .activity = {"info: OpenAI Codex used apply patch: src/main.rs"}},
      {.name = "relative path target escaping the workspace to the denylist",
       .target = "../home/.ssh/authorized_keys",
       .write = true,
       .kind = path,
       .result = "policy_denied: denied by Velmor policy (denylist:{home}/.ssh): {home}/.ssh/authorized_keys",
       .audit = {"denied ../home/.ssh/authorized_keys denylist:{home}/.ssh"}},
      {.name = "relative path target escaping the grants",
       .target = "src/../../elsewhere/x.txt",
       .write = true,
       .kind = path,
       .result = "policy_denied: denied by Velmor policy (no_grant:write): {dir}/elsewhere/x.txt",
       .audit = {"denied src/../../elsewhere/x.txt no_grant:write"}},
      {.name = "relative path target without a workspace",
       .target = "src/main.rs",
       .kind = path,
       .no_workspace = true,
       .result = "policy_denied: denied by Velmor policy (no_grant:read): src/main.rs",
       .audit = {"denied src/main.rs no_grant:read"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps earlier records and entries out of the exact comparisons
    // below.
    Governed g;
    g.context.writable = c.writable;
    if (c.offline) g.context.control_plane->online = false;
    if (c.cancelled) g.context.cancel.cancel();
    if (c.no_workspace) g.context.workspace.clear();
    std::vector<std::string> audit;
    for (const auto& a : c.audit) audit.push_back(g.fill(a));
    std::vector<std::string> activity;
    for (const auto& a : c.activity) activity.push_back(g.fill(a));

    EXPECT_EQ(g.decide("apply patch", g.fill(c.target), c.write, c.kind), g.fill(c.result));
    // Whole lists are compared, so a surplus record or an activity entry for a refused action
    // fails the row as well.
    EXPECT_EQ(g.audit(), audit);
    EXPECT_EQ(g.activity(), activity);
  }
}

TEST(Governance, AllowedRecordCarriesTheDecisionDetail) {
  Governed g;
  auto before = g.f.context.activity->subscribe();
  ASSERT_EQ(g.decide("run command", "ls -la", false), "ok");
  const auto records = g.f.records();
  ASSERT_EQ(records.size(), 1u);
  // The record's action is the fixed `provider_action`; the runtime's own wording, "run command",
  // appears neither here nor in the detail, only in the activity entry.
  EXPECT_EQ(records[0].event.action, "provider_action");
  EXPECT_EQ(records[0].event.actor, audit::Actor::agent(kRunId));
  // Compared as text, so the key order and the explicit null for `rule` count too. "workspace" is
  // the sandbox name for a writable context.
  EXPECT_EQ(base::json::to_string(records[0].event.detail),
            R"({"connection_id":"0c000000-0000-4000-8000-000000000003","provider":"codex","rule":null,)"
            R"("sandbox":"workspace","task_id":"task-1"})");
  const auto events = g.f.context.activity->recent(1);
  ASSERT_EQ(events.size(), 1u);
  // The run id comes from the agent actor and the display name from the provider.
  EXPECT_EQ(events[0].source, activity::ActivitySource(activity::TaskSource{kRunId, "OpenAI Codex"}));
}

TEST(Governance, AuditFailureLeavesTheActionAllowed) {
  Governed g;
  g.context.provider = PersonalProvider::kimi;
  // With a read-only sandbox, one context serves both halves of the test: the read is allowed and
  // the later write is refused.
  g.context.writable = false;
  g.f.break_audit();
  EXPECT_EQ(g.decide("read file", g.at("ws/a.txt"), false), "ok");
  const auto activity = g.activity();
  ASSERT_EQ(activity.size(), 2u);
  // The allowed action is published before its record is attempted.
  EXPECT_EQ(activity[0], "info: Kimi Code used read file: " + g.at("ws/a.txt"));
  // Only the prefix is fixed, because the rest is the error text of the failed write.
  EXPECT_TRUE(activity[1].starts_with("error: audit write failed: ")) << activity[1];
  // A refusal stays a refusal when its record cannot be written.
  EXPECT_EQ(g.decide("write file", g.at("ws/a.txt"), true),
            "policy_denied: denied by Velmor policy (read_only_sandbox): " + g.at("ws/a.txt"));
}

TEST(Governance, ActivitySourceAndOnlineCheck) {
  Governed g;
  // Any actor that is not an agent has no run to name, so its entries come from the system.
  g.context.actor = audit::Actor::system();
  EXPECT_EQ(governance::activity_source(g.context), activity::ActivitySource(activity::SystemSource{}));
  EXPECT_TRUE(governance::ensure_control_plane_online(g.context));
  g.context.control_plane->online = false;
  auto offline = governance::ensure_control_plane_online(g.context);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().code, ProviderErrorCode::workspace_offline);
  // The two fields are independent: the failure is not marked retryable, yet its hint for recovery
  // is to retry.
  EXPECT_FALSE(offline.error().retryable);
  EXPECT_EQ(offline.error().recovery, RecoveryHint::retry);
}

TEST(Governance, TaskWorkspaceCheck) {
  Governed g;
  // The detour through ".." shows that the returned path is the canonical one and not the
  // argument.
  auto granted = governance::check_task_workspace(g.context, g.f.dir / "ws/src/../src");
  ASSERT_TRUE(granted) << granted.error().message;
  EXPECT_EQ(*granted, g.f.dir / "ws/src");

  auto outside = governance::check_task_workspace(g.context, g.f.dir / "elsewhere");
  ASSERT_FALSE(outside);
  // The denial text of the grants check is embedded in the message, which is why "denied
  // (no_grant:read)" appears inside it.
  EXPECT_EQ(outside.error().code, ProviderErrorCode::workspace_access_denied);
  EXPECT_EQ(outside.error().message, "workspace is outside this task's grants: denied (no_grant:read): " +
                                         g.at("elsewhere"));

  // "ws" is granted, so only the cancellation can refuse it. The code is `turn_cancelled` here,
  // whereas an action of a cancelled task gets `workspace_offline`.
  g.context.cancel.cancel();
  auto cancelled = governance::check_task_workspace(g.context, g.f.dir / "ws");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, ProviderErrorCode::turn_cancelled);
  EXPECT_EQ(cancelled.error().message, "the task was cancelled before provider startup");
  // None of the three workspace checks left an audit record, the two refusals included.
  EXPECT_TRUE(g.f.records().empty());
}

// White space is removed first and quotes second, with no further pass: `" /x"` loses its quotes,
// then begins with a space and so names no absolute path. Repeated quotes at the ends all go, so
// `""/x""` gives "/x".
TEST(Governance, AbsolutePathTest) {
  struct Case {
    const char* text;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/", "/"},          {"  \"/tmp/a b\" ", "/tmp/a b"}, {"\"\"/x\"\"", "/x"}, {"", std::nullopt},
      {"  ", std::nullopt}, {"a", std::nullopt},           {"src/x", std::nullopt}, {"C:", std::nullopt},
      {"C:\\x", std::nullopt}, {"\\\\server\\share", std::nullopt}, {"\" /x\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = governance::absolute_path(c.text);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.path) << c.text;
  }
}

}  // namespace
}  // namespace edge::personal_runtimes
