// The first-run flag and start with the session, through the assembled local router.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/fs/files.hpp"
#include "desktop/edge_api/test_fixture.hpp"
#include "desktop/state/edge_state.hpp"

namespace desktop::edge_api {
namespace {

namespace fs = std::filesystem;
using testing::Desktop;
using testing::EdgeServer;

// The GET route answers from the configuration in memory, so its reply cannot show that anything
// was saved. That is why each change is also looked up through saved_config().
TEST(FirstRunRoutes, TheFlagIsSavedAndSurvivesARestart) {
  EdgeServer server;
  EXPECT_EQ(server.get("/edge/first-run").body, R"({"done":false})");
  // The unknown member "extra" is ignored rather than refused.
  auto set = server.post("/edge/first-run", R"({"done":true,"extra":1})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, R"({"done":true})");
  EXPECT_EQ(server.get("/edge/first-run").body, R"({"done":true})");
  // What the next start reads.
  EXPECT_TRUE(server.account.saved_config().desktop_first_run_done);

  EXPECT_EQ(server.post("/edge/first-run", R"({"done":false})").body, R"({"done":false})");
  EXPECT_FALSE(server.account.saved_config().desktop_first_run_done);
  // A string is not taken for a boolean. The body is rejected before the configuration is locked,
  // so the GET below still finds the flag as the last good request left it.
  EXPECT_EQ(server.post("/edge/first-run", R"({"done":"yes"})").status, 422);
  EXPECT_EQ(server.get("/edge/first-run").body, R"({"done":false})");
}

// The route sets the flag in memory before it saves, and does not take it back when the save
// fails. One request therefore answers 500 while the next GET already reports true.
TEST(FirstRunRoutes, AFailedSaveAnswers500AndKeepsTheNewFlag) {
  EdgeServer server;
  // "node.json" replaced by a folder with something in it: nothing can be renamed over it.
  const fs::path node_json = server.account.folder() / "node.json";
  // create_directories cannot make a folder where a regular file stands, so the file goes first.
  // Removing a file that does not exist is no error.
  fs::remove(node_json);
  fs::create_directories(node_json / "held");
  auto set = server.post("/edge/first-run", R"({"done":true})");
  EXPECT_EQ(set.status, 500);
  EXPECT_EQ(set.content_type, "text/plain; charset=utf-8");
  // The error text has to name the file that could not be written; the rest of its wording is left
  // open.
  EXPECT_NE(set.body.find("node.json"), std::string::npos) << set.body;
  EXPECT_EQ(server.get("/edge/first-run").body, R"({"done":true})");
}

// The first-run routes need the shared state that holds the configuration, while the autostart
// routes need only the application. A desktop without state therefore splits them, 503 against
// 200, and one without an application refuses all four.
TEST(FirstRunRoutes, GuardsOfTheFourRoutes) {
  struct Case {
    Desktop kind;
    int first_run;  // status of both first-run routes
    int autostart;  // status of both autostart routes
  } cases[] = {
      {Desktop::without_state, 503, 200},
      {Desktop::none, 503, 503},
  };
  for (const auto& c : cases) {
    EdgeServer server(c.kind);
    EXPECT_EQ(server.get("/edge/first-run").status, c.first_run);
    EXPECT_EQ(server.post("/edge/first-run", R"({"done":true})").status, c.first_run);
    EXPECT_EQ(server.get("/edge/autostart").status, c.autostart);
    // Nothing has been enabled on this new server, so this also shows that disabling an absent
    // entry succeeds.
    EXPECT_EQ(server.post("/edge/autostart", R"({"enabled":false})").status, c.autostart);
  }
  EdgeServer server;
  for (const auto& target : {"/edge/first-run", "/edge/autostart"}) {
    // The cookie is the only thing missing here, so the refusal can come from nothing else. The
    // POST below lacks its required member as well and gets 422, which shows the order of the two
    // checks.
    auto r = server.send({.target = target, .cookie = {}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "boot cookie required");
    // The body is read first.
    EXPECT_EQ(server.send({.method = "POST", .target = target, .body = "{}", .cookie = {}}).status, 422);
  }
}

TEST(AutostartRoutes, TheSessionEntryComesAndGoes) {
  EdgeServer server;
  const fs::path entry = server.account.home / "config" / "autostart" / "velmor-desktop.desktop";
  EXPECT_EQ(server.get("/edge/autostart").body, R"({"enabled":false})");

  auto on = server.post("/edge/autostart", R"({"enabled":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, R"({"enabled":true})");
  // Stops the test here if there is no entry, since the validator below needs the file.
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(server.get("/edge/autostart").body, R"({"enabled":true})");
  // The entry as the session's autostart reads it.
  std::string said;
  // "2>&1" puts errors in the same stream, so "said" collects everything the validator prints.
  // popen succeeds even when the tool is not installed: the shell then exits with 127 and the
  // status check fails, with the shell's message shown.
  FILE* validate = ::popen(("desktop-file-validate '" + entry.string() + "' 2>&1").c_str(), "r");
  ASSERT_NE(validate, nullptr);
  char buf[512];
  while (const auto n = std::fread(buf, 1, sizeof buf, validate)) said.append(buf, n);
  EXPECT_EQ(::pclose(validate), 0) << said;
  // Remarks printed along with a zero status fail the test too.
  EXPECT_EQ(said, "");

  EXPECT_EQ(server.post("/edge/autostart", R"({"enabled":false})").body, R"({"enabled":false})");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(server.get("/edge/autostart").body, R"({"enabled":false})");

  // An entry that cannot be looked at reads as none.
  fs::create_symlink(entry.filename(), entry);
  // The link points at its own name, so following it ends in an error instead of a plain "not
  // there". The route turns such an error into false.
  EXPECT_EQ(server.get("/edge/autostart").body, R"({"enabled":false})");
  // Removes the link itself without following it.
  fs::remove(entry);

  // A file where the folder should be refuses the write.
  fs::remove_all(entry.parent_path());
  ASSERT_TRUE(base::fs::replace_file(entry.parent_path(), ""));
  auto refused = server.post("/edge/autostart", R"({"enabled":true})");
  EXPECT_EQ(refused.status, 502);
  // Only the prefix is fixed by the route; what follows is the reason given by the autostart call.
  EXPECT_TRUE(refused.body.starts_with("autostart: ")) << refused.body;
}

TEST(QuitRoute, AnswersThenAsksTheApplicationToExit) {
  // It needs the application, not its shared state.
  EdgeServer server(Desktop::without_state);
  EXPECT_EQ(server.send({.method = "POST", .target = "/edge/quit", .cookie = {}}).status, 403);
  // A refused request must leave no exit behind: the route attaches the exit to its reply only
  // after the cookie check.
  EXPECT_TRUE(server.account.app->exits().empty());
  auto r = server.send({.method = "POST", .target = "/edge/quit", .content_type = {}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // The exit hangs on the release of the reply, so the 204 can reach the client before the exit is
  // recorded. The main loop is run until it shows up.
  ASSERT_TRUE(server.pump_until([&] { return !server.account.app->exits().empty(); }));
  EXPECT_EQ(server.account.app->exits()[0].code, 0);
  EXPECT_EQ(EdgeServer(Desktop::none).post("/edge/quit", "").body, "desktop runtime unavailable");
}

}  // namespace
}  // namespace desktop::edge_api
