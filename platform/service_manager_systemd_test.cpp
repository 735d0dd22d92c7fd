/*
 * Checks the systemd back end against small shell scripts in place of `systemctl` and `loginctl`,
 * so no running systemd is needed. The fixture puts the scripts first on the PATH; each call is
 * noted in a file, and files in the temporary folder decide what `show` answers and which verbs
 * fail. A test sets the state, runs an operation to its end and then compares the exact command
 * lines, in their order, with the expected ones.
 */
#include "platform/service_manager_systemd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/rt/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform::service_manager::systemd {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;
using test_support::TempDir;

// Runs one task to its end on a runtime made for it, so the tests stay ordinary functions. The
// outer value says that the task finished; whether the operation worked is in the Result inside.
template <class T>
T call(rt::Task<T> task) {
  auto runtime = rt::Runtime::current_thread();
  auto out = runtime.block_on(std::move(task));
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

// `systemctl` and `loginctl` stand-ins on the PATH that note their arguments and answer `show` from a file, with
// the unit folder below a temporary XDG_CONFIG_HOME.
class SystemdManager : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin);
    for (std::string name : {"systemctl", "loginctl"}) {
      std::ofstream script(bin / name);
      // For systemctl "$1" is --user and "$2" the verb, so the tests look at "$2". loginctl gets
      // its verb as "$1", so none of the conditions match it. The files "refuse" and
      // "refuse-reload" only need to exist; their content is not read.
      script << "#!/bin/sh\n"
                "echo \"" << name << " $*\" >> \"" << (tmp / "calls").string() << "\"\n"
                "if [ \"$2\" = show ]; then cat \"" << (tmp / "show").string() << "\"; fi\n"
                "if [ \"$2\" = start ] && [ -e \"" << (tmp / "refuse").string() << "\" ]; then\n"
                "  echo 'Job for VelmorEdgeRuntime.service failed because the control process exited.' >&2; exit 1\n"
                "fi\n"
                "if [ \"$2\" = daemon-reload ] && [ -e \"" << (tmp / "refuse-reload").string() << "\" ]; then\n"
                "  echo 'Failed to reload daemon: Access denied' >&2; exit 1\n"
                "fi\n";
      // Closed before the first run, so that the whole script is written. A file still open for
      // writing can also fail to run with ETXTBSY.
      script.close();
      ::chmod((bin / name).c_str(), 0755);
    }
    // The old PATH stays behind the scripts' folder, because the scripts themselves need `cat`
    // from it.
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    saved_config = config ? std::optional<std::string>(config) : std::nullopt;
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    // Stopped is the state a test starts from, so that start gets past its own check.
    show("inactive");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    // Unset and empty are kept apart, so the variable is removed again if it was not there.
    if (saved_config) {
      ::setenv("XDG_CONFIG_HOME", saved_config->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // SubState=x is a filler: parse_show compares it with "auto-restart" alone, and just for an
  // activating unit.
  void show(const std::string& active, const std::string& load = "loaded") {
    std::ofstream(tmp / "show") << "LoadState=" << load << "\nActiveState=" << active
                                << "\nSubState=x\nExecMainStatus=0\n";
  }
  // The calls since the last look.
  std::vector<std::string> calls() {
    // Reading also deletes the file, so a call whose result is dropped clears the list before the
    // step under test. A missing file gives an empty list.
    std::vector<std::string> out;
    std::ifstream in(tmp / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::filesystem::remove(tmp / "calls");
    return out;
  }

  ServiceConfig config() {
    ServiceConfig c;
    c.name = "VelmorEdgeRuntime";
    c.display_name = "Velmor Edge Runtime";
    c.executable = "/opt/velmor/velmor-desktop";
    c.arguments = {"service", "host"};
    c.failure_actions = {{5s, 30s, 120s}, 86400s};
    return c;
  }

  TempDir tmp;
  // Built from tmp, which therefore has to be declared before it.
  std::filesystem::path bin = tmp / "bin";
  std::string saved_path;
  std::optional<std::string> saved_config;
  // Made before SetUp changes the environment. That works because the manager looks up PATH and
  // the unit folder with each call, not when it is made.
  std::shared_ptr<ServiceManager> manager = make_manager();
};

TEST_F(SystemdManager, InstallWritesEnablesAndLingersOnce) {
  ASSERT_TRUE(call(manager->create(config())));
  auto unit = tmp / "config" / "systemd" / "user" / "VelmorEdgeRuntime.service";
  std::ifstream in(unit);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), *unit_text(config()));
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl --user daemon-reload",
                                               "systemctl --user enable VelmorEdgeRuntime.service",
                                               "loginctl enable-linger"}));
  auto again = call(manager->create(config()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, error::service_exists);
  // The second install ends at the check for the unit file, before any program is run.
  EXPECT_TRUE(calls().empty());
}

// A unit left behind by a failed install would make every later install say that the service exists.
TEST_F(SystemdManager, InstallThatFailsToReloadLeavesNoUnit) {
  std::ofstream(tmp / "refuse-reload") << "";
  auto failed = call(manager->create(config()));
  ASSERT_FALSE(failed);
  // The text that run_checked builds: the command line, then the first line the script wrote to
  // standard error.
  EXPECT_EQ(failed.error().text, "systemctl --user daemon-reload failed: Failed to reload daemon: Access denied");
  EXPECT_FALSE(std::filesystem::exists(tmp / "config" / "systemd" / "user" / "VelmorEdgeRuntime.service"));
  std::filesystem::remove(tmp / "refuse-reload");
  // With the cause gone the same name installs, which shows that nothing was left in the way.
  EXPECT_TRUE(call(manager->create(config())));
}

TEST_F(SystemdManager, ControlFollowsTheUnitsState) {
  const std::string show_call =
      "systemctl --user show VelmorEdgeRuntime.service --property=LoadState,ActiveState,SubState,ExecMainStatus";
  show("inactive", "not-found");
  EXPECT_EQ(call(manager->query("VelmorEdgeRuntime")).error().code, error::does_not_exist);
  // start gives the same error because it queries first and passes the failure on.
  EXPECT_EQ(call(manager->start("VelmorEdgeRuntime")).error().code, error::does_not_exist);

  show("inactive");
  EXPECT_EQ(call(manager->send_control("VelmorEdgeRuntime", control::stop)).error().code, error::not_active);
  // Drops the calls noted so far, so that the next comparison sees those of start alone.
  calls();
  ASSERT_TRUE(call(manager->start("VelmorEdgeRuntime")));
  EXPECT_EQ(calls(), (std::vector<std::string>{show_call, "systemctl --user start VelmorEdgeRuntime.service"}));
  // The state is still "inactive", so start passes its own check and the failure comes from the
  // script's `start` branch.
  std::ofstream(tmp / "refuse") << "";
  auto refused = call(manager->start("VelmorEdgeRuntime"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "systemctl --user start VelmorEdgeRuntime.service failed: Job for VelmorEdgeRuntime.service failed because "
            "the control process exited.");

  show("active");
  EXPECT_EQ(call(manager->query("VelmorEdgeRuntime"))->state, State::running);
  EXPECT_EQ(call(manager->start("VelmorEdgeRuntime")).error().code, error::already_running);
  // Pause is refused on a running service, so the error is about the control and not about the
  // state.
  EXPECT_EQ(call(manager->send_control("VelmorEdgeRuntime", control::pause)).error().code,
            error::invalid_service_control);
  calls();
  ASSERT_TRUE(call(manager->send_control("VelmorEdgeRuntime", control::stop)));
  // Two calls, the query and the queued stop: send_control does not ask again afterwards.
  EXPECT_EQ(calls(), (std::vector<std::string>{show_call, "systemctl --user stop --no-block VelmorEdgeRuntime.service"}));
}

TEST_F(SystemdManager, UninstallStopsWithoutWaitingDisablesAndRemovesTheUnit) {
  ASSERT_TRUE(call(manager->create(config())));
  show("active");
  calls();
  ASSERT_TRUE(call(manager->remove("VelmorEdgeRuntime")));
  // The order is part of the check: `disable` while the unit file exists, the reload after it is
  // gone.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                "systemctl --user show VelmorEdgeRuntime.service --property=LoadState,ActiveState,SubState,ExecMainStatus",
                "systemctl --user stop --no-block VelmorEdgeRuntime.service",
                "systemctl --user disable VelmorEdgeRuntime.service", "systemctl --user daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(tmp / "config" / "systemd" / "user" / "VelmorEdgeRuntime.service"));
}

}  // namespace
}  // namespace platform::service_manager::systemd
