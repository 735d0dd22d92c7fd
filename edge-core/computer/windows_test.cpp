#include "edge-core/computer/windows.hpp"

#include <gtest/gtest.h>

#include "edge-core/computer/desktop_backend.hpp"
#include "edge-core/computer/texts.hpp"
#include "platform/computer/fake_desktop.hpp"

namespace edge::computer {
namespace {

using platform::computer::Error;
using platform::computer::FakeDesktop;
using platform::computer::FakeWindow;
using platform::computer::Rect;

FakeWindow editor() {
  FakeWindow w;
  w.handle = 0x1a2b;
  w.title = "notes.txt - Editor";
  w.process_id = 4242;
  w.executable = "/usr/bin/editor";
  w.rect = Rect{100, 50, 900, 650};
  return w;
}

FakeWindow terminal() {
  FakeWindow w;
  w.handle = 0x3c00007;
  w.title = "Terminal";
  w.process_id = 77;
  w.executable = "/usr/bin/xterm";
  w.rect = Rect{0, 0, 640, 480};
  return w;
}

WindowIdentity identity_of(const FakeWindow& w) {
  return WindowIdentity{windows::format_window_id(w.handle), w.title, w.process_id, w.executable};
}

TEST(WindowIds, ParseAndFormat) {
  struct Case {
    std::string_view id;
    std::optional<std::uint64_t> handle;
  };
  const Case cases[] = {
      {"win32:1a2b", 0x1a2b},
      {"win32:00001A2B", 0x1a2b},
      {"win32:+1a2b", 0x1a2b},
      {"win32:0ffffffffffffffff", UINT64_MAX},
      {"win32:ffffffffffffffff", UINT64_MAX},
      {"win32:10000000000000000", std::nullopt},
      {"win32:0", std::nullopt},
      {"win32:000", std::nullopt},
      {"win32:", std::nullopt},
      {"win32:+", std::nullopt},
      {"win32:-", std::nullopt},
      {"win32:-1", std::nullopt},
      {"win32:++1", std::nullopt},
      {"win32:1a2b ", std::nullopt},
      {"win32:0x1a2b", std::nullopt},
      {"WIN32:1a2b", std::nullopt},
      {"x11:1a2b", std::nullopt},
      {"1a2b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = windows::parse_window_id(c.id);
    if (c.handle) {
      ASSERT_TRUE(parsed) << c.id;
      EXPECT_EQ(*parsed, *c.handle) << c.id;
    } else {
      ASSERT_FALSE(parsed) << c.id;
      EXPECT_EQ(parsed.error(), "invalid window id") << c.id;
    }
  }
  EXPECT_EQ(windows::format_window_id(0x1A2B), "win32:1a2b");
  EXPECT_EQ(windows::format_window_id(0x3c00007), "win32:3c00007");
  EXPECT_EQ(windows::format_window_id(UINT64_MAX), "win32:ffffffffffffffff");
}

TEST(WindowIdentities, EqualityAndPaths) {
  const WindowIdentity base{"win32:1a2b", "Title", 10, "/usr/bin/editor"};
  struct Case {
    WindowIdentity other;
    bool equal;
  };
  const Case cases[] = {
      {base, true},
      {{"win32:1a2b", "Title", 10, "/usr//bin/./editor"}, true},
      {{"win32:1a2b", "Title", 10, "/usr/bin/editor/"}, true},
      {{"win32:1a2b", "Title", 10, "/usr/bin/Editor"}, false},
      {{"win32:1a2b", "Title", 10, "usr/bin/editor"}, false},
      {{"win32:1a2b", "Title", 10, "/usr/bin/../bin/editor"}, false},
      {{"win32:1a2b", "Title ", 10, "/usr/bin/editor"}, false},
      {{"win32:1A2B", "Title", 10, "/usr/bin/editor"}, false},
      {{"win32:1a2b", "Title", 11, "/usr/bin/editor"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base.eq(c.other), c.equal) << c.other.window_id << " " << c.other.title << " " << c.other.executable;
  }
}

TEST(WindowIdentities, ReadFailures) {
  FakeDesktop desktop;
  auto untitled = editor();
  untitled.title.clear();
  desktop.add_window(untitled);
  auto t = terminal();
  desktop.add_window(t);

  EXPECT_EQ(windows::window_identity(desktop, 0x999).error(), "window no longer exists");
  EXPECT_EQ(windows::window_identity(desktop, untitled.handle).error(), "window has no observable title");

  desktop.remove_process(t.process_id);
  EXPECT_EQ(windows::window_identity(desktop, t.handle).error(),
            "readlink: No such file or directory (os error 2)");
  desktop.set_process(t.process_id, t.executable);

  desktop.fail("window_process_id", Error{"XResQueryClientIds", "BadValue (integer parameter out of range)", 2});
  EXPECT_EQ(windows::window_identity(desktop, t.handle).error(),
            "XResQueryClientIds: BadValue (integer parameter out of range) (os error 2)");
  desktop.clear_failure("window_process_id");

  auto read = windows::window_identity(desktop, t.handle);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->eq(identity_of(t)));
}

TEST(WindowListing, KeepsVisibleTitledWindowsInOrder) {
  FakeDesktop desktop;
  auto top = terminal();
  auto hidden = editor();
  hidden.handle = 0x50;
  hidden.visible = false;
  auto untitled = editor();
  untitled.handle = 0x60;
  untitled.title.clear();
  auto closing = editor();
  closing.handle = 0x70;
  closing.process_id = 999;
  auto bottom = editor();
  for (const auto& w : {top, hidden, untitled, closing, bottom}) desktop.add_window(w);
  // The process behind one window ends between the enumeration and the reading of its identity.
  desktop.remove_process(999);

  auto listed = windows::list_windows(desktop);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].eq(identity_of(top)));
  EXPECT_TRUE((*listed)[1].eq(identity_of(bottom)));

  desktop.fail("top_level_windows", Error{"XQueryTree", "BadWindow (invalid Window parameter)", 3});
  EXPECT_EQ(windows::list_windows(desktop).error(), "XQueryTree: BadWindow (invalid Window parameter) (os error 3)");
}

TEST(WindowIdentities, RevalidationNamesTheAction) {
  FakeDesktop desktop;
  auto w = editor();
  desktop.add_window(w);
  const auto expected = identity_of(w);
  ASSERT_TRUE(windows::verify_identity(desktop, expected, "click"));

  desktop.update_window(w.handle, [](FakeWindow& x) { x.title = "other.txt - Editor"; });
  for (std::string_view action :
       {"activation", "capture", "click", "mouse move", "drag", "scroll", "typing", "key press"}) {
    EXPECT_EQ(windows::verify_identity(desktop, expected, action).error(),
              "window identity changed before " + std::string(action));
  }
  auto bad = expected;
  bad.window_id = "win32:zz";
  EXPECT_EQ(windows::verify_identity(desktop, bad, "click").error(), "invalid window id");
  desktop.remove_window(w.handle);
  EXPECT_EQ(windows::verify_identity(desktop, expected, "click").error(), "window no longer exists");
}

TEST(WindowActivation, LadderStepsAndFailures) {
  struct Case {
    std::string name;
    bool in_front;
    bool request, force, switching;
    bool other_in_front;
    std::vector<std::string> log;
    bool ok;
  };
  const Case cases[] = {
      {"already in front", true, false, false, false, false, {"restore 1a2b"}, true},
      {"request granted", false, true, false, false, true, {"restore 1a2b", "request 1a2b"}, true},
      {"forced", false, false, true, false, true, {"restore 1a2b", "request 1a2b", "force 1a2b"}, true},
      {"switched", false, false, false, true, true,
       {"restore 1a2b", "request 1a2b", "force 1a2b", "switch 1a2b"}, true},
      {"refused", false, false, false, false, true,
       {"restore 1a2b", "request 1a2b", "force 1a2b", "switch 1a2b"}, false},
      {"nothing in front", false, false, true, true, false, {"restore 1a2b", "request 1a2b"}, false},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    auto w = editor();
    w.accepts_request = c.request;
    w.accepts_force = c.force;
    w.accepts_switch = c.switching;
    desktop.add_window(w);
    desktop.add_window(terminal());
    if (c.in_front) desktop.set_foreground(w.handle);
    else if (c.other_in_front) desktop.set_foreground(terminal().handle);
    auto activated = windows::activate_window(desktop, identity_of(w));
    EXPECT_EQ(desktop.activation_log(), c.log) << c.name;
    if (c.ok) {
      ASSERT_TRUE(activated) << c.name << ": " << activated.error();
      EXPECT_EQ(desktop.foreground_window(), w.handle) << c.name;
    } else {
      ASSERT_FALSE(activated) << c.name;
      EXPECT_EQ(activated.error(), "the window manager refused foreground activation") << c.name;
    }
  }
}

TEST(WindowActivation, RestoresMinimisedWindowAndRereadsIdentity) {
  FakeDesktop desktop;
  auto w = editor();
  w.minimized = true;
  w.restored_rect = Rect{10, 10, 500, 400};
  desktop.add_window(w);
  desktop.add_window(terminal());
  desktop.set_foreground(terminal().handle);
  auto activated = windows::activate_window(desktop, identity_of(w));
  ASSERT_TRUE(activated) << activated.error();
  EXPECT_FALSE(desktop.window(w.handle)->minimized);
  EXPECT_EQ(desktop.window(w.handle)->rect, (Rect{10, 10, 500, 400}));
  EXPECT_TRUE(activated->eq(identity_of(w)));

  // A title that changed before activation is refused before any request.
  desktop.update_window(w.handle, [](FakeWindow& x) { x.title = "renamed"; });
  auto changed = windows::activate_window(desktop, identity_of(w));
  EXPECT_EQ(changed.error(), "window identity changed before activation");
}

TEST(DesktopStatus, ReportsLockAndQueryFailure) {
  auto fake = std::make_shared<FakeDesktop>();
  auto& desktop = *fake;
  DesktopComputerBackend backend(fake);
  EXPECT_EQ(backend.desktop_status(), (Result<DesktopStatus>(DesktopStatus{true, std::nullopt})));
  desktop.set_locked(true);
  EXPECT_EQ(backend.desktop_status(),
            (Result<DesktopStatus>(DesktopStatus{
                false, "Computer use is unavailable while the screen is locked. Unlock it, then try again."})));
  desktop.fail("receives_input", Error{"XScreenSaverQueryInfo", "BadImplementation (server does not implement operation)", 17});
  const auto failed = backend.desktop_status();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Cannot verify the interactive desktop. Unlock the computer and complete any security prompt manually, "
            "then try again. XScreenSaverQueryInfo: BadImplementation (server does not implement operation) (os "
            "error 17)");
}

// Every guarded operation, called the way a tool would.
std::vector<std::pair<std::string, std::function<std::optional<std::string>(ComputerBackend&)>>> all_operations(
    const WindowIdentity& w) {
  const auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error();
  };
  const UiaNode node;
  return {
      {"list_windows", [=](ComputerBackend& b) { return error_of(b.list_windows()); }},
      {"resolve_window", [=](ComputerBackend& b) { return error_of(b.resolve_window(w.window_id)); }},
      {"activate_window", [=](ComputerBackend& b) { return error_of(b.activate_window(w)); }},
      {"capture_window", [=](ComputerBackend& b) { return error_of(b.capture_window(w)); }},
      {"uia_control_tree", [=](ComputerBackend& b) { return error_of(b.uia_control_tree(w)); }},
      {"uia_resolve_node", [=](ComputerBackend& b) { return error_of(b.uia_resolve_node(w, "0")); }},
      {"uia_invoke", [=](ComputerBackend& b) { return error_of(b.uia_invoke(w, node)); }},
      {"uia_click_control", [=](ComputerBackend& b) { return error_of(b.uia_click_control(w, node)); }},
      {"uia_type_into_control", [=](ComputerBackend& b) { return error_of(b.uia_type_into_control(w, node, "x")); }},
      {"click_at", [=](ComputerBackend& b) { return error_of(b.click_at(w, 200, 100, MouseButton::left, 1)); }},
      {"move_pointer", [=](ComputerBackend& b) { return error_of(b.move_pointer(w, 200, 100)); }},
      {"drag", [=](ComputerBackend& b) { return error_of(b.drag(w, 200, 100, 300, 200)); }},
      {"scroll", [=](ComputerBackend& b) { return error_of(b.scroll(w, 200, 100, ScrollDirection::down, 3)); }},
      {"type_text", [=](ComputerBackend& b) { return error_of(b.type_text(w, "hi")); }},
      {"press_keys", [=](ComputerBackend& b) { return error_of(b.press_keys(w, "ctrl+c")); }},
  };
}

TEST(CallGuard, LockedDesktopRunsNothing) {
  auto desktop = std::make_shared<FakeDesktop>();
  desktop->add_window(editor());
  desktop->set_foreground(editor().handle);
  desktop->set_locked(true);
  DesktopComputerBackend backend(desktop);
  for (const auto& [name, op] : all_operations(identity_of(editor()))) {
    EXPECT_EQ(op(backend), std::string(texts::kDesktopLocked)) << name;
  }
  EXPECT_TRUE(desktop->batches().empty());
  EXPECT_TRUE(desktop->activation_log().empty());
  EXPECT_EQ(desktop->open_calls(), 0);
}

TEST(CallGuard, ThreadPutBackOnEveryPath) {
  auto desktop = std::make_shared<FakeDesktop>();
  desktop->add_window(editor());
  desktop->set_foreground(editor().handle);
  DesktopComputerBackend backend(desktop);
  const auto ops = all_operations(identity_of(editor()));
  // Successful and failing operations alike leave the thread as they found it.
  for (const auto& [name, op] : ops) {
    (void)op(backend);
    EXPECT_EQ(desktop->thread_context(), 0) << name;
    EXPECT_EQ(desktop->open_calls(), 0) << name;
  }
  auto stale = identity_of(editor());
  stale.title = "old";
  for (const auto& [name, op] : all_operations(stale)) {
    (void)op(backend);
    EXPECT_EQ(desktop->thread_context(), 0) << name;
  }

  // A thread that cannot be prepared runs nothing.
  desktop->fail("enter_call", Error{"XOpenDisplay", "cannot open display \":9\"", 0});
  for (const auto& [name, op] : ops) {
    EXPECT_EQ(op(backend), "XOpenDisplay: cannot open display \":9\" (os error 0)") << name;
  }
  desktop->clear_failure("enter_call");

  // One that cannot be put back keeps the operation's own result.
  desktop->fail("leave_call", Error{});
  auto listed = backend.list_windows();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(backend.resolve_window("win32:0").error(), "invalid window id");
}

TEST(Backend, ResolveReadsIdentityNow) {
  auto desktop = std::make_shared<FakeDesktop>();
  desktop->add_window(editor());
  DesktopComputerBackend backend(desktop);
  auto resolved = backend.resolve_window("win32:00001A2B");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->eq(identity_of(editor())));
  EXPECT_EQ(backend.resolve_window("win32:1a2c").error(), "window no longer exists");
  EXPECT_EQ(backend.resolve_window("WIN32:1a2b").error(), "invalid window id");
}

}  // namespace
}  // namespace edge::computer
