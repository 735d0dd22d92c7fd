// The grant routes over the shared store: what each answers, what reaches the file, and a save that fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/fs/files.hpp"
#include "desktop/edge_api/test_fixture.hpp"
#include "desktop/state/edge_state.hpp"

namespace desktop::edge_api {
namespace {

namespace fs = std::filesystem;
using testing::EdgeServer;

// The replies are compared as whole strings, so this must list the capabilities in exactly the
// order default_capabilities() gives them.
constexpr std::string_view kAll =
    R"(["observe_windows","capture_window","observe_accessibility","invoke_control","pointer_click","type_text","activate_window"])";

// The agent id goes into the path with no percent-encoding, so it has to work as a single path
// segment as it stands.
std::string apps_of(std::string_view agent) { return "/edge/agents/" + std::string(agent) + "/grants/applications"; }

// Covers the listing across agents: the order comes from the agent ids, not from when they were
// added, and an agent whose list is empty gets no entry.
TEST(GrantRoutes, ListingIsInAgentOrderAndLeavesOutEmptyLists) {
  EdgeServer server;
  EXPECT_EQ(server.get("/edge/grants").body, R"({"agents":[]})");
  // Added as b, ab, a, so neither insertion order nor its reverse would pass for the sorted one:
  // reversing gives a, ab, b only until ab is emptied below, and the listing must then be a, b.
  for (auto agent : {"b", "ab", "a"}) {
    auto r = server.post(apps_of(agent), R"({"executable":"/usr/bin/xterm","capabilities":["type_text"]})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // An object without `applications` counts as an empty list, so this stores nothing for "ab" and
  // takes it out of the listing.
  ASSERT_EQ(server.put("/edge/agents/ab/grants", "{}").status, 200);
  auto listed = server.get("/edge/grants");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.content_type, "application/json");
  // The keys of each application come in alphabetical order here, while the one-agent replies
  // start with `executable`. Both are compared as text, so the two shapes must stay apart. The
  // name "xterm" was not sent but derived from the path.
  EXPECT_EQ(listed.body,
            R"({"agents":[{"agent_id":"a","applications":[{"capabilities":["type_text"],"display_name":"xterm",)"
            R"("executable":"/usr/bin/xterm"}]},{"agent_id":"b","applications":[{"capabilities":["type_text"],)"
            R"("display_name":"xterm","executable":"/usr/bin/xterm"}]}]})");
}

// Absent or null capabilities become the full default set, while an empty array stays empty. The
// executable and the name are trimmed, U+3000 included, and a blank name counts as none. The
// derived name keeps ".tool" whole, since a leading dot starts no extension, and "/x/.." yields no
// name, so `display_name` is left out of the reply. A blank executable reaches the handler's own
// check and gets 400; a missing one already fails while the body is read and gets 422, reported at
// column 19, the closing brace of the 19-character body.
TEST(GrantRoutes, AddingOneApplication) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;  // the agent's whole list afterwards, or the refusal
  } cases[] = {
      {"executable only", R"({"executable":"/usr/bin/gedit"})", 200,
       R"({"applications":[{"executable":"/usr/bin/gedit","capabilities":)" + std::string(kAll) +
           R"(,"display_name":"gedit"}]})"},
      {"trimmed, named", "{\"executable\":\" /usr/bin/gedit\\u3000\",\"capabilities\":[],\"display_name\":\" Ed \"}",
       200, R"({"applications":[{"executable":"/usr/bin/gedit","capabilities":[],"display_name":"Ed"}]})"},
      {"blank name, dot file", R"({"executable":"/home/u/.tool","capabilities":["x"],"display_name":"  "})", 200,
       R"({"applications":[{"executable":"/home/u/.tool","capabilities":["x"],"display_name":".tool"}]})"},
      {"no final name", R"({"executable":"/x/..","capabilities":null})", 200,
       R"({"applications":[{"executable":"/x/..","capabilities":)" + std::string(kAll) + "}]}"},
      {"blank executable", R"({"executable":" \t "})", 400, "executable required"},
      {"no executable", R"({"capabilities":[]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `executable` at line 1 column 19"},
  };
  // A server for each case, so the reply's list holds just the application that case added.
  for (const auto& c : cases) {
    EdgeServer server;
    auto r = server.post(apps_of("agent"), c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
}

// Adding erases the entry with the same executable and appends the new one: a, b, A becomes b, A,
// a, with the new capabilities replacing the old. "/usr/bin/A" survives because executables are
// compared with case.
TEST(GrantRoutes, ReAddingMovesToTheEndAndRemovingMatchesExactly) {
  EdgeServer server;
  for (auto exe : {"/usr/bin/a", "/usr/bin/b", "/usr/bin/A"}) {
    ASSERT_EQ(server.post(apps_of("x"), R"({"executable":")" + std::string(exe) + R"(","capabilities":[]})").status,
              200);
  }
  auto readded = server.post(apps_of("x"), R"({"executable":"/usr/bin/a","capabilities":["type_text"]})");
  EXPECT_EQ(readded.body,
            R"({"applications":[{"executable":"/usr/bin/b","capabilities":[],"display_name":"b"},)"
            R"({"executable":"/usr/bin/A","capabilities":[],"display_name":"A"},)"
            R"({"executable":"/usr/bin/a","capabilities":["type_text"],"display_name":"a"}]})");
  // Not trimmed, byte for byte: nothing goes, and the answer is the list as it stands.
  auto none = server.post(apps_of("x") + "/remove", R"({"executable":" /usr/bin/b"})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, readded.body);
  // Removed one by one until the list is empty, which must also drop the agent's entry from the
  // file rather than leave an empty array under "x".
  for (auto exe : {"/usr/bin/b", "/usr/bin/A", "/usr/bin/a"}) {
    ASSERT_EQ(server.post(apps_of("x") + "/remove", R"({"executable":")" + std::string(exe) + R"("})").status, 200);
  }
  EXPECT_EQ(server.get("/edge/agents/x/grants").body, R"({"applications":[]})");
  EXPECT_EQ(base::fs::read_file(server.account.folder() / "desktop-agent-grants.json").value(),
            "{\n  \"agents\": {}\n}");
}

// Unlike adding, replacing neither trims the executable, nor derives a name, nor checks capability
// names: "Made_Up" is kept and the first entry has no `display_name`.
TEST(GrantRoutes, ReplacingTakesTheListAsSent) {
  EdgeServer server;
  // An application may be sent as an object or as an array of its fields in order: executable,
  // capabilities, name. The reply writes both as objects.
  const std::string list = R"([{"executable":" /opt/App ","capabilities":["Made_Up"]},["/bin/b",[],"B"]])";
  auto put = server.put(apps_of("{A}"), list);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"applications":[{"executable":" /opt/App ","capabilities":["Made_Up"]},)"
                      R"({"executable":"/bin/b","capabilities":[],"display_name":"B"}]})");
  // The agent id is the path text as sent, percent-decoded.
  EXPECT_EQ(server.get("/edge/agents/%7BA%7D/grants").body, put.body);
  // Ids differ by case, and an agent with no stored grants reads as an empty list, not as an
  // error.
  EXPECT_EQ(server.get("/edge/agents/{a}/grants").body, R"({"applications":[]})");
  // Here `capabilities` is required, where adding would fill in the defaults. The error names the
  // element, [0], and column 24, where that element's closing brace stands.
  auto missing = server.put(apps_of("{A}"), R"([{"executable":"/bin/c"}])");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body,
            "Failed to deserialize the JSON body into the target type: [0]: missing field `capabilities` at line 1 "
            "column 24");
  // This route takes an object around the list, the other PUT a bare array; both replace the same
  // stored list.
  EXPECT_EQ(server.put("/edge/agents/{A}/grants", "{}").body, R"({"applications":[]})");
}

// Adds for one agent issued together are read, changed and stored under one hold of the lock: all stay.
TEST(GrantRoutes, ConcurrentAddsForOneAgentAllStay) {
  EdgeServer server;
  constexpr int kAdds = 12;
  std::vector<std::thread> clients;
  // The threads only count successes; the main thread checks the total once all have ended.
  std::atomic<int> ok{0};
  for (int i = 0; i < kAdds; ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest is by reference,
    // which holds because the threads are joined before those variables go away.
    clients.emplace_back([&, i] {
      server::testing::RawClient raw(server.port());
      const std::string body = R"({"executable":"/usr/bin/app)" + std::to_string(i) + R"("})";
      raw.send(server::testing::request_text(
          "POST", apps_of("agent"), "127.0.0.1:" + std::to_string(server.port()),
          "Content-Type: application/json\r\nCookie: edge=" + std::string(testing::kToken) + "\r\n", body));
      auto r = raw.read_response();
      if (r && r->result_int() == 200) ++ok;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), kAdds);
  // Every add names a different executable, so an update lost between reading and storing would
  // leave fewer than 12. The list in memory and the one read back from the file are both counted.
  EXPECT_EQ(grants::agent_grants(server.grants(), "agent").size(), std::size_t{kAdds});
  auto reread = grants::load_grants(server.account.paths());
  EXPECT_EQ(grants::agent_grants(reread, "agent").size(), std::size_t{kAdds});
}

// A save that does not reach the file is answered 500 and undone: the list and the file stay as they were.
TEST(GrantRoutes, AFailedSaveIsReportedAndUndone) {
  EdgeServer server;
  const auto file = server.account.folder() / "desktop-agent-grants.json";
  ASSERT_EQ(server.post(apps_of("agent"), R"({"executable":"/usr/bin/gedit","capabilities":[]})").status, 200);
  const std::string before = server.get("/edge/agents/agent/grants").body;
  // A folder in the file's place: the rename over it fails.
  fs::remove(file);
  fs::create_directory(file);
  // The file inside shows at the end that the failed saves left the folder's contents alone.
  ASSERT_TRUE(base::fs::replace_file(file / "kept", "as it was"));
  struct Call {
    std::string method, target, body;
  } calls[] = {
      {"POST", apps_of("agent"), R"({"executable":"/usr/bin/xterm"})"},
      {"POST", apps_of("agent") + "/remove", R"({"executable":"/usr/bin/gedit"})"},
      {"PUT", apps_of("agent"), "[]"},
      {"PUT", "/edge/agents/other/grants", R"({"applications":[{"executable":"/bin/x","capabilities":[]}]})"},
  };
  // An add, a removal, a replacement, and a first list for another agent: each must fail and be
  // undone on its own, as the next call starts from the same state.
  for (const auto& c : calls) {
    auto r = server.send({.method = c.method, .target = c.target, .body = c.body});
    EXPECT_EQ(r.status, 500) << c.method << " " << c.target;
    // Only the start is compared, up to the file's path, because the system's own error text
    // follows.
    EXPECT_TRUE(r.body.starts_with("could not save the application grants: " + file.string())) << r.body;
  }
  EXPECT_EQ(server.get("/edge/agents/agent/grants").body, before);
  // "other" had no list before its failed save, so it must not turn up here.
  EXPECT_EQ(server.get("/edge/grants").body,
            R"({"agents":[{"agent_id":"agent","applications":[{"capabilities":[],"display_name":"gedit",)"
            R"("executable":"/usr/bin/gedit"}]}]})");
  EXPECT_EQ(base::fs::read_file(file / "kept").value(), "as it was");
}

// Pins the order in agent_request: `{}` without a cookie has both faults and gets 422 for the
// body, and only a body that parses gets as far as the 403. Neither request may create the file.
TEST(GrantRoutes, TheBodyIsReadBeforeTheCookie) {
  EdgeServer server;
  auto r = server.send({.method = "POST", .target = apps_of("a"), .body = "{}", .cookie = {}});
  EXPECT_EQ(r.status, 422);
  auto denied = server.send({.method = "POST", .target = apps_of("a"), .body = R"({"executable":"/bin/x"})", .cookie = {}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_FALSE(fs::exists(server.account.folder() / "desktop-agent-grants.json"));
}

// The picker's list of this computer's agents: each with the id its grants and runs go by.
TEST(AgentListRoute, TheAgentsOfNodeJsInTheirOrder) {
  EdgeServer server;
  EXPECT_EQ(server.get("/edge/agents").body, R"({"agents":[]})");
  server.run([](state::EdgeState& s) -> base::rt::Task<void> {
    // Changed under the same lock the route takes while it reads the agents.
    auto config = co_await s.config.lock();
    edge::records::AgentSpec linked;
    linked.id = *base::text::Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    // The quotes in the name must come back escaped in the JSON.
    linked.name = "Mail \"helper\"";
    linked.platform_id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    edge::records::AgentSpec local;
    local.id = *base::text::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    local.name = "Notes";
    config->current.agents = {linked, local};
  }(*server.state));
  auto r = server.get("/edge/agents");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  // An agent without a platform id still has the key, as null, so the page can fall back to `id`.
  EXPECT_EQ(r.body, R"({"agents":[{"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","name":"Mail \"helper\"",)"
                    R"("platform_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"},)"
                    R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Notes","platform_id":null}]})");
  EXPECT_EQ(server.send({.target = "/edge/agents", .cookie = {}}).status, 403);
  EXPECT_EQ(EdgeServer(testing::Desktop::without_state).get("/edge/agents").body, "desktop runtime not ready");
}

}  // namespace
}  // namespace desktop::edge_api
