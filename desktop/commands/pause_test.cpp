/*
 * Drives set_paused and is_paused against a real EdgeState built from a temporary account, first
 * with the desktop running its own services and then with the runtime service in charge. A pause
 * shows in several places at once: the saved configuration, the supervisor's kill switch and the
 * computer-use stop flag, so the tests compare them after each change. The two service tests put a
 * scripted peer on the node's socket and check that a resume which cannot be completed ends in the
 * paused state.
 */
#include "desktop/commands/pause.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/rt/runtime.hpp"
#include "desktop/commands/daemon.hpp"
#include "edge-core/ipc/ipc.hpp"
#include "edge-core/services/supervisor.hpp"
#include "platform/sockets.hpp"
#include "tests/support/daemon_peer.hpp"
#include "tests/support/desktop_account.hpp"

namespace desktop::commands {
namespace {

namespace fs = std::filesystem;
namespace supervisor = edge::services::supervisor;

// The configuration, the socket name and the peer must share this key; with differing keys the
// peer would listen where the desktop does not connect.
constexpr std::string_view kKey = "pause-test-node-key";
constexpr std::string_view kEngaged = "Kill switch engaged: all service runs suppressed";

struct PauseTest : ::testing::Test {
  test_support::DesktopAccount account;
  std::shared_ptr<state::EdgeState> state;
  // Declared after the account and the state, so it is destroyed before them.
  base::rt::Runtime runtime = base::rt::Runtime::multi_thread(2);

  void SetUp() override {
    edge::config::NodeConfig config;
    config.settings.node_key = std::string(kKey);
    account.write_config(config);
    state = account.start();
    ASSERT_TRUE(state);
  }

  // As the node's `service install` leaves it: the desktop then talks to the runtime service.
  void use_runtime_service() {
    // Call this before set or paused, so that they take the service path. block_on finishes the
    // task within this statement, so the lambda's reference captures stay valid throughout.
    runtime.block_on([&]() -> base::rt::Task<void> {
      auto config = co_await state->config.lock();
      config->current.runtime_ipc_owner_sid = platform::sockets::current_user_sid();
    }).value();
  }
  fs::path socket() const { return platform::sockets::socket_path(edge::ipc::pipe_name(kKey)).value(); }

  // The outer value() unwraps the runtime's own result; what is returned is the command's success
  // or error text.
  std::expected<void, std::string> set(bool paused) { return runtime.block_on(set_paused(*state, paused)).value(); }
  bool paused() { return runtime.block_on(is_paused(*state)).value(); }
  std::size_t published(std::string_view text) const {
    auto events = state->activity->recent(100);
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.text == text; });
  }
};

TEST_F(PauseTest, PauseAndResumeOnTheDesktopsOwnServices) {
  EXPECT_FALSE(runtime.block_on(uses_runtime_service(*state)).value());
  EXPECT_FALSE(paused());

  EXPECT_TRUE(set(true));
  // One pause publishes this text twice, while the resume below publishes its own text once.
  EXPECT_EQ(published(kEngaged), 2u);
  EXPECT_TRUE(paused());
  EXPECT_TRUE(account.saved_config().runtime_paused);
  EXPECT_TRUE(supervisor::is_kill_switch_engaged(*state->supervisor));
  EXPECT_TRUE(state->computer_tools->is_stopped());

  EXPECT_TRUE(set(false));
  EXPECT_EQ(published("Services resumed"), 1u);
  EXPECT_FALSE(paused());
  EXPECT_FALSE(account.saved_config().runtime_paused);
  EXPECT_FALSE(supervisor::is_kill_switch_engaged(*state->supervisor));
  EXPECT_FALSE(state->computer_tools->is_stopped());

  // The stop flag alone is a pause.
  state->computer_tools->stop();
  EXPECT_TRUE(paused());
}

// Real time: two requests of 3 seconds each.
TEST_F(PauseTest, AResumeTheServiceNeverAnswersStaysPaused) {
  use_runtime_service();
  test_support::DaemonPeer peer(socket(), std::string(kKey), {R"({"silent":true})", R"({"silent":true})"});
  ASSERT_TRUE(peer.ready());
  // The first half is the unanswered resume, the second the unanswered Stop that follows it, hence
  // two silent entries in the peer's script.
  EXPECT_EQ(set(false), std::unexpected(std::string(
                            "Velmor runtime service did not respond within 3 seconds; could not confirm daemon Stop: "
                            "Velmor runtime service did not respond within 3 seconds")));
  // Nothing was paused before the call, so these values come from the failed resume itself.
  EXPECT_TRUE(account.saved_config().runtime_paused);
  EXPECT_TRUE(paused());
  EXPECT_TRUE(supervisor::is_kill_switch_engaged(*state->supervisor));
}

TEST_F(PauseTest, AResumeThatCannotBeSavedTellsTheServiceToPause) {
  use_runtime_service();
  // The peer refuses any request but `pause`.
  test_support::DaemonPeer peer(socket(), std::string(kKey), {R"({"expect":"pause"})"});
  ASSERT_TRUE(peer.ready());
  // A folder where "node.json" was: no save can replace it.
  fs::remove(account.folder() / "node.json");
  fs::create_directory(account.folder() / "node.json");
  auto resumed = set(false);
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().starts_with("could not persist the requested state: ")) << resumed.error();
  EXPECT_NE(resumed.error().find("; could not persist the stopped state: "), std::string::npos) << resumed.error();
  // The peer accepts a pause alone, so this text would show that another request, such as a
  // resume, had reached it.
  EXPECT_EQ(resumed.error().find("unexpected request"), std::string::npos) << resumed.error();
  EXPECT_TRUE(paused());
  EXPECT_TRUE(state->computer_tools->is_stopped());
}

}  // namespace
}  // namespace desktop::commands
