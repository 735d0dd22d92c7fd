// The desktop's client, pause, resume, drain and restore against the node itself, run as a child on the same
// folders: `velmor-desktop run`, and `service host` under the stand-in service manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/commands/daemon.hpp"
#include "desktop/commands/kill_switch.hpp"
#include "desktop/commands/pause.hpp"
#include "desktop/commands/service_commands.hpp"
#include "desktop/commands/service_control.hpp"
#include "edge-core/services/supervisor.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/desktop_account.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/scoped_env.hpp"

namespace desktop::commands {
namespace {

namespace fs = std::filesystem;
using base::text::Uuid;

// The same key goes into the configuration the node reads and into the requests that `status`
// sends it.
constexpr std::string_view kKey = "node-peer-test-node-key";
const std::string kExe = std::string(VELMOR_BINARY_DIR) + "/velmor-desktop";

enum class Host { run, service };

void expect_ok(const std::expected<void, std::string>& done) { EXPECT_TRUE(done) << done.error(); }

// Starts a real node on the test account's folders, then the desktop state beside it. `status`,
// `node_paused` and `rows` ask the node itself, so the tests can compare what a desktop command
// returned with what the node reports.
struct NodePeerTest : ::testing::TestWithParam<Host> {
  test_support::DesktopAccount account;
  test_support::ScopedEnv manager{"VELMOR_SERVICE_MANAGER", "standin"};
  // Needs `account`, which is therefore declared above it: members are initialized in the order of
  // their declaration.
  test_support::ScopedEnv scm{"VELMOR_SCM_DIR", (account.home / "scm").c_str()};
  // Set only for `Host::run`; under `Host::service` the node is not a child of this test and this
  // stays empty.
  std::optional<platform::process::Child> node;
  std::shared_ptr<state::EdgeState> state;
  base::rt::Runtime runtime = base::rt::Runtime::multi_thread(2);
  Uuid service_id = Uuid::new_v4();

  bool service_host() const { return GetParam() == Host::service; }

  void SetUp() override {
    edge::config::NodeConfig config;
    config.settings.node_key = std::string(kKey);
    edge::records::ServiceSpec spec;
    spec.id = service_id;
    spec.name = "Morning report";
    spec.enabled = true;
    // Read as a cron line this is midnight on 1 January, so the service can count as running
    // without its task coming due during a test, short of that minute.
    spec.trigger = edge::records::Schedule{"0 0 1 1 *"};
    spec.agent.id = Uuid::new_v4();
    spec.agent.name = "Reporter";
    spec.task_template = "report";
    config.services.push_back(spec);
    // Without an owner the desktop takes itself to have no runtime service, and `set_paused` would
    // skip the node. For the service host, the install step below records it.
    if (!service_host()) config.runtime_ipc_owner_sid = platform::sockets::current_user_sid();
    account.write_config(config);

    if (service_host()) {
      // `service install` records this user as the daemon's owner, `service start` waits for the node.
      for (const char* step : {"install", "start"}) {
        auto done = test_support::run_peer({kExe, "service", step});
        ASSERT_TRUE(done);
        ASSERT_EQ(done->exit_code, 0) << step << ": " << done->err;
      }
    } else {
      platform::process::Command command;
      command.program = kExe;
      command.args = {"run"};
      command.stdin_stream = platform::process::Stdio::null();
      command.stdout_stream = platform::process::Stdio::null();
      // Inherited so that the node's own messages show up in the test's output.
      command.stderr_stream = platform::process::Stdio::inherit();
      auto child = platform::process::Child::spawn(command);
      ASSERT_TRUE(child);
      node.emplace(std::move(*child));
    }
    // A started process may not be listening yet, so a status reply is awaited before anything
    // else uses the node.
    ASSERT_TRUE(test_support::eventually([&] { return status().has_value(); }, std::chrono::seconds(30)));
    // Only now, so that the desktop loads the configuration with the owner that the install step
    // may have added.
    state = account.start();
    ASSERT_TRUE(state);
  }

  void TearDown() override {
    if (service_host()) {
      (void)test_support::run_peer({kExe, "service", "uninstall"});
      // The manager and the host end once the uninstall has stopped them.
      (void)test_support::eventually([&] { return !fs::exists(account.home / "scm" / "VelmorEdgeRuntime"); },
                                     std::chrono::seconds(30));
    }
  }

  // The node's status reply, straight from its socket.
  std::optional<base::json::Value> status() {
    // Sent with the key and not through `state`, because `SetUp` already calls this while `state`
    // is still null. The outer `value()` unwraps the `block_on`; a failed request becomes an empty
    // optional.
    auto got = runtime.block_on(daemon_request_with_timeout(std::string(kKey), edge::ipc::request::Status{})).value();
    if (!got) return std::nullopt;
    return *got;
  }
  // False as well when the node gives no reply, or a reply without `paused`.
  bool node_paused() {
    auto s = status();
    return s && s->find("paused") && s->find("paused")->as_bool();
  }
  // The state of each service row.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto s = status();
    if (!s || !s->find("services")) return out;
    for (const auto& row : s->find("services")->as_array()) out.push_back(row.find("state")->as_string());
    return out;
  }
};

TEST_P(NodePeerTest, PauseResumeDrainAndRestoreReachTheNode) {
  // Its rows, through the desktop's own request.
  auto listed = runtime.block_on(daemon_request(*state, edge::ipc::request::Status{})).value();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->find("services")->as_array().size(), 1u);
  EXPECT_EQ(listed->find("services")->as_array()[0].find("id")->as_string(), service_id.to_string());
  EXPECT_EQ(rows(), std::vector<std::string>{"running"});

  EXPECT_TRUE(runtime.block_on(uses_runtime_service(*state)).value());
  expect_ok(runtime.block_on(set_paused(*state, true)).value());
  EXPECT_TRUE(node_paused());
  EXPECT_TRUE(account.saved_config().runtime_paused);

  expect_ok(runtime.block_on(set_paused(*state, false)).value());
  EXPECT_FALSE(node_paused());
  EXPECT_FALSE(account.saved_config().runtime_paused);
  EXPECT_FALSE(runtime.block_on(is_paused(*state)).value());

  // Draining for an update stops the node's service and the desktop's computer use, and both are
  // what the restore has to bring back.
  expect_ok(runtime.block_on(prepare_update_install(*state)).value());
  EXPECT_EQ(rows(), std::vector<std::string>{"stopped"});
  EXPECT_TRUE(state->computer_tools->is_stopped());

  // Not paused: `reload`, and the node's enabled service runs again.
  runtime.block_on(restore_services_after_failed_update(*state)).value();
  EXPECT_EQ(rows(), std::vector<std::string>{"running"});
  EXPECT_FALSE(state->computer_tools->is_stopped());

  // Paused: `pause`, and computer use stays stopped.
  runtime.block_on([&]() -> base::rt::Task<void> {
    // Changed in memory only, with no save here, so the restore is shown to go by the
    // configuration the state holds. The lock goes when the coroutine ends, before the restore
    // runs.
    auto config = co_await state->config.lock();
    config->current.runtime_paused = true;
  }).value();
  runtime.block_on(restore_services_after_failed_update(*state)).value();
  EXPECT_TRUE(node_paused());
  EXPECT_TRUE(state->computer_tools->is_stopped());
}

// The node's own run is enough for the commands.
using NodeRunTest = NodePeerTest;

TEST_P(NodeRunTest, ServiceCommandsAndTheKillSwitchReachTheNode) {
  // A second service that the node has not loaded: it has no row there.
  edge::records::ServiceSpec unloaded;
  unloaded.id = Uuid::new_v4();
  unloaded.name = "Not loaded";
  unloaded.trigger = edge::records::Schedule{"0 0 1 1 *"};
  runtime.block_on([&]() -> base::rt::Task<void> {
    auto config = co_await state->config.lock();
    // Added to the desktop's memory without a save or a reload, so the list has two services while
    // the node reports one.
    config->current.services.push_back(unloaded);
  }).value();
  auto listed = runtime.block_on(services_list(*state)).value();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<edge::services::supervisor::Running>((*listed)[0].status.state));
  // Compared as text, which also fixes the order of the fields and that absent events are written
  // as null.
  EXPECT_EQ(base::json::write((*listed)[1].status).value(),
            R"({"id":")" + unloaded.id.to_string() +
                R"(","name":"Not loaded","state":"stopped","last_event":null,"last_event_ts":null})");

  // An id nobody has: saved, reloaded, no token to delete.
  expect_ok(runtime.block_on(service_delete(*state, Uuid::new_v4())).value());
  expect_ok(runtime.block_on(service_stop(*state, service_id)).value());
  EXPECT_EQ(rows(), std::vector<std::string>{"stopped"});
  expect_ok(runtime.block_on(service_start(*state, service_id)).value());
  EXPECT_EQ(rows(), std::vector<std::string>{"running"});

  // The node paused on its own: the desktop stops too.
  base::rt::CancellationToken run;
  runtime.block_on([&]() -> base::rt::Task<void> {
    auto runs = co_await state->interactive_runs.lock();
    // The map gets a copy of the token; cancelling that copy shows in `run`, which is checked
    // below.
    runs->emplace(Uuid::new_v4(), run);
  }).value();
  // Sent around `set_paused`, so the desktop's own flag stays unpaused and only the status reply
  // can tell `killswitch_get` of the pause.
  ASSERT_TRUE(runtime.block_on(daemon_request(*state, edge::ipc::request::Pause{})).value());
  EXPECT_EQ(runtime.block_on(killswitch_get(*state)).value(), true);
  EXPECT_TRUE(edge::services::supervisor::is_kill_switch_engaged(*state->supervisor));
  EXPECT_TRUE(run.is_cancelled());

  // The node gone: the save is written, then the reload fails with the client's text.
  node->kill();
  ASSERT_TRUE(test_support::eventually([&] { return !status().has_value(); }));
  // Its error is the client's text for an unreachable node, kept to compare with the later
  // failures.
  auto unreachable = runtime.block_on(services_list(*state)).value();
  ASSERT_FALSE(unreachable);
  edge::records::ServiceSpec renamed = unloaded;
  renamed.name = "Renamed";
  EXPECT_EQ(runtime.block_on(service_save(*state, renamed, std::nullopt)).value(), std::unexpected(unreachable.error()));
  EXPECT_EQ(account.saved_config().services.back().name, "Renamed");
  EXPECT_EQ(runtime.block_on(killswitch_get(*state)).value(), std::unexpected(unreachable.error()));
}

INSTANTIATE_TEST_SUITE_P(Hosts, NodePeerTest, ::testing::Values(Host::run, Host::service),
                         [](const auto& info) { return info.param == Host::run ? "Run" : "ServiceHost"; });

// Only `Host::run`: the test kills the node through `node`, which is empty under `Host::service`.
INSTANTIATE_TEST_SUITE_P(Node, NodeRunTest, ::testing::Values(Host::run), [](const auto&) { return "Run"; });

}  // namespace
}  // namespace desktop::commands
