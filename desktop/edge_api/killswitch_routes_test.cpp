// The kill switch through its routes: each outcome of the pause operation as the page gets it, with "node.json"
// that cannot be replaced standing for a failed save.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "desktop/commands/pause.hpp"
#include "desktop/edge_api/test_fixture.hpp"
#include "edge-core/services/supervisor.hpp"
#include "platform/sockets.hpp"

namespace desktop::edge_api {
namespace {

namespace fs = std::filesystem;
using testing::EdgeServer;

constexpr std::string_view kEngaged = "Kill switch engaged: all service runs suppressed";

std::size_t published(EdgeServer& server, std::string_view text) {
  auto events = server.state->activity->recent(100);
  return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.text == text; });
}

TEST(KillSwitchRoutes, OutcomesAsThePageGetsThem) {
  struct Case {
    std::string name;
    bool start_paused;
    bool saves_fail;
    std::string body;
    int status;
    std::string reply;  // its start, when it ends with "…"
    bool paused_after;
  } cases[] = {
      {"pause", false, false, R"({"paused":true})", 200, R"({"paused":true})", true},
      {"resume", true, false, R"({"paused":false})", 200, R"({"paused":false})", false},
      {"pause, save fails", false, true, R"({"paused":true})", 500, "could not persist the requested state: io error at …",
       true},
      {"resume, both saves fail", true, true, R"({"paused":false})", 500,
       "could not persist the requested state: io error at …", true},
  };
  for (const auto& c : cases) {
    EdgeServer server;
    if (c.start_paused) {
      ASSERT_EQ(server.post("/edge/killswitch", R"({"paused":true})").status, 200);
    }
    const auto engaged_before = published(server, kEngaged);
    const auto file = server.account.folder() / "node.json";
    const auto kept = server.account.home / "node.json.kept";
    if (c.saves_fail) {
      fs::rename(file, kept);
      fs::create_directory(file);
    }
    auto r = server.post("/edge/killswitch", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.reply.ends_with("…")) {
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, c.reply.size() - 3))) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
    if (c.saves_fail && !c.body.contains("true")) {
      EXPECT_NE(r.body.find("; could not persist the stopped state: io error at "), std::string::npos) << r.body;
    }
    EXPECT_EQ(server.get("/edge/killswitch").body, c.paused_after ? R"({"paused":true})" : R"({"paused":false})")
        << c.name;
    EXPECT_EQ(edge::services::supervisor::is_kill_switch_engaged(*server.state->supervisor), c.paused_after) << c.name;
    // A pause engages the supervisor before it waits for the configuration and again under it (a failed save
    // engages it once more).
    if (c.body.contains("true")) {
      EXPECT_EQ(published(server, kEngaged) - engaged_before, c.saves_fail ? 3u : 2u) << c.name;
    }
    if (c.saves_fail) {
      fs::remove(file);
      fs::rename(kept, file);
    } else {
      EXPECT_EQ(server.account.saved_config().runtime_paused, c.paused_after) << c.name;
    }
  }
}

// With the runtime service in use but not running, a resume fails safe: both requests' failures, the desktop
// paused, and the paused state saved.
TEST(KillSwitchRoutes, AResumeTheServiceCannotHearStaysPaused) {
  EdgeServer server;
  server.run([](state::EdgeState& s) -> base::rt::Task<void> {
    auto config = co_await s.config.lock();
    config->current.runtime_ipc_owner_sid = platform::sockets::current_user_sid();
  }(*server.state));
  auto r = server.post("/edge/killswitch", R"({"paused":false})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("connect to Velmor runtime service failed: ")) << r.body;
  EXPECT_NE(r.body.find("; could not confirm daemon Stop: connect to Velmor runtime service failed: "),
            std::string::npos)
      << r.body;
  EXPECT_EQ(server.get("/edge/killswitch").body, R"({"paused":true})");
  EXPECT_TRUE(server.account.saved_config().runtime_paused);
}

}  // namespace
}  // namespace desktop::edge_api
