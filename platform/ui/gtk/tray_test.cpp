// The tray item on the test session's bus: a stand-in watcher (testdata/sni_watcher.py) started after the item,
// and gdbus as the host that reads the tooltip, activates the item, reads the menu and clicks an entry.
#include "platform/ui/gtk/tray.hpp"

#include "platform/process.hpp"
#include "platform/ui/gtk/application.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include "platform/ui/gtk/test_loop.hpp"
#include "tests/support/build_paths.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

namespace platform::ui::gtk {
namespace {

using namespace std::chrono_literals;

using testing::spin_until;

// Standard error is folded into the output, so a failed gdbus call shows its message in the text
// the assertions search and print.
std::string run(const std::string& command) { return testing::output_of(command + " 2>&1"); }

TEST(Tray, AnItemOnTheBusForTheWatcherThatAppearsLater) {
  // Both an X display and a session bus are needed; without either one the test is skipped, not
  // failed.
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session";
  ASSERT_TRUE(open_display());
  std::vector<TrayEvent> clicks;
  std::vector<std::string> chosen;
  // Four opaque red pixels in RGBA order, for the 2 by 2 icon below.
  static const std::uint8_t red[4 * 4] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  TrayOptions options;
  options.id = "main";
  options.icon = {2, 2, red};
  options.tooltip = "Velmor Desktop — stays running when you close the window";
  options.menu = {{"show", "Open Velmor Desktop", true}, {"update", "Update available", false}, MenuEntry::separator(),
                  {"quit", "Quit Velmor Desktop", true}};
  options.on_event = [&](const TrayEvent& e) { clicks.push_back(e); };
  options.on_menu = [&](const std::string& id) { chosen.push_back(id); };
  // Stands in for the application's main-thread queue: the closure moves to the heap, runs once
  // from the main loop and is then freed. Default priority puts it ahead of ordinary idle work.
  auto tray = make_tray(options, [](std::function<void()> f) {
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
      auto* closure = static_cast<std::function<void()>*>(p);
      (*closure)();
      delete closure;
      return G_SOURCE_REMOVE;
    }, new std::function<void()>(std::move(f)), nullptr);
  });
  ASSERT_TRUE(tray) << tray.error();
  // The session has no watcher yet and its window manager no system tray: nothing shows the icon.
  const std::optional<std::string> no_host("no program on this desktop shows tray icons");
  EXPECT_EQ((*tray)->unavailable_reason(), no_host);
  {
    // An XEmbed tray: a client that owns the screen's system tray selection.
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    // The window is never mapped; a selection just needs some window of this client as its owner.
    const ::Window owner = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    XSetSelectionOwner(x, XInternAtom(x, selection.c_str(), False), owner, CurrentTime);
    // Waits for the server to have taken the new owner. The tray may ask over another connection,
    // which could otherwise be served first.
    XSync(x, False);
    EXPECT_EQ((*tray)->unavailable_reason(), std::nullopt);
    // Closing the connection destroys the owner window, and the selection loses its owner with it,
    // so the reason is back right after.
    XCloseDisplay(x);
  }
  EXPECT_EQ((*tray)->unavailable_reason(), no_host);

  // The watcher starts after the item: the item registers with it then.
  test_support::TempDir dir;
  const auto record = dir / "watcher.log";
  platform::process::Command command;
  command.program = "/usr/bin/python3";
  command.args = {std::string(VELMOR_SOURCE_DIR) + "/platform/ui/gtk/testdata/sni_watcher.py", record.string()};
  auto watcher = platform::process::Child::spawn(command);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(spin_until([&] { return test_support::read_text(record).find("registered") != std::string::npos; }));
  std::smatch found;
  // The text needs a name of its own: a match holds iterators into the searched string, which must
  // outlive it.
  const std::string log = test_support::read_text(record);
  ASSERT_TRUE(std::regex_search(log, found, std::regex("registered (\\S+) (org\\.kde\\.StatusNotifierItem-\\S+)")));
  // The item's bus name is read from the watcher's log because the test cannot know its last part
  // beforehand.
  const std::string dest = found[2];
  const std::string item = "gdbus call --session --dest " + dest + " --object-path /StatusNotifierItem ";
  const std::string menu = "gdbus call --session --dest " + dest + " --object-path /StatusNotifierItem/Menu ";

  const auto get = [&](const char* property) {
    return run(item + "--method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem " + property);
  };
  EXPECT_NE(get("ToolTip").find("Velmor Desktop — stays running when you close the window"), std::string::npos);
  EXPECT_NE(get("ItemIsMenu").find("false"), std::string::npos);
  // The item's pixmaps are ARGB, so the RGBA bytes 255, 0, 0, 255 come out with alpha first: ff,
  // ff, 00, 00.
  EXPECT_NE(get("IconPixmap").find("[(2, 2, [byte 0xff, 0xff, 0x00, 0x00"), std::string::npos) << get("IconPixmap");

  ASSERT_TRUE((*tray)->set_tooltip("Velmor Desktop — Restart to update (0.4.0)"));
  ASSERT_TRUE((*tray)->set_item_text("update", "Restart to update (0.4.0)"));
  ASSERT_TRUE((*tray)->set_item_enabled("update", true));
  // An id that no menu entry has is an error, not a silent success.
  EXPECT_FALSE((*tray)->set_item_text("nothing", "x"));
  // The condition never holds, so this simply waits out the 100 ms, time for the changes above to
  // reach the bus before they are read back.
  spin_until([] { return false; }, 100ms);
  EXPECT_NE(get("ToolTip").find("Velmor Desktop — Restart to update (0.4.0)"), std::string::npos) << get("ToolTip");

  run(item + "--method org.kde.StatusNotifierItem.Activate 10 20");
  // gdbus ends after it has the method's reply, so the click is expected here without a further
  // wait.
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].button, MouseButton::left);
  EXPECT_EQ(clicks[0].position, (Position{10, 20}));

  // Parent 0 is the menu's root, depth -1 asks for the whole tree and the empty list for all
  // properties. The bare dashes keep -1 from being read as an option.
  const std::string layout = run(menu + "--method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
  EXPECT_NE(layout.find("'Open Velmor Desktop'"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'Restart to update (0.4.0)'"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'separator'"), std::string::npos) << layout;
  // Clicks go by the numeric id in the exported layout, not by "quit". Excluding a closing brace
  // keeps the match inside one entry's properties, so the number belongs to the label found.
  ASSERT_TRUE(std::regex_search(layout, found, std::regex("\\((\\d+), \\{[^}]*'label': <'Quit Velmor Desktop'>")))
      << layout;
  run(menu + "--method com.canonical.dbusmenu.Event " + found[1].str() + " clicked '<0>' 0");
  // The choice may arrive after gdbus has returned, so this one is waited for.
  ASSERT_TRUE(spin_until([&] { return !chosen.empty(); }, 5s));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});

  // With the watcher, the icon has a host; once it has gone, none again.
  EXPECT_EQ((*tray)->unavailable_reason(), std::nullopt);
  // A killed process loses its bus names, which is how the item can learn that its host has gone.
  watcher->kill();
  EXPECT_TRUE(spin_until([&] { return (*tray)->unavailable_reason() == no_host; }, 5s));
}

}  // namespace
}  // namespace platform::ui::gtk
