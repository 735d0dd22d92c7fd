/*
 * Runs the key parser, the point arithmetic and the window operations against a fake desktop and
 * compares the exact event batches and error texts. Each operation test builds a new Desk, whose
 * identity for the editor is taken before any callback or setup changes the fake window, so a
 * later change shows up as a mismatch. The fake records batches and pauses, and its callbacks on
 * foreground reads, input and pauses let a test change the desktop in the middle of an operation.
 * Refusals are checked twice: by their text and by how many batches had already gone out.
 */
#include "edge-core/computer/input.hpp"

#include <gtest/gtest.h>

#include "edge-core/computer/windows.hpp"
#include "platform/computer/fake_desktop.hpp"

namespace edge::computer::windows {
namespace {

using platform::computer::Error;
using platform::computer::FakeDesktop;
using platform::computer::FakeWindow;
using platform::computer::KeyEvent;
using platform::computer::MouseEvent;
using platform::computer::Rect;
using Batch = std::vector<InputEvent>;

// The flags every expected pointer move carries. Button and wheel events use other flags and leave
// the position at 0, because the move at the head of their batch has already placed the pointer.
constexpr std::uint32_t kMove = 0xC001;

// Its rectangle covers the whole 1920 x 1080 screen, so the last accepted point is (1919, 1079),
// and that point normalises to (65535, 65535).
FakeWindow editor() {
  FakeWindow w;
  w.handle = 0x2200003;
  w.title = "Untitled - Editor";
  w.process_id = 501;
  w.executable = "/usr/bin/editor";
  w.rect = Rect{0, 0, 1920, 1080};
  return w;
}

// Has its own handle, process and executable, so it can hold the foreground without being mistaken
// for the granted window.
FakeWindow other() {
  FakeWindow w;
  w.handle = 0x2400001;
  w.title = "Terminal";
  w.process_id = 502;
  w.executable = "/usr/bin/xterm";
  w.rect = Rect{0, 0, 400, 300};
  return w;
}

// Copies the four values that make up an identity at the time of the call. Later changes to the
// fake window don't reach the copy, which is what the "renamed" case relies on.
WindowIdentity identity_of(const FakeWindow& w) {
  return WindowIdentity{format_window_id(w.handle), w.title, w.process_id, w.executable};
}

// A desktop with the editor in front of a 1920 x 1080 screen, so that a point (x, y) normalises to
// (x * 65535 / 1919, y * 65535 / 1079).
struct Desk {
  FakeDesktop desktop;
  // Built from a second call of editor(), which returns the same values as the window added below,
  // so the identity matches until a test alters one of the two.
  WindowIdentity window = identity_of(editor());
  Desk() {
    desktop.add_window(editor());
    desktop.add_window(other());
    // The terminal starts in front, so an operation that skipped activation would leave the wrong
    // window in the foreground and fail the tests that look at it.
    desktop.set_foreground(other().handle);
  }
};

// Another window takes the foreground when it is asked for the n-th time: after the activation (which asks
// twice), just before the check that the window is still in front.
void steal_focus_on_read(FakeDesktop& desktop, int n) {
  // The counter is shared and on the heap because the callback runs after this function has
  // returned. A captured reference to a local would dangle, and copies of the callback have to go
  // on with the same count.
  auto reads = std::make_shared<int>(0);
  desktop.on_foreground_read([reads, n](FakeDesktop& f) {
    // Compares for equality, so the focus is taken once, at read n, and earlier or later reads
    // change nothing. With n = 3 the two reads of the activation pass and the next check sees the
    // terminal.
    if (++*reads == n) f.set_foreground(other().handle);
  });
}

// Takes coordinates that are already normalised, not screen pixels: the right edge of the screen
// is move(65535, ...), not move(1919, ...).
InputEvent move(std::int32_t x, std::int32_t y) { return MouseEvent{x, y, 0, kMove}; }
InputEvent mouse(std::uint32_t flags, std::int32_t data = 0) { return MouseEvent{0, 0, data, flags}; }
// The flags are 0 for a press and 2 for a release in the expected batches below.
InputEvent key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) { return KeyEvent{vk, scan, flags}; }

// An empty error means the row expects codes. Blank parts between separators are skipped, so
// "ctrl++c" equals "ctrl+c", yet a text with nothing else in it is an error. Error texts repeat
// the token in the caller's spelling.
TEST(KeyCombos, Parse) {
  struct Case {
    std::string_view text;
    std::vector<std::uint16_t> codes;
    std::string error;
  };
  // Function keys are numbered from F1 = 112, so "F05" gives 112 + 5 - 1 = 116. Numbers from 13 to
  // 255, and 0, are reported as unsupported function keys, while f256 is reported as an unknown
  // token. Alt with Tab is refused even with Shift between them.
  const Case cases[] = {
      {"ctrl+shift+t", {17, 16, 84}, ""},
      {"Ctrl + C", {17, 67}, ""},
      {"ctrl++c", {17, 67}, ""},
      {"\u00a0ctrl\u2003+\tc\n", {17, 67}, ""},
      {"control+option+return", {17, 18, 13}, ""},
      {"ESC", {27}, ""},
      {"space+backspace+del+delete+home+end", {32, 8, 46, 46, 36, 35}, ""},
      {"pageup+page_up+pagedown+page_down+up+down+left+right", {33, 33, 34, 34, 38, 40, 37, 39}, ""},
      {"a+z+0+9", {65, 90, 48, 57}, ""},
      {"F1+f12+F05", {112, 123, 116}, ""},
      {"f", {70}, ""},
      {"ctrl+c+c", {17, 67, 67}, ""},
      {"", {}, "key combination is empty"},
      {"+", {}, "key combination is empty"},
      {" + ", {}, "key combination is empty"},
      {"alt+tab", {}, "alt+tab is blocked; activate a granted window instead"},
      {"Alt+Shift+Tab", {}, "alt+tab is blocked; activate a granted window instead"},
      {"option+tab", {}, "alt+tab is blocked; activate a granted window instead"},
      {"win+r", {}, "Super (Windows) key combinations are blocked"},
      {"Super+L", {}, "Super (Windows) key combinations are blocked"},
      {"meta", {}, "Super (Windows) key combinations are blocked"},
      {"ctrl+lwin", {}, "Super (Windows) key combinations are blocked"},
      {"rwin", {}, "unsupported key token: rwin"},
      {"ctrl+F13", {}, "unsupported function key: F13"},
      {"F0", {}, "unsupported function key: F0"},
      {"f255", {}, "unsupported function key: f255"},
      {"ctrl+f256", {}, "unsupported key token: f256"},
      {"f+1", {}, "unsupported key token: f+1"},
      {"f-1", {}, "unsupported key token: f-1"},
      {"ctrl+\u00e9", {}, "unsupported key token: \u00e9"},
      {"ctrl+AB", {}, "unsupported key token: AB"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_key_combo(c.text);
    if (c.error.empty()) {
      // Stops the test before the dereference below, which is undefined on a failed result. The
      // streamed parsed.error() is evaluated only when the assertion fails.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.codes) << c.text;
    } else if (c.text == "f+1") {
      // "+" separates, so this is the letter F and the digit 1.
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, (std::vector<std::uint16_t>{70, 49}));
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

// The position is scaled by the distance from the first to the last pixel and truncated: for y =
// 540 of 1080 rows, 540 * 65535 / 1079 = 32797.87 gives 32797. Points beyond the screen are
// clamped to 0 or 65535. INT32_MAX less a left edge of -1920 doesn't fit in 32 bits, so the
// arithmetic has to be wider.
TEST(Normalize, OverTheVirtualScreen) {
  struct Case {
    Rect screen;
    std::int32_t x, y;
    NormalizedPoint point;
  };
  const Case cases[] = {
      {{-1920, 0, 1920, 1080}, -1920, 0, {0, 0}},
      {{-1920, 0, 1920, 1080}, 1919, 1079, {65535, 65535}},
      {{-1920, 0, 1920, 1080}, -5000, -1, {0, 0}},
      {{-1920, 0, 1920, 1080}, 5000, 5000, {65535, 65535}},
      {{-1920, 0, 1920, 1080}, 0, 540, {32776, 32797}},
      {{-1920, -1080, 1920, 1080}, INT32_MAX, INT32_MIN, {65535, 0}},  // no wrap-around
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_in(c.screen, c.x, c.y), c.point) << c.x << "," << c.y;

  FakeDesktop desktop;
  // A screen one pixel wide or high makes the divisor, size minus one, zero, so it is refused
  // before any division.
  desktop.set_virtual_screen(Rect{0, 0, 1, 1080});
  EXPECT_EQ(normalize_point(desktop, 0, 0).error(), "invalid virtual desktop bounds");
  desktop.set_virtual_screen(Rect{0, 0, 1920, 1});
  EXPECT_EQ(normalize_point(desktop, 0, 0).error(), "invalid virtual desktop bounds");
}

TEST(PointerBatches, ClicksDragsAndScrolls) {
  struct Case {
    std::string name;
    std::function<Result<void>(Desk&)> op;
    Batch batch;
  };
  // The return type is spelled out because plain deduction would return a copy instead of the
  // desktop whose batches are compared.
  const auto at = [](Desk& d) -> Desktop& { return d.desktop; };
  // Counts are brought into range instead of refused: clicks to 1..3, scroll notches to 1..20. A
  // notch is 120, negative for down and left, so 50 down becomes 20 * -120 = -2400. A combination
  // presses its keys in order and releases them in reverse, and a repeated key is pressed twice
  // before its first release.
  const Case cases[] = {
      {"click count 0", [&](Desk& d) { return click_at(at(d), d.window, 0, 0, MouseButton::left, 0); },
       {move(0, 0), mouse(0x2), mouse(0x4)}},
      {"double right click",
       [&](Desk& d) { return click_at(at(d), d.window, 1919, 1079, MouseButton::right, 2); },
       {move(65535, 65535), mouse(0x8), mouse(0x10), mouse(0x8), mouse(0x10)}},
      {"count 5 is a triple middle click",
       [&](Desk& d) { return click_at(at(d), d.window, 0, 0, MouseButton::middle, 5); },
       {move(0, 0), mouse(0x20), mouse(0x40), mouse(0x20), mouse(0x40), mouse(0x20), mouse(0x40)}},
      {"move", [&](Desk& d) { return move_pointer(at(d), d.window, 1919, 0); }, {move(65535, 0)}},
      {"drag", [&](Desk& d) { return drag(at(d), d.window, 0, 1079, 1919, 0); },
       {move(0, 65535), mouse(0x2), move(65535, 0), mouse(0x4)}},
      {"scroll 0 is one notch up", [&](Desk& d) { return scroll(at(d), d.window, 0, 0, ScrollDirection::up, 0); },
       {move(0, 0), mouse(0x800, 120)}},
      {"scroll 50 down is 20 notches",
       [&](Desk& d) { return scroll(at(d), d.window, 0, 0, ScrollDirection::down, 50); },
       {move(0, 0), mouse(0x800, -2400)}},
      {"scroll left", [&](Desk& d) { return scroll(at(d), d.window, 0, 0, ScrollDirection::left, 3); },
       {move(0, 0), mouse(0x1000, -360)}},
      {"scroll right", [&](Desk& d) { return scroll(at(d), d.window, 0, 0, ScrollDirection::right, 20); },
       {move(0, 0), mouse(0x1000, 2400)}},
      {"ctrl+shift+t", [&](Desk& d) { return press_keys(at(d), d.window, "ctrl+shift+t"); },
       {key(17, 0x1D, 0), key(16, 0x2A, 0), key(84, 0x14, 0), key(84, 0x14, 2), key(16, 0x2A, 2),
        key(17, 0x1D, 2)}},
      {"repeated key", [&](Desk& d) { return press_keys(at(d), d.window, "enter+enter"); },
       {key(13, 0x1C, 0), key(13, 0x1C, 0), key(13, 0x1C, 2), key(13, 0x1C, 2)}},
  };
  for (const auto& c : cases) {
    Desk d;
    auto result = c.op(d);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    // Compares with a list of exactly one batch, so the same events split over two sends would
    // fail.
    EXPECT_EQ(d.desktop.batches(), std::vector<Batch>{c.batch}) << c.name;
    // Every action brings the window to the front first.
    EXPECT_EQ(d.desktop.foreground_window(), editor().handle) << c.name;
  }
}

// Each operation must give its exact error with no batch sent, including a drag whose start is
// fine and whose end is not: both points are checked before the button goes down.
TEST(PointerBatches, RefusalsSendNothing) {
  struct Case {
    std::string name;
    std::function<void(Desk&)> setup;
    std::function<Result<void>(Desk&)> op;
    std::string error;
  };
  const Case cases[] = {
      {"right edge", [](Desk&) {},
       [](Desk& d) { return click_at(d.desktop, d.window, 1920, 5, MouseButton::left, 1); },
       "coordinate (1920, 5) is outside the granted window bounds"},
      {"bottom edge", [](Desk&) {}, [](Desk& d) { return move_pointer(d.desktop, d.window, 5, 1080); },
       "coordinate (5, 1080) is outside the granted window bounds"},
      {"left of the window", [](Desk&) {},
       [](Desk& d) { return scroll(d.desktop, d.window, -1, 5, ScrollDirection::up, 1); },
       "coordinate (-1, 5) is outside the granted window bounds"},
      {"drag end outside", [](Desk&) {}, [](Desk& d) { return drag(d.desktop, d.window, 5, 5, 5, 2000); },
       "coordinate (5, 2000) is outside the granted window bounds"},
      {"moved by the restore",
       [](Desk& d) {
         // Point (500, 500) lies inside the full-screen rectangle but outside the restored 100 x
         // 100 one. The case passes only if the rectangle is read after the activation has
         // restored the window.
         d.desktop.update_window(editor().handle, [](FakeWindow& w) {
           w.minimized = true;
           w.restored_rect = Rect{0, 0, 100, 100};
         });
       },
       [](Desk& d) { return click_at(d.desktop, d.window, 500, 500, MouseButton::left, 1); },
       "coordinate (500, 500) is outside the granted window bounds"},
      {"renamed", [](Desk& d) { d.desktop.update_window(editor().handle, [](FakeWindow& w) { w.title = "x"; }); },
       [](Desk& d) { return drag(d.desktop, d.window, 1, 1, 2, 2); }, "window identity changed before drag"},
      {"locked", [](Desk& d) { d.desktop.set_locked(true); },
       [](Desk& d) { return press_keys(d.desktop, d.window, "a"); },
       "Computer use is unavailable while the screen is locked. Unlock it, then try again."},
      {"locked after activation",
       [](Desk& d) {
         // Assigns the lock state at each read: false while the terminal is in front, true once
         // the editor is. The first desktop test therefore passes, and a later one has to catch
         // the lock.
         d.desktop.on_foreground_read([](FakeDesktop& f) { f.set_locked(f.current_foreground() == editor().handle); });
       },
       [](Desk& d) { return click_at(d.desktop, d.window, 5, 5, MouseButton::left, 1); },
       "Computer use is unavailable while the screen is locked. Unlock it, then try again."},
      {"activation refused",
       [](Desk& d) {
         // All three acceptance flags are cleared, so that no fallback can still bring the window
         // to the front.
         d.desktop.update_window(editor().handle, [](FakeWindow& w) {
           w.accepts_request = w.accepts_force = w.accepts_switch = false;
         });
       },
       [](Desk& d) { return scroll(d.desktop, d.window, 5, 5, ScrollDirection::up, 1); },
       "the window manager refused foreground activation"},
      {"rectangle unreadable",
       [](Desk& d) { d.desktop.fail("window_rect", Error{"XGetWindowAttributes", "BadWindow (invalid Window parameter)", 3}); },
       [](Desk& d) { return move_pointer(d.desktop, d.window, 5, 5); },
       "XGetWindowAttributes: BadWindow (invalid Window parameter) (os error 3)"},
      {"key press loses the foreground",
       [](Desk& d) { steal_focus_on_read(d.desktop, 3); },
       [](Desk& d) { return press_keys(d.desktop, d.window, "ctrl+c"); },
       "granted window is not foreground for key press"},
      {"typing loses the foreground",
       [](Desk& d) { steal_focus_on_read(d.desktop, 3); },
       [](Desk& d) { return type_text(d.desktop, d.window, "hello"); }, "granted window is not foreground for typing"},
  };
  for (const auto& c : cases) {
    Desk d;
    // Runs after Desk has taken its identity, so a rename here makes the window differ from
    // d.window.
    c.setup(d);
    auto result = c.op(d);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_TRUE(d.desktop.batches().empty()) << c.name;
  }
}

TEST(PointerBatches, SendFailureAndClickAftermath) {
  {
    Desk d;
    d.desktop.fail("send_input", Error{"XTestFakeButtonEvent", "the server refused the event", 0});
    EXPECT_EQ(click_at(d.desktop, d.window, 5, 5, MouseButton::left, 1).error(),
              "XTestFakeButtonEvent: the server refused the event (os error 0)");
  }
  {
    // A click that closes its window was delivered and reports that the window is gone.
    Desk d;
    d.desktop.on_input([](FakeDesktop& f, const Batch&) { f.remove_window(editor().handle); });
    EXPECT_EQ(click_at(d.desktop, d.window, 5, 5, MouseButton::left, 1).error(), "window no longer exists");
    EXPECT_EQ(d.desktop.batches().size(), 1u);
  }
  {
    // Title, process and id may change through a click; the executable may not.
    Desk d;
    // A new title is tolerated by the check after the click, unlike the check before an operation,
    // which compares the title as well.
    d.desktop.on_input([](FakeDesktop& f, const Batch&) {
      f.update_window(editor().handle, [](FakeWindow& w) { w.title = "Saved - Editor"; });
    });
    EXPECT_TRUE(click_at(d.desktop, d.window, 5, 5, MouseButton::left, 1));
    d.desktop.on_input([](FakeDesktop& f, const Batch&) {
      f.update_window(editor().handle, [](FakeWindow& w) { w.executable = "/usr/bin/other"; });
    });
    // The first click renamed the window. With the old title the second click would be refused
    // before sending, and the check after the click would never be reached.
    d.window.title = "Saved - Editor";
    EXPECT_EQ(click_at(d.desktop, d.window, 5, 5, MouseButton::left, 1).error(), "window identity changed during click");
  }
  {
    // The combination is refused after the window was activated.
    Desk d;
    EXPECT_EQ(press_keys(d.desktop, d.window, "win+r").error(), "Super (Windows) key combinations are blocked");
    EXPECT_EQ(d.desktop.foreground_window(), editor().handle);
    EXPECT_TRUE(d.desktop.batches().empty());
  }
}

// Text travels as a UTF-16 unit in the scan field with virtual key 0. The flags are 4 for the
// press and 6 for the release, which adds the same 2 as in the key batches.
InputEvent unit(std::uint16_t u, bool up) { return KeyEvent{0, u, up ? 6u : 4u}; }

// Each UTF-16 unit goes out as its own press and release, so U+1F600 takes two batches, 0xD83D and
// then 0xDE00. A newline is typed as a unit, not as the Enter key, and empty text succeeds without
// sending anything.
TEST(Typing, OneBatchPerUnitWithPauses) {
  using std::chrono::milliseconds;
  struct Case {
    std::string text;
    std::vector<Batch> batches;
  };
  const Case cases[] = {
      {"\u00e9", {{unit(0xE9, false), unit(0xE9, true)}}},
      {"\U0001F600", {{unit(0xD83D, false), unit(0xD83D, true)}, {unit(0xDE00, false), unit(0xDE00, true)}}},
      {"a\n", {{unit('a', false), unit('a', true)}, {unit('\n', false), unit('\n', true)}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Desk d;
    auto typed = type_text(d.desktop, d.window, c.text);
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_EQ(d.desktop.batches(), c.batches);
    std::vector<milliseconds> pauses{milliseconds(40)};
    // resize fills only the added elements, so the first pause stays 40 ms and one of 6 ms follows
    // for each unit: "a\n" gives 40, 6, 6 and empty text just 40.
    pauses.resize(1 + c.batches.size(), milliseconds(6));
    EXPECT_EQ(d.desktop.pauses(), pauses);
  }
}

TEST(Typing, StopsWhenTheFocusMoves) {
  Desk d;
  // After the second unit a terminal takes the focus: the rest of the text must not reach it.
  d.desktop.on_input([](FakeDesktop& f, const Batch&) {
    // The batch being delivered is already counted here, so the focus moves right after "m". The
    // foreground check before the third unit then stops the typing.
    if (f.batches().size() == 2) f.set_foreground(other().handle);
  });
  EXPECT_EQ(type_text(d.desktop, d.window, "rm -rf ~").error(), "granted window is not foreground for typing");
  EXPECT_EQ(d.desktop.batches(), (std::vector<Batch>{{unit('r', false), unit('r', true)},
                                                     {unit('m', false), unit('m', true)}}));

  // The screen locked in the middle of typing stops it too.
  Desk locked;
  // The third pause is the one after the second unit (40 ms, then 6 ms after "a" and 6 ms after
  // "b"), so two batches are out when the lock is noticed.
  locked.desktop.on_pause([](FakeDesktop& f) {
    if (f.pauses().size() == 3) f.set_locked(true);
  });
  EXPECT_EQ(type_text(locked.desktop, locked.window, "abcdef").error(),
            "Computer use is unavailable while the screen is locked. Unlock it, then try again.");
  EXPECT_EQ(locked.desktop.batches().size(), 2u);
}

}  // namespace
}  // namespace edge::computer::windows
