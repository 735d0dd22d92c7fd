/*
 * Tests the registration of the emergency shortcut at start, the status built for the settings
 * page, and what a press does. A table of saved values drives the first test: each row gets its
 * own window fixture, has its configuration written before the start, registers during the start,
 * and is then checked through the status, the registered keys and the captured log. The second
 * test runs the press directly, without any keys, and looks at the recorded pauses and the log.
 */
#include "desktop/commands/emergency_shortcut.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/window_test_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::commands {
namespace {

using records::EmergencyShortcutStatus;

TEST(EmergencyShortcut, RegistrationAtStartAndTheStatus) {
  const std::vector<std::string> choices = {"Ctrl+Alt+K", "Ctrl+Shift+F12", "Ctrl+Alt+F12"};
  struct Case {
    // Empty stands for nothing saved, so the row expects the default, Ctrl+Alt+K.
    std::string saved;
    std::string held_elsewhere;
    std::optional<std::string> bound_instead;  // the system bound other keys, and says so
    std::vector<std::string> active;
    std::string_view warning;  // empty: none
    std::optional<std::string> reason;  // what the settings page is told
  };
  const std::string not_a_choice(emergency_shortcut::text::kNotAChoice);
  const Case cases[] = {
      {"", "", std::nullopt, {"Ctrl+Alt+K"}, "", std::nullopt},
      {"Ctrl+Shift+F12", "", std::nullopt, {"Ctrl+Shift+F12"}, "", std::nullopt},
      {"Ctrl+Alt+F12", "", std::nullopt, {"Ctrl+Alt+F12"}, "", std::nullopt},
      {"ctrl+alt+k", "", std::nullopt, {}, "unsupported saved emergency shortcut", not_a_choice},
      {"Ctrl+Alt+Q", "", std::nullopt, {}, "unsupported saved emergency shortcut", not_a_choice},
      // Taken by another program: nothing else is tried, and the page learns why.
      {"", "Ctrl+Alt+K", std::nullopt, {}, "emergency shortcut unavailable; shown in Desktop settings",
       "Ctrl+Alt+K is held by another program"},
      // A portal that bound the stop to other keys: the saved ones are not active, and the page says which are.
      {"Ctrl+Shift+F12", "", "the desktop bound the stop to Meta+S instead", {},
       "emergency shortcut unavailable; shown in Desktop settings", "the desktop bound the stop to Meta+S instead"},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    shell::testing::WindowFixture fx;
    // Both conditions have to be in place before the start, where the one registration happens.
    if (!c.held_elsewhere.empty()) fx.app->hold_elsewhere(c.held_elsewhere);
    if (c.bound_instead) fx.app->bind_instead(c.saved, c.bound_instead);
    // Written before `start`, since `register_at_startup` reads the configuration there without
    // locking it.
    ASSERT_TRUE(fx.runtime.block_on([&]() -> base::rt::Task<void> {
      auto config = co_await fx.state->config.lock();
      config->current.emergency_shortcut = c.saved;
    }));
    fx.start([&](platform::ui::Application& app) { emergency_shortcut::register_at_startup(app, *fx.state); });
    auto status = fx.runtime.block_on(emergency_shortcut::status(fx.state, fx.app->shortcuts()));
    ASSERT_TRUE(status);
    // An unsupported value is reported as it was saved: "ctrl+alt+k" stays in lower case and is
    // not matched to "Ctrl+Alt+K".
    EXPECT_EQ(status->configured, c.saved.empty() ? "Ctrl+Alt+K" : c.saved);
    EXPECT_EQ(status->active_shortcuts, c.active) << c.saved;
    EXPECT_EQ(status->choices, choices);
    EXPECT_EQ(status->unavailable_reason, c.reason) << c.saved;
    // Each choice is checked, not just the saved one: with Ctrl+Alt+K held elsewhere, a fallback
    // to Ctrl+Alt+F12 would fail here.
    for (const auto& other : choices)
      EXPECT_EQ(fx.app->shortcuts().is_registered(other), std::ranges::find(c.active, other) != c.active.end()) << other;
    const auto text = log.text();
    if (c.warning.empty()) {
      // Both warnings contain these words, so their absence rules out either one.
      EXPECT_EQ(text.find("emergency shortcut"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.warning), std::string::npos) << c.saved;
      EXPECT_NE(text.find(c.saved.empty() ? "Ctrl+Alt+K" : c.saved), std::string::npos) << text;
    }
  }
}

TEST(EmergencyShortcut, APressPausesAndSaysSoAFailedPauseIsLogged) {
  for (const std::string error : {"", "could not save node.json"}) {
    test_support::LogCapture log;
    shell::testing::WindowFixture fx;
    fx.pause_error = error;
    fx.start();
    fx.run(hotkey_kill_switch(fx.app));
    // One pause is asked for in both rounds, even where saving it fails, and no resume follows.
    EXPECT_EQ(fx.pauses, std::vector<bool>{true});
    const auto text = log.text();
    if (error.empty()) {
      EXPECT_NE(text.find("kill switch engaged via global hotkey"), std::string::npos);
      EXPECT_NE(text.find("velmor_desktop_lib::commands"), std::string::npos);
    } else {
      EXPECT_NE(text.find("hotkey kill switch: could not save node.json"), std::string::npos) << text;
    }
  }
  // Without the shared state nothing happens.
  shell::testing::WindowFixture bare({"/usr/bin/velmor-desktop"}, false);
  bare.start();
  bare.run(hotkey_kill_switch(bare.app));
  EXPECT_TRUE(bare.pauses.empty());
}

}  // namespace
}  // namespace desktop::commands
