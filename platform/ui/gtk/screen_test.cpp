// The screen of the GTK backend under the test session's X server (tests/support/ui-session.sh): the focused
// window of another program, and the computer-use heads-up window placed from it, shown without taking the focus
// and hidden again.
#include "platform/ui/gtk/screen.hpp"

#include "desktop/app_config/desktop_context.hpp"
#include "desktop/app_config/web_ui.hpp"
#include "desktop/shell/computer_hud.hpp"
#include "platform/process.hpp"
#include "platform/ui/gtk/application.hpp"

#include <gtest/gtest.h>

#include "platform/ui/gtk/test_loop.hpp"

#include <cstdio>
#include <future>
#include <regex>

namespace platform::ui::gtk {
namespace {

using testing::spin_until;
using namespace std::chrono_literals;

// Drops the tool's error output, as the polls below call it before the window it asks for exists.
std::string output_of(const std::string& command) { return testing::output_of(command + " 2>/dev/null"); }

// Reads a whole number after a label, so "Width: 420" gives 420. A missing label gives -1, which
// lets a poll go on until the window is there. The name goes into the pattern unescaped.
int field(const std::string& info, const char* name) {
  std::smatch m;
  if (!std::regex_search(info, m, std::regex(std::string(name) + ":\\s+(-?\\d+)"))) return -1;
  return std::stoi(m[1]);
}

TEST(GtkScreen, TheHeadsUpWindowFollowsTheFocusedWindowWithoutTakingTheFocus) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  ASSERT_TRUE(open_display());
  AppSetup setup;
  setup.context =
      desktop::app_config::build_context(make_asset_provider(desktop::app_config::embedded_web_ui().assets));
  setup.args = {"velmor-desktop"};
  auto app = std::make_shared<GtkApp>(std::move(setup), GtkApp::Options{});

  // Another program's window has the focus.
  platform::process::Command xterm;
  xterm.program = "/usr/bin/xterm";
  xterm.args = {"-geometry", "60x10+100+120", "-title", "focused-xterm"};
  auto child = platform::process::Child::spawn(xterm);
  ASSERT_TRUE(child);
  std::string id;
  ASSERT_TRUE(spin_until([&] {
    id = output_of("xdotool search --onlyvisible --name '^focused-xterm$' | head -n 1");
    return !id.empty();
  }));
  // Activation is repeated until the window manager reports the terminal as active, because the
  // later focus checks compare with this id.
  ASSERT_TRUE(spin_until([&] {
    (void)output_of("xdotool windowactivate --sync " + id);
    return output_of("xdotool getactivewindow") == id;
  }));
  Rect focused{};
  ASSERT_TRUE(spin_until([&] {
    auto rect = app->screen().foreground_window();
    if (!rect) return false;
    focused = *rect;
    return true;
  }));
  const auto xterm_info = output_of("xwininfo -id " + id);
  // The window manager's frame around it, as the focused window's rectangle.
  EXPECT_LE(focused.position.x, field(xterm_info, "Absolute upper-left X")) << xterm_info;
  // The frame starts at or before the client area on both axes.
  EXPECT_LE(focused.position.y, field(xterm_info, "Absolute upper-left Y")) << xterm_info;
  EXPECT_GE(focused.size.width, static_cast<std::uint32_t>(field(xterm_info, "Width")));
  // Borders may add some width, but less than 40 pixels, which rules out a rectangle as wide as
  // the screen.
  EXPECT_LT(focused.size.width, static_cast<std::uint32_t>(field(xterm_info, "Width")) + 40);

  // Only the window's place and state are checked, and nothing below waits for its page to load.
  const std::string origin = "http://127.0.0.1:9";
  auto made = app->create_window(desktop::shell::computer_hud::window_options(
      origin + "/desktop/computer-hud?boot=t", origin, std::nullopt));
  ASSERT_TRUE(made) << made.error();
  desktop::shell::computer_hud::Watcher watcher(*made);
  watcher.tick(app->screen(), true);

  // The session's screen is one monitor of 1280 × 800 at scale 1.
  std::string hud;
  // Waits for the place as well as for visibility, since a window can be mapped before it is
  // moved. The left edge is 1280 - 16 - 420 = 844.
  ASSERT_TRUE(spin_until([&] {
    hud = output_of("xwininfo -name 'Velmor Desktop — computer use'");
    return hud.find("IsViewable") != std::string::npos && field(hud, "Absolute upper-left X") == 1280 - 16 - 420;
  })) << hud;
  // 800 - 16 - 270 = 514, so the window sits in the bottom right corner, 16 pixels from both
  // edges.
  EXPECT_EQ(field(hud, "Absolute upper-left Y"), 800 - 16 - 270) << hud;
  EXPECT_EQ(field(hud, "Width"), 420);
  EXPECT_EQ(field(hud, "Height"), 270);
  // The terminal must still be active now that the new window is showing.
  EXPECT_EQ(output_of("xdotool getactivewindow"), id);
  std::smatch hud_id;
  ASSERT_TRUE(std::regex_search(hud, hud_id, std::regex("Window id: (0x[0-9a-f]+)")));
  const auto state = output_of("xprop -id " + hud_id[1].str() + " _NET_WM_STATE WM_HINTS");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state;
  // This hint tells the window manager not to give the window the keyboard focus.
  EXPECT_NE(state.find("accepts input or input focus: False"), std::string::npos) << state;

  // Passing false hides the window. Whether it is unmapped or gone altogether, "IsViewable" is
  // missing from the output.
  watcher.tick(app->screen(), false);
  ASSERT_TRUE(spin_until([&] {
    return output_of("xwininfo -name 'Velmor Desktop — computer use'").find("IsViewable") == std::string::npos;
  }));
  EXPECT_EQ(output_of("xdotool getactivewindow"), id);
}

}  // namespace
}  // namespace platform::ui::gtk
