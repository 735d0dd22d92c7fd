// The run routes over a desktop whose agent runner answers from a script: the start's refusals in their order,
// the linking of the agent in "node.json", and a run followed, cancelled and seen in the session.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs/files.hpp"
#include "base/json/reader.hpp"
#include "base/text/ascii.hpp"
#include "base/text/uuid.hpp"
#include "desktop/edge_api/test_fixture.hpp"
#include "edge-core/audit/audit.hpp"
#include "tests/support/scripted_runner.hpp"

namespace desktop::edge_api {
namespace {

namespace fs = std::filesystem;
using base::text::Uuid;
using test_support::ScriptedAgentRunner;
using testing::EdgeServer;

// The canonical lower-case form, which is also how a linked agent's platform_id is stored,
// whatever form the path used.
constexpr std::string_view kAgent = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// A server whose agent runner is swapped for a scripted one, with a file that can be granted as an
// application. The helpers go through the HTTP routes where the page would, and read the state or
// the files directly where a test has to see behind the replies.
struct RunDesktop {
  EdgeServer server;
  std::shared_ptr<ScriptedAgentRunner> runner = std::make_shared<ScriptedAgentRunner>();
  std::shared_ptr<edge::agent::AgentRunner> landed_runner;
  fs::path app = server.account.home / "apps" / "telegram";

  RunDesktop() {
    fs::create_directories(app.parent_path());
    EXPECT_TRUE(base::fs::replace_file(app, "#!/bin/sh\n"));
    // The server's own runner is kept so that the destructor can put it back.
    landed_runner = server.state->agent_runner;
    server.state->agent_runner = runner;
  }
  // Runs before the members are destroyed, so the server still exists here and is torn down with
  // the runner it was set up with.
  ~RunDesktop() { server.state->agent_runner = landed_runner; }

  // The grant is stored under `agent` exactly as written here, so a start has to use the same text
  // to find it. A failed ASSERT leaves this helper but not the test that called it.
  void grant(std::string_view agent, const fs::path& exe) {
    auto r = server.post("/edge/agents/" + std::string(agent) + "/grants/applications",
                         R"({"executable":")" + exe.string() + R"(","capabilities":["observe_windows"]})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  testing::Reply start(std::string_view agent, std::string body) {
    return server.post("/edge/agents/" + std::string(agent) + "/run", std::move(body));
  }
  // Reads the agents held in memory, under the configuration's lock; saved_config() reads what is
  // on disk. The two differ after a failed save.
  std::vector<edge::records::AgentSpec> agents() {
    // The state is passed as a parameter, not captured, so the coroutine does not depend on the
    // closure's lifetime.
    return server.run([](state::EdgeState& s) -> base::rt::Task<std::vector<edge::records::AgentSpec>> {
      auto config = co_await s.config.lock();
      co_return config->current.agents;
    }(*server.state));
  }
  // Counts occurrences of the event's name in the log's text; a log that cannot be read counts as
  // 0.
  std::size_t consent_records() {
    const auto log = base::fs::read_file(server.account.paths().audit_log()).value_or("");
    std::size_t n = 0;
    for (auto at = log.find("computer_session_consent"); at != std::string::npos;
         at = log.find("computer_session_consent", at + 1))
      ++n;
    return n;
  }
  // Polls GET /edge/runs/{id} until the run has its result.
  testing::Reply finished(const std::string& run_id) {
    testing::Reply r;
    server.pump_until([&] {
      r = server.get("/edge/runs/" + run_id);
      // Any reply that does not say "running" ends the wait, a 404 included, so callers still have
      // to check what came back.
      return r.body.find("\"status\":\"running\"") == std::string::npos;
    });
    return r;
  }
};

// Gives an empty string for a body that is not JSON or has no string id, such as a plain-text
// refusal.
std::string run_id_of(const std::string& body) {
  auto v = base::json::parse(body);
  const auto* id = v ? v->find("run_id") : nullptr;
  return id && id->is_string() ? id->as_string() : std::string();
}

TEST(RunStart, RefusalsInTheirOrder) {
  RunDesktop d;
  const std::string consent = R"({"task":"open the chat","computer_consent":true})";
  struct Case {
    std::string name;
    std::function<void()> before;
    std::string agent;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"blank task first", {}, "not-a-uuid", R"({"task":" \n "})", 400, "task is required"},
      {"agent id", {}, "not-a-uuid", consent, 400, "invalid agent_id"},
      {"grants before consent", {}, std::string(kAgent), R"({"task":"t"})", 400, "grant at least one application first"},
      {"consent", [&] { d.grant(kAgent, d.app); }, std::string(kAgent), R"({"task":"t"})", 400,
       "computer_consent required for computer-use runs"},
      {"a folder", [&] { d.grant("11111111-2222-4333-8444-555555555555", d.app.parent_path()); },
       "11111111-2222-4333-8444-555555555555", consent, 400, "denied (application_grant_not_file): …"},
      {"a protected file", [&] { d.grant("21111111-2222-4333-8444-555555555555", d.server.account.folder() / "node.json"); },
       "21111111-2222-4333-8444-555555555555", consent, 400, "denied (application_grant_denylisted): …"},
      {"paused", [&] { ASSERT_EQ(d.server.post("/edge/killswitch", R"({"paused":true})").status, 200); },
       std::string(kAgent), consent, 400, "computer use is paused — click Resume before starting another task"},
      {"shutting down", [&] { d.server.state->shutdown.cancel(); }, std::string(kAgent), consent, 400,
       "desktop is shutting down"},
  };
  // The rows build on each other: grants and the pause stay in force for the rows after them. The
  // pause is still on in the last row, so its reply also shows that shutdown is reported ahead of
  // a pause.
  for (const auto& c : cases) {
    if (c.before) c.before();
    auto r = d.start(c.agent, c.body);
    // Refused for its grants or its consent, a start links nothing.
    if (c.reply.starts_with("grant at least") || c.reply.starts_with("computer_consent")) {
      // Holds because these rows come before the first one that gets as far as linking.
      EXPECT_TRUE(d.server.account.saved_config().agents.empty()) << c.name;
    }
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << c.name;
    if (c.reply.ends_with("…")) {
      // Cuts off the ellipsis, which is three bytes in UTF-8.
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, c.reply.size() - 3))) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
  }
  // The starts refused after the grants and the consent linked their agents; the paused one left its consent
  // record, as the denied ones did.
  EXPECT_EQ(d.server.account.saved_config().agents.size(), 3u);
  // One each from the folder, the protected file and the paused start; the start during shutdown
  // is refused before it leaves a record.
  EXPECT_EQ(d.consent_records(), 3u);
  // No refused start may reach the runner or send an event to the page.
  EXPECT_EQ(d.runner->calls().size(), 0u);
  EXPECT_TRUE(d.server.account.events().empty());
}

TEST(RunStart, LinksTheAgent) {
  RunDesktop d;
  const std::string braced = "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}";
  // Paused, a start with grants and consent is refused after the link, so each row shows only the link.
  d.grant(braced, d.app);
  ASSERT_EQ(d.server.post("/edge/killswitch", R"({"paused":true})").status, 200);
  // `saved` is false for rows that must leave the stored agents as they were.
  struct Case {
    std::string name;
    std::string body;
    std::string want_name;
    std::string want_prompt;
    std::vector<std::string> want_tools;
    bool saved;
  } cases[] = {
      {"new, defaults", R"({"task":"t","computer_consent":true})", "Agent", "", {"computer_use"}, true},
      {"named, tools, prompt",
       R"({"task":"t","computer_consent":true,"agent_name":" Ann ","system_prompt":"p","tools_enabled":["a","b"]})",
       " Ann ", "p", {"a", "b"}, true},
      {"unchanged",
       R"({"task":"t","computer_consent":true,"agent_name":" Ann ","system_prompt":"p","tools_enabled":["a","b"]})", " Ann ", "p",
       {"a", "b"}, false},
      {"blank name, tools []",
       R"({"task":"t","computer_consent":true,"agent_name":"  ","tools_enabled":[],"system_prompt":""})", " Ann ", "p",
       {"a", "b"}, false},
      {"name and tools absent", R"({"task":"t","computer_consent":true,"system_prompt":null})", "Agent", "p",
       {"computer_use"}, true},
  };
  // Each row starts from the agent the one before it left. After " Ann " with tools a and b, a
  // blank name, an empty tools list and an empty prompt keep the old values. In the last row the
  // absent name and tools are filled by the route with "Agent" and computer_use, which do replace
  // the old ones, while the null prompt becomes empty and so keeps "p".
  for (const auto& c : cases) {
    const auto before = d.server.account.saved_config();
    auto r = d.start(braced, c.body);
    EXPECT_EQ(r.body, "computer use is paused — click Resume before starting another task") << c.name;
    auto agents = d.agents();
    // Still one agent after repeated starts: the link goes by the parsed id and updates the entry
    // instead of adding another.
    ASSERT_EQ(agents.size(), 1u) << c.name;
    EXPECT_EQ(agents[0].id, *Uuid::parse(kAgent));
    EXPECT_EQ(agents[0].platform_id, kAgent) << c.name;
    EXPECT_EQ(agents[0].name, c.want_name) << c.name;
    EXPECT_EQ(agents[0].system_prompt, c.want_prompt) << c.name;
    EXPECT_EQ(agents[0].tools_enabled, c.want_tools) << c.name;
    EXPECT_EQ(agents[0].max_turns, 24u);
    EXPECT_EQ(agents[0].model.provider, edge::records::ProviderKind::velmor);
    EXPECT_EQ(agents[0].model.model, "");
    const auto after = d.server.account.saved_config();
    // The size is tested first, so that agents[0] is not read from an empty list.
    EXPECT_EQ(after.agents.size() == 1 && after.agents[0].name == c.want_name &&
                  after.agents[0].tools_enabled == c.want_tools,
              true)
        << c.name;
    if (!c.saved) {
      EXPECT_EQ(after.agents, before.agents) << c.name;
    }
  }
  // The grants are looked up by the path's text as sent: stored under the lower-case form only, they are not
  // found.
  ASSERT_EQ(d.server.post("/edge/killswitch", R"({"paused":false})").status, 200);
  const std::string other = "4f2504e0-4f89-41d3-9a0c-0305e82c3301";
  d.grant(other, d.app);
  EXPECT_EQ(d.start("{4F2504E0-4F89-41D3-9A0C-0305E82C3301}", R"({"task":"t","computer_consent":true})").body,
            "grant at least one application first");
  // The same spelling that the grant was stored under is found, and with the pause lifted the
  // start goes through.
  EXPECT_EQ(d.start(braced, R"({"task":"t","computer_consent":true})").status, 200);
}

// "node.json" that cannot be replaced: 400 with the save's text, the file as it was, and the link kept in
// memory, so that the next save writes it.
TEST(RunStart, AFailedLinkSaveKeepsTheLinkForTheNextSave) {
  RunDesktop d;
  const auto file = d.server.account.folder() / "node.json";
  // Keeps the exact bytes, so that a partly written file would be noticed later.
  const auto before = base::fs::read_file(file).value();
  fs::rename(file, d.server.account.home / "node.json.kept");
  // A directory under the file's name makes the save fail without relying on permissions, which
  // would not stop a privileged user.
  fs::create_directory(file);
  d.grant(kAgent, d.app);
  auto r = d.start(kAgent, R"({"task":"t","computer_consent":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("io error at ")) << r.body;
  EXPECT_EQ(d.agents().size(), 1u);
  // Removes an empty directory only, so this would throw if the failed save had left something
  // inside it.
  fs::remove(file);
  fs::rename(d.server.account.home / "node.json.kept", file);
  EXPECT_EQ(base::fs::read_file(file).value(), before);
  // Setting the pause state saves the configuration, and the agent linked in memory goes to disk
  // with it.
  ASSERT_EQ(d.server.post("/edge/killswitch", R"({"paused":false})").status, 200);
  EXPECT_EQ(d.server.account.saved_config().agents.size(), 1u);
}

TEST(RunRoutes, ARunFollowedToItsResult) {
  RunDesktop d;
  d.grant(kAgent, d.app);
  // Scripted before the start, so that the run has its instruction when it calls the runner. It
  // then stays running until it is cancelled, which gives the status and session checks a live run
  // to look at.
  d.runner->push_until_cancelled();
  auto started = d.start(kAgent, R"({"task":"  open the chat ","computer_consent":true})");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto run_id = run_id_of(started.body);
  EXPECT_EQ(started.body, R"({"run_id":")" + run_id + R"("})");
  auto events = d.server.account.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().event, "computer_session");

  // The start answers before the runner has been called, so the test waits before looking at the
  // calls.
  ASSERT_TRUE(d.runner->wait_for_calls(1));
  // The blanks around the task in the request are trimmed before it becomes the conversation's
  // first turn.
  EXPECT_EQ(d.runner->calls()[0].turns.at(0).text, "open the chat");
  // Another spelling of the same id. While the run is going, the status echoes the id as sent; the
  // finished result below carries the canonical form it was stored with.
  const std::string upper = "{" + base::text::to_ascii_upper(run_id) + "}";
  EXPECT_EQ(d.server.get("/edge/runs/" + upper).body, R"({"run_id":")" + upper + R"(","status":"running"})");
  auto session = d.server.get("/edge/session");
  EXPECT_EQ(session.body, R"({"paused":false,"session":{"active":true,"agent":"Agent","applications":[")" +
                              d.app.string() + R"("],"run_id":")" + run_id + R"("}})");

  EXPECT_EQ(d.server.post("/edge/runs/" + run_id + "/cancel", "").body, R"({"ok":true})");
  auto result = d.finished(upper);
  // The comparison stops where the error's text begins, so the wording of a cancellation is left
  // open.
  EXPECT_TRUE(result.body.starts_with(R"({"run_id":")" + run_id + R"(","ok":false,"final_text":"","files_created":[],"error":")"))
      << result.body;
  EXPECT_EQ(d.server.get("/edge/session").body, R"({"paused":false,"session":null})");
  // The chain of the audit log still verifies with the consent record in it.
  const auto paths = d.server.account.paths();
  EXPECT_TRUE(edge::audit::verify(paths.audit_log(), paths.audit_head()));
}

TEST(RunRoutes, StatusCancelAndSessionOfOtherRuns) {
  RunDesktop d;
  const std::string unknown = Uuid::new_v4().to_string();
  struct Case {
    std::string method, target;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/edge/runs/" + unknown, 404, "run not found"},
      {"GET", "/edge/runs/nope", 400, "invalid run_id"},
      {"POST", "/edge/runs/nope/cancel", 400, "invalid run_id"},
      {"POST", "/edge/runs/" + unknown + "/cancel", 200, R"({"ok":true})"},
      {"GET", "/edge/runs/%FF", 400, "Invalid URL: Invalid UTF-8 in `run_id`"},
      {"GET", "/edge/session", 200, R"({"paused":false,"session":null})"},
  };
  // "%FF" decodes to a byte that is not UTF-8, so it is refused while the path is read, before the
  // id is parsed. Cancelling an unknown run still answers ok, so that reply does not prove that a
  // run existed.
  for (const auto& c : cases) {
    auto r = d.server.send({.method = c.method, .target = c.target});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.reply) << c.target;
  }
  EXPECT_EQ(d.server.send({.method = "PUT", .target = "/edge/session", .body = "{}"}).status, 405);

  // Two runs: the session lists the applications of both, sorted, once each.
  const fs::path other = d.server.account.home / "apps" / "editor";
  ASSERT_TRUE(base::fs::replace_file(other, "#!/bin/sh\n"));
  d.grant(kAgent, d.app);
  d.grant(kAgent, other);
  const std::string second = "41111111-2222-4333-8444-555555555555";
  d.grant(second, d.app);
  // The scripts are used in the order of the starts below: the first run waits for a cancel, the
  // second finishes with "sent", and the third waits again.
  d.runner->push_until_cancelled();
  d.runner->push(ScriptedAgentRunner::output("sent", {"/tmp/a.txt"}));
  d.runner->push_until_cancelled();
  const std::string consent = R"({"task":"t","computer_consent":true})";
  auto one = run_id_of(d.start(kAgent, consent).body);
  auto done = run_id_of(d.start(second, consent).body);
  // Waiting for this result leaves the first run as the one still going before the third starts.
  EXPECT_EQ(d.finished(done).body,
            R"({"run_id":")" + done + R"(","ok":true,"final_text":"sent","files_created":["/tmp/a.txt"],"error":null})");
  auto two = run_id_of(d.start(second, consent).body);
  // The third call shows that the last run has reached the runner before the session is read.
  ASSERT_TRUE(d.runner->wait_for_calls(3));
  auto session = d.server.get("/edge/session").body;
  // "editor" sorts before "telegram", and "telegram" appears once although both agents were
  // granted it.
  EXPECT_NE(session.find(R"("applications":[")" + other.string() + R"(",")" + d.app.string() + R"("])"),
            std::string::npos)
      << session;
  // A pause cancels both; the pause shows in the session.
  ASSERT_EQ(d.server.post("/edge/killswitch", R"({"paused":true})").status, 200);
  // Both results are awaited before the session is read, since the runs end some time after the
  // pause is answered.
  for (const auto& id : {one, two}) EXPECT_NE(d.finished(id).body.find(R"("ok":false)"), std::string::npos);
  EXPECT_EQ(d.server.get("/edge/session").body, R"({"paused":true,"session":null})");
}

}  // namespace
}  // namespace desktop::edge_api
