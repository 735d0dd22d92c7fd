/*
 * Runs the two update commands through the desktop command table and compares the text each one
 * answers. The fixture supplies the feed's routes, the configuration and the update state, so each
 * step can set up a situation and then ask. A check must leave the status, the log and the saved
 * configuration as they were.
 */
#include "desktop/updates/invoke.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "desktop/shell/invoke_dispatcher.hpp"
#include "desktop/updates/status.hpp"
#include "desktop/updates/update_test_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::updates {
namespace {

using testing::kFeedPath;

struct InvokeTest : ::testing::Test, testing::UpdateFixture {
  test_support::LogCapture log;
  commands::CommandTable table = shell::desktop_commands();

  // Runs the command's task to its end and folds both outcomes into one string, so success and
  // failure are compared alike.
  std::string call(const std::string& command) {
    auto result = run(table.at(command)(commands::CommandCall{command, base::json::Value(), state, app}));
    return result ? base::json::to_string(*result) : "error: " + result.error();
  }
};

TEST_F(InvokeTest, UpdateCheckOnlyReportsWhatTheFeedSays) {
  ASSERT_TRUE(peer.ready());
  // The log is read once the server is up, so the comparison at the end covers only what the
  // checks write.
  routes({});
  const auto before = log.text();
  // The platform's 404: null, and the status does not learn "no feed".
  EXPECT_EQ(call("update_check"), "null");
  EXPECT_EQ(UpdateStatus(*state).snapshot().state, "idle");

  // A dismissed version is reported like any other, also while an update waits to be installed.
  configure([](edge::config::NodeConfig& c) { c.update_dismissed_version = "0.4.0"; });
  UpdateStatus(*state).set_state(state::UpdateDownloaded{{"0.3.0", "0.3.5", std::nullopt, std::nullopt}});
  // The feed offers exactly the dismissed version while 0.3.5 waits to be installed; filtering by
  // either would show in the answer.
  routes({{std::string(kFeedPath), route(manifest("0.4.0", "https://x/p", "", "2025-03-14T09:26:53+05:30"))}});
  EXPECT_EQ(call("update_check"),
            R"({"body":"Fixes.","current_version":"0.3.0","date":"2025-03-14 9:26:53.0 +05:30:00","version":"0.4.0"})");
  EXPECT_EQ(UpdateStatus(*state).snapshot().state, "downloaded");

  set_feed(peer.url("/missing"));
  EXPECT_EQ(call("update_check"), "error: " + std::string(text::kNoReleaseJson) + ": the server answered 404 Not Found");
  set_feed("https://[bad/");
  EXPECT_TRUE(call("update_check").starts_with("error: invalid update feed URL: "));

  EXPECT_EQ(log.text(), before);
  // The dismissed version lives only in memory here; a check that saved the configuration would
  // create this file.
  EXPECT_FALSE(std::filesystem::exists(state->paths.node_config()));
  EXPECT_EQ(config().update_dismissed_version, "0.4.0");
}

TEST_F(InvokeTest, UpdateInstallAnswersTheFlowsText) {
  UpdateStatus(*state).set_state(state::UpdateNoFeed{});
  EXPECT_EQ(call("update_install"), "error: no update is available");
}

}  // namespace
}  // namespace desktop::updates
