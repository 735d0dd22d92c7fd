/*
 * Starts the desktop's shared state for a throwaway user account and checks what the start leaves
 * on disk, what it holds in memory, which inputs make it fail and how shutdown ends it. A test
 * creates an Account, puts files or credentials in place and only then calls start(), because the
 * start reads the folder and the credential store at that moment. The shutdown tests share a
 * fixture that has already started a state and compare elapsed time on the fixture's own clock.
 */
#include "desktop/state/edge_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/fs/files.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/rt/clock.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/audit/audit.hpp"
#include "edge-core/services/lifecycle.hpp"
#include "platform/fake_credentials.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_time.hpp"

namespace desktop::state {
namespace {

namespace fs = std::filesystem;
using edge::config::NodeConfig;
using test_support::ScopedEnv;
using test_support::TempDir;

// A user of its own: home, configuration and data folders in a temporary folder, credentials in memory.
struct Account {
  // Declared first because the three variables below take their values from its path. Members are
  // destroyed in reverse order, so the folder outlives the variables that point into it.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").c_str()};
  // Held by the account, not by one state, so a test can change the stored credentials between two
  // starts.
  std::shared_ptr<platform::credentials::MemoryBackend> credentials =
      std::make_shared<platform::credentials::MemoryBackend>();

  fs::path folder() const { return home / "config" / "velmor-edge"; }
  // Both paths are the same folder. It has to match the one create_edge_state finds through the
  // environment, since start() hands over no paths.
  edge::config::EdgePaths paths() const { return {folder(), folder()}; }
  // May be called again on the same account to act as a restart: files and credentials from the
  // earlier start are still there.
  std::expected<std::shared_ptr<EdgeState>, edge::EdgeError> start() const {
    return create_edge_state({.credentials = credentials});
  }
};

// A missing file, broken JSON, a missing key and a value that is not a string all give an empty
// string, so a comparison with a real session value fails instead of crashing.
std::string session_in_secrets_file(const Account& account) {
  auto text = base::fs::read_file(account.folder() / "secrets.json");
  if (!text) return "";
  auto value = base::json::read<base::json::Value>(*text);
  if (!value || !value->is_object()) return "";
  const auto* found = value->as_object().find("velmor/session");
  return found && found->is_string() ? found->as_string() : "";
}

TEST(EdgeState, AFirstStartMakesAndSavesTheNodeKeyAndNoSecretsFile) {
  Account account;
  auto state = account.start();
  ASSERT_TRUE(state) << state.error().display();
  auto saved = NodeConfig::load(account.paths());
  ASSERT_TRUE(saved);
  // The key is read back from the file, not from memory, so this also shows that the start saved
  // it. Version 4 is the random kind of UUID.
  auto key = base::text::Uuid::parse(saved->settings.node_key);
  ASSERT_TRUE(key) << saved->settings.node_key;
  EXPECT_EQ(key->version(), 4);
  // The credential store of this account is empty, so there was no session to copy.
  EXPECT_FALSE(fs::exists(account.folder() / "secrets.json"));
  EXPECT_EQ((*state)->runtime_context->device_id, saved->settings.node_key);

  // Start values of the records and the exit path.
  auto& s = **state;
  EXPECT_FALSE(s.exit_requested.load());
  EXPECT_FALSE(s.shutdown.is_cancelled());
  EXPECT_FALSE(s.computer_tools->is_stopped());
  EXPECT_FALSE(edge::services::supervisor::is_kill_switch_engaged(*s.supervisor));
  EXPECT_TRUE(std::holds_alternative<UpdateIdle>(s.update_status->get().state));
  EXPECT_FALSE(s.update_progress->get());
  EXPECT_FALSE(s.updated_from->get());
  EXPECT_FALSE(tray_update_item(s));
  EXPECT_FALSE(computer_session(*s.computer_sessions));
  EXPECT_TRUE(hosts_services(s));
  EXPECT_TRUE(s.personal_runtimes->bridge_launch());
  // Fatal, because the next line dereferences the pointer.
  ASSERT_TRUE(s.continuations);
  EXPECT_EQ(s.continuations->describe(), "");
}

TEST(EdgeState, EveryStartCopiesTheStoredSessionIntoTheSecretsFile) {
  Account account;
  account.credentials->put("velmor/session", "older");
  ASSERT_TRUE(account.start());
  EXPECT_EQ(session_in_secrets_file(account), "older");
  account.credentials->put("velmor/session", "newer");
  // The file now exists with "older" in it, so this start has to overwrite it and not merely
  // create it when missing.
  ASSERT_TRUE(account.start());
  EXPECT_EQ(session_in_secrets_file(account), "newer");
}

TEST(EdgeState, ASavedPauseStartsWithTheKillSwitchEngaged) {
  Account account;
  NodeConfig paused;
  paused.runtime_paused = true;
  // Has to be on disk before start(), which takes the pause from the saved configuration.
  ASSERT_TRUE(paused.save(account.paths()));
  auto state = account.start();
  ASSERT_TRUE(state);
  EXPECT_TRUE(edge::services::supervisor::is_kill_switch_engaged(*(*state)->supervisor));
  EXPECT_TRUE((*state)->computer_tools->is_stopped());
}

TEST(EdgeState, ServicesStayWithTheProcessThatHoldsTheFolder) {
  Account account;
  ASSERT_TRUE(account.paths().ensure_dirs());
  // `other` keeps the lock until the test ends, so it is held during the whole start. The start
  // still succeeds; only hosting the services is given up.
  auto other = platform::FolderLock::try_acquire(account.folder());
  ASSERT_TRUE(other);
  auto state = account.start();
  ASSERT_TRUE(state);
  EXPECT_FALSE(hosts_services(**state));
}

TEST(EdgeState, FailsOnWhatItCannotOpen) {
  struct Case {
    const char* name;
    std::function<void(Account&)> prepare;
    std::string want;  // the start of the error's text
  };
  const Case cases[] = {
      {"unreadable configuration",
       [](Account& a) {
         // An ASSERT in these lambdas leaves only the lambda, which is why they return void.
         fs::create_directories(a.folder());
         // This is well-formed JSON, so parsing succeeds and the failure comes from the number
         // standing where the list of agents belongs.
         ASSERT_TRUE(base::fs::replace_file(a.folder() / "node.json", "{\"agents\": 3}"));
       },
       "invalid type"},
      {"a broken audit chain",
       [](Account& a) {
         auto opened = edge::audit::open(a.paths().audit_log(), a.paths().audit_head());
         ASSERT_TRUE(opened);
         ASSERT_TRUE(edge::audit::write_record(*opened, {edge::audit::Actor::user(), "a", "t", "ok", nullptr}));
         ASSERT_TRUE(edge::audit::write_record(*opened, {edge::audit::Actor::user(), "b", "t", "ok", nullptr}));
         auto text = base::fs::read_file(a.paths().audit_log());
         ASSERT_TRUE(text);
         auto at = text->find("\"action\":\"a\"");
         ASSERT_NE(at, std::string::npos);
         // Old and new text are both 12 characters long, so one letter of the first record changes
         // and the rest of the log stays byte for byte the same.
         text->replace(at, 12, "\"action\":\"z\"");
         ASSERT_TRUE(base::fs::replace_file(a.paths().audit_log(), *text));
       },
       "audit chain broken at seq 1"},
      {"a reading failure of the credential store",
       [](Account& a) {
         a.credentials->set_fault([](auto, auto) {
           return platform::credentials::Error{platform::credentials::ErrorKind::Failed, "locked"};
         });
       },
       ""},
  };
  for (const auto& c : cases) {
    // A new account for each case, so the damage done by one cannot reach the next.
    Account account;
    c.prepare(account);
    auto state = account.start();
    ASSERT_FALSE(state) << c.name;
    EXPECT_TRUE(state.error().display().starts_with(c.want)) << c.name << ": " << state.error().display();
  }
}

class ShutdownTest : public support::VirtualTimeTest {
 protected:
  Account account;
  // Needs `account` to be built already, so it must stay below it. value() throws if the start
  // failed, so no test body runs without a state.
  std::shared_ptr<EdgeState> state = account.start().value();
  test_support::LogCapture log;
};

TEST_F(ShutdownTest, StopsEverythingAndGivesRunsFiveSecondsToEnd) {
  const auto run_id = base::text::Uuid::new_v4();
  base::rt::CancellationToken run;
  // The table gets a copy of the token, and the test later checks the cancellation through its own
  // `run`. The lock guard is a temporary that ends with its statement, so the spawned task and
  // shutdown can take the lock afterwards.
  auto outcome = runtime.block_on([&]() -> base::rt::Task<void> {
    { (*co_await state->interactive_runs.lock())[run_id] = run; }
    // A run that ends 2 s after its cancellation.
    base::rt::spawn([](std::shared_ptr<EdgeState> state, base::rt::CancellationToken run, base::text::Uuid id) -> base::rt::Task<void> {
      // State, token and id are passed as parameters because the coroutine frame keeps those;
      // captures would live in a closure that is destroyed before the task resumes.
      co_await run.cancelled();
      co_await base::rt::sleep(std::chrono::seconds(2));
      (*co_await state->interactive_runs.lock()).erase(id);
    }(state, run, run_id));
    auto stopped = co_await shutdown(state);
    EXPECT_TRUE(stopped);
  });
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(state->shutdown.is_cancelled());
  EXPECT_TRUE(state->computer_tools->is_stopped());
  EXPECT_TRUE(run.is_cancelled());
  // At least 2 s shows that shutdown waited for the run to leave the table; less than 3 s shows
  // that it noticed this without using up the five seconds.
  EXPECT_GE(clock->elapsed(), std::chrono::seconds(2));
  EXPECT_LT(clock->elapsed(), std::chrono::seconds(3));
  EXPECT_EQ(log.text().find(std::string(text::kRunsDidNotDrain)), std::string::npos);
}

TEST_F(ShutdownTest, ARunThatIgnoresItsCancellationIsLeftBehindAfterFiveSeconds) {
  auto outcome = runtime.block_on([&]() -> base::rt::Task<void> {
    { (*co_await state->interactive_runs.lock())[base::text::Uuid::new_v4()] = base::rt::CancellationToken(); }
    (void)co_await shutdown(state);
  });
  ASSERT_TRUE(outcome);
  // Nothing listens to this token or erases the entry, so only the limit can end the wait. The log
  // line checked below tells this ending from a normal one.
  EXPECT_GE(clock->elapsed(), kRunsDrainLimit);
  EXPECT_LT(clock->elapsed(), kRunsDrainLimit + std::chrono::milliseconds(100));
  EXPECT_NE(log.text().find(std::string(text::kRunsDidNotDrain)), std::string::npos) << log.text();
}

}  // namespace
}  // namespace desktop::state
