/*
 * Checks the heads-up window from its arithmetic up to the running task. Placement and window
 * options are tested as plain calls with fixed numbers. The flow tests set a screen and a session
 * on a WindowFixture, then pump until the window's recorded state matches, because the watching
 * task notices a change only on its next tick. A counting window is driven by hand through
 * Watcher::tick, which shows how many operations are sent and not just the end state. The last
 * tests cover a window that cannot be built and a server that did not start.
 */
#include "desktop/shell/computer_hud.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/window_test_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::shell::computer_hud {
namespace {

namespace ui = platform::ui;

// Every monitor made here has the same name, so two of them on one screen differ only by position,
// size and scale.
ui::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0) {
  return {"m", {x, y}, {w, h}, scale};
}

// The expected x is the monitor's x + width - margin - window width, and y likewise, with margin
// and window size scaled first. A monitor left of the origin goes through the same sum: -1280 +
// 1280 - 16 - 420 = -436.
TEST(ComputerHud, WhereTheWindowGoesOnAMonitor) {
  struct Case {
    ui::Monitor on;
    Geometry expected;
  };
  // The window is limited to the monitor less two margins, so a width of 400 leaves 368, but never
  // goes below one pixel. On the 20-pixel monitor at (10, 20), x is 10 + 20 - 16 - 1 = 13. At 16
  // pixels the sum would give 9, left of the monitor, so x stays at 10. In the last case 270 ×
  // 1.25 is 337.5 and the half pixel is dropped.
  const Case cases[] = {
      {monitor(0, 0, 1920, 1080), {1484, 794, 420, 270}},
      {monitor(0, 0, 2560, 1440, 1.5), {2560 - 24 - 630, 1440 - 24 - 405, 630, 405}},
      {monitor(1920, 0, 1280, 1024), {1920 + 1280 - 16 - 420, 1024 - 16 - 270, 420, 270}},
      {monitor(-1280, -200, 1280, 800), {-16 - 420, -200 + 800 - 16 - 270, 420, 270}},
      // Narrower than the window and both margins: as wide as the monitor less the margins.
      {monitor(0, 0, 400, 1080), {16, 794, 368, 270}},
      {monitor(0, 0, 1920, 200), {1484, 16, 420, 168}},
      // Smaller than both margins: one pixel, one margin from the far edges.
      {monitor(10, 20, 20, 20), {13, 23, 1, 1}},
      // Smaller than one margin and the pixel: at the monitor's own corner.
      {monitor(10, 20, 16, 16), {10, 20, 1, 1}},
      {monitor(0, 0, 1920, 1080, 1.25), {1920 - 20 - 525, 1080 - 20 - 337, 525, 337}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_on(c.on), c.expected) << c.on.position.x << " " << c.on.size.width;
}

TEST(ComputerHud, TheWindowIsHiddenUndecoratedOnTopAndNeverFocused) {
  const auto options = window_options("http://127.0.0.1:4100/desktop/computer-hud?boot=b", "http://127.0.0.1:4100",
                                      std::vector<std::string>{"--x"});
  EXPECT_EQ(options.label, "computer-hud");
  EXPECT_EQ(options.title, "Velmor Desktop — computer use");
  // This is the unscaled size; a monitor's scale comes in later, through place_on.
  EXPECT_EQ(options.inner_size, (ui::Size{420, 270}));
  EXPECT_FALSE(options.flags.visible);
  EXPECT_FALSE(options.flags.decorations);
  EXPECT_FALSE(options.flags.resizable);
  EXPECT_FALSE(options.flags.focus);
  EXPECT_FALSE(options.flags.focusable);
  EXPECT_TRUE(options.flags.always_on_top);
  EXPECT_TRUE(options.flags.skip_taskbar);
  EXPECT_EQ(options.browser_args, std::vector<std::string>{"--x"});
  ASSERT_TRUE(options.on_navigation);
  // The address is on the local origin and is still refused: being local is not enough for this
  // window to leave its page.
  EXPECT_FALSE(options.on_navigation("http://127.0.0.1:4100/desktop"));
  ASSERT_TRUE(options.on_new_window);
  EXPECT_EQ(options.on_new_window("https://example.org/", {}), nullptr);
}

struct HudFlow : ::testing::Test {
  testing::WindowFixture fx;
  const std::string origin = "http://127.0.0.1:4100";

  // The run id is the same on every call, so two calls differ only in whether the session is
  // active.
  void session(bool active) {
    records::ComputerSessionView view;
    view.active = active;
    view.run_id = *base::text::Uuid::parse("00000000-0000-4000-8000-000000000001");
    state::set_computer_session(*fx.state->computer_sessions, view);
  }
  // Empty until the window exists. The tests wait for a value once and dereference freely
  // afterwards.
  std::optional<platform::ui::headless::WindowState> hud() const { return fx.window_state("computer-hud"); }
};

TEST_F(HudFlow, FollowsTheSessionAndTheMonitorOfTheFocusedWindow) {
  fx.start();
  // The focused window's centre is (500, 400), on the first monitor. The screen is set before the
  // window opens, so the first active tick already finds a place.
  fx.app->set_screen({monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440, 1.5)}, {10, 10},
                     ui::Rect{{100, 100}, {800, 600}});
  open(fx.app, origin, "b00t", std::nullopt);
  ASSERT_TRUE(fx.pump_until([&] { return hud().has_value(); }));
  EXPECT_EQ(hud()->url, origin + "/desktop/computer-hud?boot=b00t");
  EXPECT_FALSE(hud()->visible);

  // Only the session changes here; the window is shown by the task's next tick, hence the pumping.
  session(true);
  ASSERT_TRUE(fx.pump_until([&] { return hud()->visible; }));
  EXPECT_EQ(hud()->position, (ui::Position{1484, 794}));
  EXPECT_EQ(hud()->size, (ui::Size{420, 270}));
  EXPECT_FALSE(hud()->focused);
  EXPECT_TRUE(fx.window_state("computer-hud")->flags.always_on_top);

  // The focused window moves to the second monitor: so does the heads-up window.
  fx.app->set_screen({monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440, 1.5)}, {10, 10},
                     ui::Rect{{3000, 500}, {400, 300}});
  // (Position and size are sent one after the other: wait for both.)
  ASSERT_TRUE(fx.pump_until([&] {
    // The second monitor's scale of 1.5 gives a margin of 24 and a size of 630 × 405, so x is 1920
    // + 2560 - 24 - 630 = 3826 and y is 1440 - 24 - 405 = 1011.
    return hud()->position == ui::Position{1920 + 1906, 1011} && hud()->size == ui::Size{630, 405};
  }));

  // No focused window and no monitor under the pointer: the primary one; then the pointer's monitor.
  fx.app->set_screen({monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440, 1.5)}, {-50, -50}, std::nullopt);
  ASSERT_TRUE(fx.pump_until([&] { return hud()->position == ui::Position{1484, 794} && hud()->size == ui::Size{420, 270}; }));
  fx.app->set_screen({monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440, 1.5)}, {1950, 10}, std::nullopt);
  ASSERT_TRUE(fx.pump_until([&] { return hud()->position == ui::Position{1920 + 1906, 1011}; }));

  session(false);
  ASSERT_TRUE(fx.pump_until([&] { return !hud()->visible; }));
  // Ends the watching task, which otherwise runs on for as long as there is no shutdown.
  fx.state->shutdown.cancel();
}

TEST(HudWatcher, SendsOnlyChangesAndShowsInPlaceWithoutAMonitor) {
  // Counts what the watcher sends.
  struct CountingWindow final : ui::Window {
    std::string label_ = "computer-hud", origin_;
    int moves = 0, sizes = 0, shows = 0, hides = 0;
    const std::string& label() const override { return label_; }
    const std::string& local_origin() const override { return origin_; }
    std::string url() const override { return {}; }
    std::string title() const override { return {}; }
    ui::Size inner_size() const override { return {}; }
    ui::Position outer_position() const override { return {}; }
    // Stays false even after show(), so the single show expected below holds only if the watcher
    // remembers for itself what it has shown.
    bool is_visible() const override { return false; }
    bool is_focused() const override { return false; }
    double scale_factor() const override { return 1; }
    std::expected<void, std::string> navigate(std::string) override { return {}; }
    std::expected<void, std::string> evaluate_script(std::string) override { return {}; }
    std::expected<void, std::string> set_title(std::string) override { return {}; }
    std::expected<void, std::string> set_size(ui::Size) override { return ++sizes, std::expected<void, std::string>{}; }
    // Fails every time, to test that the watcher logs the failure and does not retry on each tick.
    std::expected<void, std::string> set_position(ui::Position) override {
      ++moves;
      return std::unexpected(std::string("no"));
    }
    std::expected<void, std::string> show() override { return ++shows, std::expected<void, std::string>{}; }
    std::expected<void, std::string> hide() override { return ++hides, std::expected<void, std::string>{}; }
    std::expected<void, std::string> unminimize() override { return {}; }
    std::expected<void, std::string> set_focus() override { return {}; }
    std::expected<void, std::string> close() override { return {}; }
    std::expected<void, std::string> emit(std::string_view, const base::json::Value&) override { return {}; }
  };
  testing::WindowFixture fx;
  fx.start();
  auto window = std::make_shared<CountingWindow>();
  Watcher watcher(window);
  test_support::LogCapture log;
  fx.app->set_screen({monitor(0, 0, 1920, 1080)}, {5, 5}, std::nullopt);
  for (int i = 0; i < 3; ++i) watcher.tick(fx.app->screen(), true);
  EXPECT_EQ(window->moves, 1);  // a failed move is not sent again for the same place
  EXPECT_EQ(window->sizes, 1);
  EXPECT_EQ(window->shows, 1);
  EXPECT_NE(log.text().find("could not position computer HUD"), std::string::npos);
  fx.app->set_screen({}, {5, 5}, std::nullopt);
  // Two inactive ticks in a row must hide once. The active tick after them has no monitor to be
  // placed on, yet must still show the window.
  watcher.tick(fx.app->screen(), false);
  watcher.tick(fx.app->screen(), false);
  watcher.tick(fx.app->screen(), true);
  EXPECT_EQ(window->hides, 1);
  EXPECT_EQ(window->shows, 2);
  EXPECT_EQ(window->moves, 1);  // no monitor: shown where it is
}

TEST_F(HudFlow, AWindowThatCannotBeBuiltPausesTheRuntime) {
  test_support::LogCapture log;
  fx.start();
  // The label is taken, so the heads-up window cannot be built.
  ui::WindowOptions squatter;
  squatter.label = "computer-hud";
  ASSERT_TRUE(fx.app->create_window(std::move(squatter)));
  // Makes saving the pause fail as well, so both errors have to reach the log while the pause is
  // still requested exactly once.
  fx.pause_error = "disk full";
  fx.run(create_window(fx.app, origin + "/desktop/computer-hud?boot=b", origin, std::nullopt));
  EXPECT_EQ(fx.pauses, std::vector<bool>{true});
  EXPECT_NE(log.text().find("computer HUD could not be created"), std::string::npos);
  EXPECT_NE(log.text().find("could not persist pause after HUD failure"), std::string::npos);
  EXPECT_NE(log.text().find("disk full"), std::string::npos);
}

TEST_F(HudFlow, NoServerNoWindowAndNoPause) {
  fx.start();
  open(fx.app, "", "b", std::nullopt);
  // Runs whatever open might have queued, so that the missing window is not just one that had no
  // time to appear.
  fx.app->run_pending();
  EXPECT_FALSE(hud());
  EXPECT_TRUE(fx.pauses.empty());
}

}  // namespace
}  // namespace desktop::shell::computer_hud
