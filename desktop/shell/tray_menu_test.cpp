/*
 * Drives the tray menu and the close-to-tray notice against a headless application and reads back
 * the tray, window and dialog records it keeps. The menu tests build the icon and a hidden main
 * window in set-up, then change the update state or click an entry. After each change they turn
 * the main loop before looking, once for work already posted and repeatedly where a task on the
 * runtime has to finish first. The notice tests run the notice task directly and vary the stored
 * flag, the save folder and the tray host.
 */
#include "desktop/shell/tray_menu.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/shell.hpp"
#include "desktop/shell/window_test_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::shell {
namespace {

namespace ui = platform::ui;

// The running version is fixed at 0.3.0, so a case differs only in the version on offer, which is
// the one the entry text and tooltip show.
records::UpdateInfo update(std::string version) { return {"0.3.0", std::move(version), "notes", std::nullopt}; }

// Tests call start() first: tray() and item() read the icon that it creates.
struct TrayFlow : ::testing::Test {
  testing::WindowFixture fx;

  // Icon and window are made inside the set-up callback, which the fixture runs once the shared
  // state and the services are managed by the application, so menu events can find both.
  void start() {
    fx.start([this](ui::Application& app) {
      ui::TrayOptions tray;
      tray.id = "main";
      tray.tooltip = std::string(text::kTrayTooltip);
      tray.menu = tray_menu();
      // Captures the application by reference. A shared pointer held by the application's own tray
      // would keep its use count above one, and the fixture's destructor waits for that count to
      // fall.
      tray.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
      auto icon = app.create_tray(std::move(tray));
      // A failed ASSERT leaves only this lambda, not the test that called start().
      ASSERT_TRUE(icon);
      // Ties the "update" entry of this icon to the shared state; refresh_tray_update is given
      // only the application and that state.
      state::set_tray_update_item(*fx.state, ui::TrayMenuItem{*icon, "update"});
      ui::WindowOptions main;
      main.label = "main";
      // Starts hidden, so a window seen visible later was shown by a menu entry.
      main.flags.visible = false;
      ASSERT_TRUE(app.create_window(std::move(main)));
    });
  }
  // Returns a copy, so a record taken earlier stays a snapshot while the tray changes. With no
  // tray created, at(0) throws.
  platform::ui::headless::TrayRecord tray() const { return fx.app->trays().at(0); }
  // An id that matches no entry gives a value-initialised entry instead of a failure, so compare
  // its text as well as `enabled`.
  ui::MenuEntry item(std::string_view id) const {
    for (const auto& entry : tray().items)
      if (entry.id == id) return entry;
    return {};
  }
};

// Entry and tooltip change together: states with something to act on put the version in both, the
// others disable the entry and restore the plain texts.
TEST_F(TrayFlow, TheUpdateEntryAndTooltipFollowTheUpdateState) {
  start();
  struct Case {
    state::UpdateState state;
    bool enabled;
    std::string text;
    std::string tooltip;
  };
  const std::string idle = "Velmor Desktop — stays running when you close the window";
  // The cases run in sequence on one application, with idle-looking states between the active
  // ones. Each such row therefore also proves that the previous version text was cleared. A failed
  // state looks idle even though it still carries 0.4.0.
  const Case cases[] = {
      {state::UpdateAvailable{update("0.4.0")}, true, "Update available (0.4.0)",
       "Velmor Desktop — Update available (0.4.0)"},
      {state::UpdateIdle{}, false, "Update available", idle},
      {state::UpdateDownloading{update("0.4.1")}, true, "Downloading update (0.4.1)",
       "Velmor Desktop — Downloading update (0.4.1)"},
      {state::UpdateNoFeed{}, false, "Update available", idle},
      {state::UpdateDownloaded{update("0.4.0")}, true, "Restart to update (0.4.0)",
       "Velmor Desktop — Restart to update (0.4.0)"},
      {state::UpdateFailed{"offline", update("0.4.0")}, false, "Update available", idle},
  };
  for (const auto& c : cases) {
    // The second member is the `announced` flag; false means the update has not been announced
    // yet.
    fx.state->update_status->set({c.state, false});
    refresh_tray_update(*fx.app, *fx.state);
    // The main loop turns between the refresh and the reads, so tray work posted to it is done
    // before the record is compared.
    fx.app->run_pending();
    EXPECT_EQ(item("update").enabled, c.enabled) << c.text;
    EXPECT_EQ(item("update").text, c.text);
    EXPECT_EQ(tray().tooltip, c.tooltip);
  }
}

// The kept update is whatever the previous state carried. A second failure passes on what the
// first one kept, so repeated failures do not lose a known update, and a failure that had none
// stays without one.
TEST(TrayUpdates, AFailedCheckKeepsTheUpdateThePreviousStateKnew) {
  const auto known = update("0.4.0");
  struct Case {
    state::UpdateState previous;
    std::optional<records::UpdateInfo> kept;
  };
  const Case cases[] = {
      {state::UpdateIdle{}, std::nullopt},
      {state::UpdateNoFeed{}, std::nullopt},
      {state::UpdateAvailable{known}, known},
      {state::UpdateDownloading{known}, known},
      {state::UpdateDownloaded{known}, known},
      {state::UpdateFailed{"earlier", known}, known},
      {state::UpdateFailed{"earlier", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto failed = updates::failed_keeping_update(c.previous, "offline");
    // get_if gives null for any other alternative; the ASSERT stops the test before the
    // dereferences below.
    const auto* f = std::get_if<state::UpdateFailed>(&failed);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->error, "offline");
    // The variant's index is printed to tell which previous state failed.
    EXPECT_EQ(f->update, c.kept) << c.previous.index();
  }
}

// One application goes through the entries in turn, and the steps build on each other: the window
// shown by "show" has to be hidden again before "update" can prove that it shows it.
TEST_F(TrayFlow, MenuEntries) {
  start();
  const auto before = tray();
  on_tray_menu_event(*fx.app, "nothing-of-ours");
  // Ids are matched with their case: "Show" must do nothing, while "show" below opens the window.
  on_tray_menu_event(*fx.app, "Show");
  fx.app->run_pending();
  EXPECT_EQ(tray().items.size(), before.items.size());
  EXPECT_TRUE(fx.dialogs().empty());
  EXPECT_FALSE(fx.window_state("main")->visible);
  // An empty exit status means that no exit was requested.
  EXPECT_FALSE(fx.app->exit_status());

  ASSERT_TRUE(fx.app->tray_menu_click("main", "show"));
  fx.app->run_pending();
  EXPECT_TRUE(fx.window_state("main")->visible);
  EXPECT_TRUE(fx.window_state("main")->focused);

  // "updates" runs the check, while "update" further down acts on an update already known. The
  // check is a task on the runtime, so one turn of the loop may come too early and the test pumps
  // until the dialog appears. The fixture's default outcome, no update and no error, gives the
  // up-to-date message.
  ASSERT_TRUE(fx.app->tray_menu_click("main", "updates"));
  ASSERT_TRUE(fx.pump_until([&] { return !fx.dialogs().empty(); }));
  EXPECT_EQ(fx.dialogs().at(0).message, "Velmor Desktop is up to date.");

  // Only available: the entry opens the window and installs nothing.
  ASSERT_TRUE(fx.app->window("main")->hide());
  // The hide has to take effect first, or the wait for a visible window below could succeed at
  // once.
  fx.app->run_pending();
  fx.state->update_status->set({state::UpdateAvailable{update("0.4.0")}, false});
  refresh_tray_update(*fx.app, *fx.state);
  fx.app->run_pending();
  ASSERT_TRUE(fx.app->tray_menu_click("main", "update"));
  ASSERT_TRUE(fx.pump_until([&] { return fx.window_state("main")->visible; }));
  // The state is available, not downloaded, so the task takes its branch that shows the window and
  // does not reach the scripted install.
  EXPECT_EQ(fx.installs, 0);

  ASSERT_TRUE(fx.app->tray_menu_click("main", "quit"));
  fx.app->run_pending();
  EXPECT_EQ(fx.app->exit_status(), 0);
}

// The fixture's application with the tray icon "main", as set-up makes it.
void start_with_tray(testing::WindowFixture& fx) {
  fx.start([](ui::Application& app) {
    ui::TrayOptions tray;
    tray.id = "main";
    ASSERT_TRUE(app.create_tray(std::move(tray)));
  });
}

// Three separate runs: the flag is saved after the first notice, a flag loaded as true suppresses
// the notice, and a failed save still limits it to one per run.
TEST(CloseToTray, TheNoticeOncePerConfiguration) {
  const std::string message =
      "Velmor Desktop keeps running in the system tray, so agents and background work continue.\n\nReopen it by "
      "clicking the tray icon. To exit completely, right-click the tray icon and choose \"Quit Velmor Desktop\".";
  {
    testing::WindowFixture fx;
    start_with_tray(fx);
    fx.run(close_to_tray_notice(fx.app));
    fx.run(close_to_tray_notice(fx.app));
    const auto dialogs = fx.dialogs();
    // ASSERT rather than EXPECT, since dialogs[0] is indexed right after.
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Still running in the tray");
    EXPECT_EQ(dialogs[0].message, message);
    EXPECT_EQ(dialogs[0].kind, "info");
    EXPECT_EQ(dialogs[0].buttons, std::vector<std::string>{"OK"});
    const auto saved = test_support::read_text(fx.dir / "node.json");
    EXPECT_NE(saved.find("\"close_to_tray_notified\": true"), std::string::npos) << saved;
  }
  {
    testing::WindowFixture fx;
    edge::config::NodeConfig notified;
    notified.close_to_tray_notified = true;
    // Replaced before the application starts, because start() hands the current state to it. A new
    // state has no paths of its own, so they are set again.
    fx.state = std::make_shared<state::EdgeState>(notified);
    fx.state->paths = {fx.dir.path(), fx.dir.path()};
    start_with_tray(fx);
    fx.run(close_to_tray_notice(fx.app));
    EXPECT_TRUE(fx.dialogs().empty());
  }
  {
    // The flag cannot be saved: the notice all the same, once in this run; the file still says false.
    test_support::LogCapture log;
    // Made after the log capture and so destroyed before it: tasks that end in the fixture's
    // destructor can still log into it.
    testing::WindowFixture fx;
    // A plain file stands where the node folder should be, so nothing can be written below it and
    // the save fails.
    test_support::write_text(fx.dir / "not-a-folder", "x");
    fx.state->paths = {fx.dir / "not-a-folder", fx.dir / "not-a-folder"};
    start_with_tray(fx);
    fx.run(close_to_tray_notice(fx.app));
    fx.run(close_to_tray_notice(fx.app));
    // The second call stays silent although nothing was saved, so the flag in memory alone holds
    // it back.
    EXPECT_EQ(fx.dialogs().size(), 1u);
    EXPECT_NE(log.text().find("could not persist close-to-tray notice flag: "), std::string::npos);
  }
}

// Where nothing shows the icon, the notice does not send the user to it: it names the tray's reason, starting
// the desktop again and Settings' Quit.
TEST(CloseToTray, WithoutATrayHostTheNoticeSaysHowToComeBack) {
  testing::WindowFixture fx;
  // Set before the start, so the icon is created with no host to show it. The reason given here
  // reappears word for word inside the message.
  fx.app->set_tray_host("no program on this desktop shows tray icons");
  start_with_tray(fx);
  fx.run(close_to_tray_notice(fx.app));
  const auto dialogs = fx.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Still running");
  EXPECT_EQ(dialogs[0].message,
            "Velmor Desktop keeps running, so agents and background work continue. There is no tray icon to reopen "
            "it from: no program on this desktop shows tray icons.\n\nTo reopen this window, start Velmor Desktop "
            "again. To exit completely, choose \"Quit Velmor Desktop\" in Settings.");
  EXPECT_EQ(dialogs[0].kind, "info");
  // No tray icon at all is no icon to click either.
  testing::WindowFixture bare;
  // Started without a set-up callback, so no tray is ever created and the message falls back to
  // its own reason.
  bare.start();
  bare.run(close_to_tray_notice(bare.app));
  ASSERT_EQ(bare.dialogs().size(), 1u);
  EXPECT_NE(bare.dialogs()[0].message.find("from: the tray icon could not be made."), std::string::npos);
}

}  // namespace
}  // namespace desktop::shell
