/*
 * Checks the dialogs, installs and log lines that the update tasks produce from scripted outcomes.
 * Each case builds its own fixture, sets the outcome and the state before start(), runs one task
 * to its end and then reads the records. Work spawned by a dialog's answer is not covered by that
 * run, so those cases pump the main loop further. The last test follows the stored version through
 * file, memory and log.
 */
#include "desktop/shell/update_prompts.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/window_test_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::shell {
namespace {

namespace ui = platform::ui;
using Outcome = std::expected<std::optional<records::UpdateInfo>, std::string>;

// Always offers 0.4.0 over 0.3.0; only the notes vary.
records::UpdateInfo found(std::optional<std::string> body) { return {"0.3.0", "0.4.0", std::move(body), std::nullopt}; }

// The whole dialog is compared, title, kind, text and buttons, since outcome and update state
// together decide it.
TEST(UpdatePrompts, WhatACheckForUpdatesShows) {
  const std::vector<std::string> ok = {"OK"};
  const std::vector<std::string> prompt = {"Install", "Later"};
  struct Case {
    Outcome outcome;
    state::UpdateState after;  // the update state the check leaves
    std::string kind;
    std::string message;
    std::vector<std::string> buttons;
  };
  // Two rows share the same empty outcome and differ only in the state, which selects the "no
  // feed" or "up to date" text. In the rows with notes the outer whitespace goes and the inner
  // line break stays; notes of whitespace alone read the same as none.
  const Case cases[] = {
      {std::unexpected(std::string("feed unreachable")), state::UpdateIdle{}, "error",
       "Update check unavailable: feed unreachable\n\nOpen avatar menu → Desktop app, or set a local feed "
       "(~/Velmor-Update-Feed) after publish-local-update.",
       ok},
      {std::nullopt, state::UpdateNoFeed{}, "info", "This server does not publish desktop updates.", ok},
      {std::nullopt, state::UpdateIdle{}, "info", "Velmor Desktop is up to date.", ok},
      {found(" \n\t Fixes things.\nMore.  \n"), state::UpdateAvailable{found("x")}, "info",
       "Update available: 0.3.0 → 0.4.0.\n\nFixes things.\nMore.\n\nInstall now? The app will restart.", prompt},
      {found(" \n \t"), state::UpdateAvailable{found("x")}, "info",
       "Update available: 0.3.0 → 0.4.0.\n\nInstall now? The app will restart.", prompt},
      {found(std::nullopt), state::UpdateAvailable{found("x")}, "info",
       "Update available: 0.3.0 → 0.4.0.\n\nInstall now? The app will restart.", prompt},
  };
  for (const auto& c : cases) {
    testing::WindowFixture fx;
    fx.check_outcome = c.outcome;
    // The scripted check returns an outcome but leaves the state untouched, so the state a real
    // check would leave is set by hand.
    fx.state->update_status->set({c.after, false});
    fx.start();
    fx.run(check_for_updates_menu_task(fx.app));
    const auto dialogs = fx.dialogs();
    ASSERT_EQ(dialogs.size(), 1u) << c.message;
    EXPECT_EQ(dialogs[0].title, "Updates");
    EXPECT_EQ(dialogs[0].kind, c.kind);
    EXPECT_EQ(dialogs[0].message, c.message);
    EXPECT_EQ(dialogs[0].buttons, c.buttons);
    // An available update counts as announced from now on.
    EXPECT_EQ(fx.state->update_status->get().announced, std::holds_alternative<state::UpdateAvailable>(c.after));
  }
}

// The install is scripted to fail, so a started install shows itself twice: in the counter and as
// a second dialog.
TEST(UpdatePrompts, OnlyInstallStartsTheInstallAndItsFailureIsShown) {
  struct Case {
    std::optional<std::string> answer;
    int installs;
  };
  // The empty answer stands for a dialog closed without choosing a button.
  for (const auto& c : {Case{"Install", 1}, Case{"Later", 0}, Case{std::nullopt, 0}}) {
    testing::WindowFixture fx;
    fx.check_outcome = found("notes");
    fx.install_outcome = std::unexpected(std::string("no space left"));
    fx.start();
    fx.run(check_for_updates_menu_task(fx.app));
    ASSERT_EQ(fx.dialogs().size(), 1u);
    ASSERT_TRUE(fx.app->answer_dialog(fx.dialogs()[0].id, c.answer));
    if (c.installs) {
      // The answer only spawns the install on the runtime, so its error dialog arrives some turns
      // later.
      ASSERT_TRUE(fx.pump_until([&] { return fx.dialogs().size() == 2; }));
      EXPECT_EQ(fx.dialogs()[1].message, "Update failed: no space left");
      EXPECT_EQ(fx.dialogs()[1].kind, "error");
    } else {
      // One turn is enough here: any answer but "Install" returns before anything is spawned.
      fx.app->run_pending();
      EXPECT_EQ(fx.dialogs().size(), 1u);
    }
    EXPECT_EQ(fx.installs, c.installs);
  }
}

TEST(UpdatePrompts, BeforeTheSharedStateTheCheckSaysSo) {
  // The second argument leaves the shared state out; the services are still there, so only the
  // missing state can stop the check.
  testing::WindowFixture fx({"/usr/bin/velmor-desktop"}, false);
  fx.start();
  fx.run(check_for_updates_menu_task(fx.app));
  ASSERT_EQ(fx.dialogs().size(), 1u);
  EXPECT_EQ(fx.dialogs()[0].message, "Desktop runtime is not ready yet.");
  EXPECT_EQ(fx.dialogs()[0].kind, "error");
  // Zero shows that the task returned before it reached the updater.
  EXPECT_EQ(fx.checks, 0);
}

TEST(UpdatePrompts, RestartToUpdateInstallsOnlyADownloadedUpdateAndOnlyLogs) {
  test_support::LogCapture log;
  testing::WindowFixture fx;
  fx.install_outcome = std::unexpected(std::string("signature mismatch"));
  // "Downloaded" is the one state in which this task installs; otherwise it would show the main
  // window.
  fx.state->update_status->set({state::UpdateDownloaded{found("n")}, false});
  fx.start();
  fx.run(updates::restart_to_update_task(fx.app));
  // The install ran once and failed, yet no dialog appears: this path reports to the log alone.
  EXPECT_EQ(fx.installs, 1);
  EXPECT_TRUE(fx.dialogs().empty());
  EXPECT_NE(log.text().find("restart to update failed: signature mismatch"), std::string::npos);
}

TEST(LastRunVersion, SavedAtEveryStartWithTheVersionItReplaced) {
  struct Case {
    std::string stored;
    std::optional<std::string> updated_from;
  };
  // Running 0.4.0 in each case: an empty stored version is a first run and 0.4.0 is no change, so
  // neither sets `updated_from`; only 0.3.0 does.
  for (const auto& c : {Case{"", std::nullopt}, Case{"0.3.0", "0.3.0"}, Case{"0.4.0", std::nullopt}}) {
    testing::WindowFixture fx;
    edge::config::NodeConfig config;
    config.last_run_version = c.stored;
    // A new state with the stored version, put in place before start() hands it to the
    // application.
    fx.state = std::make_shared<state::EdgeState>(config);
    fx.state->paths = {fx.dir.path(), fx.dir.path()};
    fx.start();
    fx.run(updates::record_last_run_version(fx.app, "0.4.0"));
    EXPECT_EQ(fx.state->updated_from->get(), c.updated_from) << c.stored;
    const auto saved = test_support::read_text(fx.dir / "node.json");
    EXPECT_NE(saved.find("\"last_run_version\": \"0.4.0\""), std::string::npos) << saved;
  }
  // A failed save is logged; memory holds the new version and updated_from is still set.
  test_support::LogCapture log;
  testing::WindowFixture fx;
  edge::config::NodeConfig config;
  config.last_run_version = "0.3.0";
  fx.state = std::make_shared<state::EdgeState>(config);
  // A plain file used as the folder makes the save fail.
  test_support::write_text(fx.dir / "file", "x");
  fx.state->paths = {fx.dir / "file", fx.dir / "file"};
  fx.start();
  fx.run(updates::record_last_run_version(fx.app, "0.4.0"));
  // The old version was taken from memory before the save, so the failure does not lose it.
  EXPECT_EQ(fx.state->updated_from->get(), "0.3.0");
  EXPECT_NE(log.text().find("could not persist last_run_version: "), std::string::npos);
}

}  // namespace
}  // namespace desktop::shell
