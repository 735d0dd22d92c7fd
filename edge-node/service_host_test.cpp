#include "edge-node/service_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/rt/runtime.hpp"
#include "platform/service_manager_standin.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_time.hpp"

namespace node::service_host {
namespace {

namespace sm = platform::service_manager;
namespace rt = base::rt;
using namespace std::chrono_literals;
using test_support::TempDir;

// Drives one task to its end on a fresh runtime of the calling thread. The outer value says only
// that the task finished; a command's own failure is inside T and is left for the caller to check.
template <class T>
T call(rt::Task<T> task) {
  auto runtime = rt::Runtime::current_thread();
  auto out = runtime.block_on(std::move(task));
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

// Loads the configuration anew on each call, so it sees what install left on disk. A failed load
// marks the test as failed and gives an empty string rather than reading through a missing
// configuration.
std::string owner_of(const edge::config::EdgePaths& paths) {
  auto config = edge::config::NodeConfig::load(paths);
  EXPECT_TRUE(config);
  return config ? config->runtime_ipc_owner_sid : std::string();
}

TEST(ServiceHostControls, StopAndShutdownEndTheNodeInterrogateIsAnsweredTheRestRefused) {
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    bool stops;
  } cases[] = {
      {sm::control::stop, 0, true},         {sm::control::shutdown, 0, true},
      {sm::control::interrogate, 0, false}, {sm::control::pause, 120, false},
      {sm::control::continue_, 120, false}, {sm::control::paramchange, 120, false},
      {0, 120, false},                      {200, 120, false},
  };
  for (const auto& c : cases) {
    // Each case needs its own token: one already cancelled by Stop would make Interrogate and the
    // refused controls look as if they ended the node too.
    rt::CancellationToken stop;
    EXPECT_EQ(control_handler(c.control, stop), c.answer) << c.control;
    EXPECT_EQ(stop.is_cancelled(), c.stops) << c.control;
    // A second Stop only cancels again.
    if (c.stops) {
      EXPECT_EQ(control_handler(c.control, stop), 0u);
    }
  }
}

TEST(ServiceHostConfig, LaunchArgumentsCarryTheFoldersAsTheyAre) {
  edge::config::EdgePaths paths{"/home/u/my node/config", "/home/u/my node/data"};
  auto config = service_config(paths, "/opt/velmor/velmor-desktop");
  EXPECT_EQ(config.name, "VelmorEdgeRuntime");
  EXPECT_EQ(config.display_name, "Velmor Edge Runtime");
  EXPECT_EQ(config.executable, "/opt/velmor/velmor-desktop");
  // The space in "my node" must stay inside one argument: the vector holds six separate strings,
  // with no quotes added and nothing split.
  EXPECT_EQ(config.arguments, (std::vector<std::string>{"service", "host", "--config-dir", "/home/u/my node/config",
                                                        "--data-dir", "/home/u/my node/data"}));
  EXPECT_TRUE(config.automatic_start);
  EXPECT_TRUE(config.failure_on_error_exit);
  EXPECT_EQ(config.failure_actions, (sm::FailureActions{{5s, 30s, 120s}, 86400s}));
}

class ServiceHostInstall : public ::testing::Test {
 protected:
  // Must stay the first member: paths and manager are built from it in declaration order, and the
  // reverse order of destruction keeps it alive until both are gone.
  TempDir tmp;
  edge::config::EdgePaths paths{tmp / "node one" / "config", tmp / "node one" / "data"};
  // The callback only returns an error, so this fixture suits what works without it: installing,
  // querying, stopping and removing. The tests that start a service use SlowStart instead.
  std::shared_ptr<sm::ServiceManager> manager = sm::standin::make_manager(
      tmp / "scm", [](const std::filesystem::path&, const std::string&) -> rt::Task<sm::Result<void>> {
        co_return std::unexpected(sm::ManagerError::other("no manager in this test"));
      });
  // Built from the effective user id, so user 1000 gives "S-1-22-1-1000".
  std::string sid = "S-1-22-1-" + std::to_string(::geteuid());

  void SetUp() override { ASSERT_TRUE(paths.ensure_dirs()); }
};

TEST_F(ServiceHostInstall, RecordsTheOwnerAndKeepsItWhenTheServiceExists) {
  auto installed = call(install(paths, *manager));
  ASSERT_TRUE(installed) << installed.error().report();
  // The stand-in has nothing that starts the service at boot, and says so.
  EXPECT_EQ(*installed,
            "installed Velmor Edge Runtime (crash recovery enabled; nothing starts it at boot: run 'velmor-desktop "
            "service start' after each boot)\n");
  EXPECT_EQ(owner_of(paths), sid);
  // Installing creates the service but doesn't start it.
  EXPECT_EQ(*call(status(*manager)), "Stopped\n");

  // A second install fails at the manager, after the owner was written again.
  ASSERT_TRUE(edge::config::NodeConfig::update(paths, [](auto& c) { c.runtime_ipc_owner_sid = "S-1-22-1-4242"; }));
  // The owner was just changed to 4242, so finding this user's sid afterwards proves that the
  // second install wrote it; without that change the first install's value would pass the check.
  auto again = call(install(paths, *manager));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().report(), "the runtime service is already installed");
  EXPECT_EQ(owner_of(paths), sid);

  auto removed = call(uninstall(*manager));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "Velmor Edge Runtime removed\n");
  auto gone = call(status(*manager));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().report(),
            "the runtime service is not installed (run 'velmor-desktop service install')");
  EXPECT_EQ(call(stop(*manager)).error().report(),
            "the runtime service is not installed (run 'velmor-desktop service install')");
}

TEST_F(ServiceHostInstall, UnreadableConfigurationChangesNothing) {
  std::ofstream(paths.node_config()) << "{ not json";
  auto installed = call(install(paths, *manager));
  ASSERT_FALSE(installed);
  // The configuration has to be read before the service is created, or a failed install would
  // leave a service behind. Asking the manager as well covers the case that it keeps its services
  // under some other path.
  EXPECT_FALSE(std::filesystem::exists(tmp / "scm" / "VelmorEdgeRuntime"));
  EXPECT_EQ(call(status(*manager)).error().report(),
            "the runtime service is not installed (run 'velmor-desktop service install')");
}

TEST_F(ServiceHostInstall, StopOfAStoppedServiceFailsAndPrintsNothing) {
  ASSERT_TRUE(call(install(paths, *manager)));
  EXPECT_EQ(call(stop(*manager)).error().report(),
            "the runtime service is not running");
}

// A manager whose start answers after `takes` (never, without it), the service then running, or stopped with
// `stopped_with` as its exit code.
class SlowStart final : public sm::ServiceManager {
 public:
  explicit SlowStart(std::optional<rt::Duration> takes, std::optional<std::uint32_t> stopped_with = std::nullopt)
      : takes_(takes), stopped_with_(stopped_with) {}
  std::string_view kind() const override { return "test"; }
  rt::Task<sm::Result<void>> create(sm::ServiceConfig) override { co_return sm::Result<void>{}; }
  // Without an exit code this reports running even before start has answered. "start requested"
  // can therefore come only from start not answering in time, not from the state seen here.
  rt::Task<sm::Result<sm::ServiceStatus>> query(std::string) override {
    if (stopped_with_) co_return sm::ServiceStatus{sm::State::stopped, 0, *stopped_with_};
    co_return sm::ServiceStatus{sm::State::running, 0, 0};
  }
  rt::Task<sm::Result<void>> start(std::string) override {
    // "Never" is a sleep of one year, far beyond the 10 s that the command waits.
    co_await rt::sleep(takes_.value_or(std::chrono::hours(24 * 365)));
    co_return sm::Result<void>{};
  }
  rt::Task<sm::Result<sm::ServiceStatus>> send_control(std::string, std::uint32_t) override {
    co_return sm::ServiceStatus{};
  }
  rt::Task<sm::Result<void>> remove(std::string) override { co_return sm::Result<void>{}; }
  rt::Task<std::optional<std::string>> last_output_line(std::string) override { co_return std::nullopt; }

 private:
  std::optional<rt::Duration> takes_;
  std::optional<std::uint32_t> stopped_with_;
};

// `service start` waits up to 10 s for the node: one that runs by then was started, one still starting was only
// asked to start.
class ServiceHostStart : public support::VirtualTimeTest {};

TEST_F(ServiceHostStart, SaysStartedWhenTheNodeRunsAndStartRequestedWhenItIsStillStarting) {
  // 9900 ms ends 100 ms inside the limit and still counts as started; the case without a time runs
  // into the limit.
  const struct {
    std::optional<rt::Duration> takes;
    std::string line;
  } cases[] = {{400ms, "started\n"}, {9900ms, "started\n"}, {std::nullopt, "start requested\n"}};
  for (const auto& c : cases) {
    SlowStart manager(c.takes);
    // Taken anew for each case, because the fixture's clock runs on from one case to the next.
    const auto before = clock->now();
    auto done = runtime.block_on(start(manager));
    ASSERT_TRUE(done);
    auto& line = *done;
    ASSERT_TRUE(line) << line.error().report();
    EXPECT_EQ(*line, c.line);
    EXPECT_LE(clock->now() - before, 10s);
  }
}

// A node that stopped while it started is reported with its exit code, or, when its process ended without
// reporting one, with the manager's reason in words rather than the manager's number.
TEST_F(ServiceHostStart, ANodeThatStoppedWhileStartingIsReportedInWords) {
  const struct {
    std::uint32_t exit_code;
    std::string report;
  } cases[] = {{1, "the runtime service stopped while it started (exit code 1)"},
               {sm::error::process_aborted,
                "the runtime service stopped while it started (the service's process ended without reporting its "
                "stop)"}};
  for (const auto& c : cases) {
    // The manager's start itself succeeds after 400 ms; the failure comes from the state queried
    // afterwards, which is stopped with this code.
    SlowStart manager(400ms, c.exit_code);
    auto done = runtime.block_on(start(manager));
    ASSERT_TRUE(done);
    auto& line = *done;
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().report(), c.report);
  }
}

TEST(ServiceHostDispatcher, OutsideAManagerItFailsAndPathsAreSetOnce) {
  TempDir tmp;
  edge::config::EdgePaths paths{tmp / "c", tmp / "d"};
  // The paths are kept for the whole process and stay set although this call fails, which is why
  // the second call gets a different error. This must be the first use of run_dispatcher in the
  // process, so another test calling it earlier would break this one.
  auto first = run_dispatcher(paths);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().report(),
            "this process was not started by a service manager");
  auto second = run_dispatcher(paths);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().report(), "service paths already initialized");
}

}  // namespace
}  // namespace node::service_host
