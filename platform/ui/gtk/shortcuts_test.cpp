// The key grab under the test session's X server: presses through XTEST (xdotool), and another client that holds
// the combination first.
#include "platform/ui/gtk/shortcuts.hpp"

#include <gtest/gtest.h>

#include "platform/ui/gtk/test_loop.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

// Last: Xlib's macros clash with names of the test framework.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace platform::ui::gtk {
namespace {

using namespace std::chrono_literals;

TEST(KeyGrab, WhichTextsNameACombination) {
  const std::pair<std::string_view, std::optional<Chord>> cases[] = {
      {"Ctrl+Alt+K", Chord{ControlMask | Mod1Mask, XK_k}},
      {"Ctrl+Shift+F12", Chord{ControlMask | ShiftMask, XK_F12}},
      {"Ctrl+Alt+F12", Chord{ControlMask | Mod1Mask, XK_F12}},
      {"alt+ctrl+k", Chord{ControlMask | Mod1Mask, XK_k}},
      {"Shift+1", Chord{ShiftMask, XK_1}},
      {"K", Chord{0, XK_k}},
      {"Ctrl+Alt", std::nullopt},
      {"Ctrl+Ctrl+K", std::nullopt},
      {"Ctrl+K+L", std::nullopt},
      {"Hyper+K", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, chord] : cases) EXPECT_EQ(parse_chord(text), chord) << text;
}

using testing::spin_until;

struct Recorded {
  std::vector<std::pair<std::string, ShortcutState>> events;
  ShortcutHandler handler() {
    return [this](const std::string& accelerator, ShortcutState state) { events.emplace_back(accelerator, state); };
  }
};

TEST(KeyGrab, APressAndItsReleaseReachTheHandlerWhateverTheLocks) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  Recorded recorded;
  auto shortcuts = make_x11_shortcuts(recorded.handler());
  ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+K"));
  EXPECT_TRUE(shortcuts->is_registered("Ctrl+Alt+K"));
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+Shift+F12"));

  ASSERT_EQ(std::system("xdotool key ctrl+alt+k"), 0);
  ASSERT_TRUE(spin_until([&] { return recorded.events.size() >= 2; }));
  EXPECT_EQ(recorded.events[0], (std::pair<std::string, ShortcutState>{"Ctrl+Alt+K", ShortcutState::pressed}));
  EXPECT_EQ(recorded.events[1], (std::pair<std::string, ShortcutState>{"Ctrl+Alt+K", ShortcutState::released}));

  // With NumLock on, and held for a while: still one press and one release.
  recorded.events.clear();
  ASSERT_EQ(std::system("xdotool key Num_Lock && xdotool keydown ctrl+alt+k && sleep 0.8 && xdotool keyup ctrl+alt+k "
                        "&& xdotool key Num_Lock"),
            0);
  ASSERT_TRUE(spin_until([&] { return recorded.events.size() >= 2; }));
  spin_until([] { return false; }, 200ms);
  ASSERT_EQ(recorded.events.size(), 2u);
  EXPECT_EQ(recorded.events[0].second, ShortcutState::pressed);
  EXPECT_EQ(recorded.events[1].second, ShortcutState::released);

  // Other chords of the same key are not ours.
  recorded.events.clear();
  ASSERT_EQ(std::system("xdotool key ctrl+shift+k"), 0);
  spin_until([] { return false; }, 300ms);
  EXPECT_TRUE(recorded.events.empty());

  ASSERT_TRUE(shortcuts->unregister_shortcut("Ctrl+Alt+K"));
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+Alt+K"));
  ASSERT_EQ(std::system("xdotool key ctrl+alt+k"), 0);
  spin_until([] { return false; }, 300ms);
  EXPECT_TRUE(recorded.events.empty());
}

TEST(KeyGrab, ACombinationAnotherClientHoldsIsRefused) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  // The other program: a connection of its own that grabs Ctrl+Alt+K first.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode k = XKeysymToKeycode(other, XK_k);
  XGrabKey(other, k, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  Recorded recorded;
  auto shortcuts = make_x11_shortcuts(recorded.handler());
  auto refused = shortcuts->register_shortcut("Ctrl+Alt+K");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the key combination is used by another program");
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+Alt+K"));
  // Another combination is still ours to take.
  EXPECT_TRUE(shortcuts->register_shortcut("Ctrl+Shift+F12"));

  // Once the other program lets go, the combination can be had.
  XCloseDisplay(other);
  ASSERT_TRUE(spin_until([&] { return shortcuts->register_shortcut("Ctrl+Alt+K").has_value(); }, 5s));
  ASSERT_EQ(std::system("xdotool key ctrl+alt+k"), 0);
  ASSERT_TRUE(spin_until([&] { return !recorded.events.empty(); }));
  EXPECT_EQ(recorded.events[0].first, "Ctrl+Alt+K");
}

// The server switches consoles on Ctrl+Alt+F<n> under the default keymap and never sends the press, though the
// grab would stand: the registration says so. Without those server keys the chord is an ordinary one.
TEST(KeyGrab, AChordTheServerKeepsForConsolesIsRefused) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  Recorded recorded;
  auto shortcuts = make_x11_shortcuts(recorded.handler());
  auto refused = shortcuts->register_shortcut("Ctrl+Alt+F12");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the X server keeps this key combination for switching consoles");
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+Alt+F12"));
  EXPECT_TRUE(shortcuts->register_shortcut("Ctrl+Shift+F12"));

  ASSERT_EQ(std::system("setxkbmap -option srvrkeys:none"), 0);
  auto taken = shortcuts->register_shortcut("Ctrl+Alt+F12");
  const bool pressed = taken && std::system("xdotool key ctrl+alt+F12") == 0 &&
                       spin_until([&] { return !recorded.events.empty(); });
  // Back to the session's keymap before anything is asserted, for the tests after this one.
  ASSERT_EQ(std::system("setxkbmap -option ''"), 0);
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(recorded.events[0].first, "Ctrl+Alt+F12");
}

}  // namespace
}  // namespace platform::ui::gtk
