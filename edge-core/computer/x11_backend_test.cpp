// The computer backend against a real X server with a window manager. Runs under tests/desktop-session.sh
// (the test command's desktop step), which sets VELMOR_TEST_X11; skipped everywhere else.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "edge-core/computer/desktop_backend.hpp"
#include "edge-core/computer/png.hpp"
#include "edge-core/computer/capture.hpp"
#include "edge-core/computer/windows.hpp"
#include "platform/computer/desktop.hpp"
#include "platform/computer/x11_desktop.hpp"
#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace edge::computer {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A plain window of one colour on the test's own connection, which records the clicks it receives.
class FixtureWindow {
 public:
  FixtureWindow(Display* display, std::string title, unsigned long colour, int width = 320, int height = 240)
      : display_(display), title_(std::move(title)) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 40, 40, width, height, 0, 0, colour);
    XStoreName(display_, window_, title_.c_str());
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title_.data()), static_cast<int>(title_.size()));
    XSelectInput(display_, window_, ButtonPressMask | StructureNotifyMask | ExposureMask);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~FixtureWindow() {
    XDestroyWindow(display_, window_);
    XSync(display_, False);
  }
  FixtureWindow(const FixtureWindow&) = delete;
  FixtureWindow& operator=(const FixtureWindow&) = delete;

  Window window() const { return window_; }
  const std::string& title() const { return title_; }

  void set_cardinal(const char* property, long value) {
    XChangeProperty(display_, window_, XInternAtom(display_, property, False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(display_, False);
  }

  // The next button press, with its position inside the window.
  std::optional<XButtonEvent> next_press(std::chrono::milliseconds limit = 3000ms) {
    std::optional<XButtonEvent> press;
    eventually(
        [&] {
          XEvent event;
          while (XCheckWindowEvent(display_, window_, ButtonPressMask | StructureNotifyMask | ExposureMask, &event)) {
            if (event.type == ButtonPress) {
              press = event.xbutton;
              return true;
            }
          }
          return false;
        },
        limit);
    return press;
  }

 private:
  Display* display_;
  std::string title_;
  Window window_ = 0;
};

class X11Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VELMOR_TEST_X11") || !std::getenv("DISPLAY")) {
      GTEST_SKIP() << "needs the X server of tests/desktop-session.sh";
    }
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    backend_ = system_backend();
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  std::string unique(std::string_view what) {
    static int n = 0;
    return fmt::format("velmor {} {}-{}", what, getpid(), ++n);
  }

  // The listed identity with this title, once the window manager has taken the window on.
  std::optional<WindowIdentity> listed(const std::string& title, std::chrono::milliseconds limit = 5000ms) {
    std::optional<WindowIdentity> found;
    eventually(
        [&] {
          auto all = backend_->list_windows();
          if (!all) return false;
          for (const auto& w : *all) {
            if (w.title == title) found = w;
          }
          return found.has_value();
        },
        limit);
    return found;
  }

  Display* display_ = nullptr;
  std::shared_ptr<ComputerBackend> backend_;
};

TEST_F(X11Backend, ListsWindowsWithTheirProcess) {
  FixtureWindow fixture(display_, unique("listing"), 0x2080c0);
  auto identity = listed(fixture.title());
  ASSERT_TRUE(identity) << "fixture window never listed";
  EXPECT_EQ(identity->window_id, fmt::format("win32:{:x}", fixture.window()));
  EXPECT_EQ(identity->process_id, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(identity->executable, std::filesystem::read_symlink("/proc/self/exe"));
  auto resolved = backend_->resolve_window(identity->window_id);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->eq(*identity));

  auto status = backend_->desktop_status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->available);
}

TEST_F(X11Backend, ActivatesCapturesAndClicks) {
  FixtureWindow first(display_, unique("first"), 0x3366cc);
  FixtureWindow second(display_, unique("second"), 0xcc6633);
  auto a = listed(first.title());
  auto b = listed(second.title());
  ASSERT_TRUE(a && b);
  auto desktop = platform::computer::open_x11_desktop();
  // The window manager hands the focus to a new window a little after it lists it; let that happen first, so
  // that it does not undo the activations below.
  eventually([&] { return desktop->foreground_window() == second.window(); }, 2000ms);

  for (const auto* w : {&*a, &*b, &*a}) {
    auto activated = backend_->activate_window(*w);
    ASSERT_TRUE(activated) << activated.error();
    EXPECT_EQ(desktop->foreground_window(), windows::parse_window_id(w->window_id).value());
  }

  // A minimised window comes back when it is activated.
  XIconifyWindow(display_, second.window(), DefaultScreen(display_));
  XSync(display_, False);
  ASSERT_TRUE(eventually([&] { return !desktop->window_visible(second.window()); }));
  auto restored = backend_->activate_window(*b);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(desktop->window_visible(second.window()));
  EXPECT_EQ(desktop->foreground_window(), second.window());

  // The picture covers the window with its frame and shows the window's colour inside. The window manager may
  // still be placing the restored window: wait until it stays put.
  auto rect = desktop->window_rect(second.window());
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(50ms);
    auto again = desktop->window_rect(second.window());
    const bool still = again && rect && *again == *rect;
    rect = again;
    return still;
  }));
  auto capture = backend_->capture_window(*b);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture->width, rect->width());
  EXPECT_EQ(capture->height, rect->height());
  EXPECT_EQ(capture->window_left, rect->left);
  EXPECT_EQ(capture->window_top, rect->top);
  auto decoded = png::decode(capture->bytes, kZoomDecodeLimit);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->color_type, png::ColorType::rgba);
  ASSERT_EQ(decoded->pixels.size(), std::size_t{capture->width} * capture->height * 4);
  int client_x = 0, client_y = 0;
  Window child = 0;
  XTranslateCoordinates(display_, second.window(), DefaultRootWindow(display_), 0, 0, &client_x, &client_y, &child);
  const int cx = client_x - rect->left + 160;
  const int cy = client_y - rect->top + 120;
  const std::uint8_t* centre = decoded->pixels.data() + (std::size_t(cy) * capture->width + std::size_t(cx)) * 4;
  EXPECT_EQ((std::vector<std::uint8_t>(centre, centre + 4)), (std::vector<std::uint8_t>{0xcc, 0x66, 0x33, 0xff}));

  // A click lands on the very pixel it was aimed at.
  const int x = client_x + 123;
  const int y = client_y + 77;
  auto clicked = backend_->click_at(*b, x, y, MouseButton::left, 1);
  ASSERT_TRUE(clicked) << clicked.error();
  auto press = second.next_press();
  ASSERT_TRUE(press) << "no button press arrived";
  EXPECT_EQ(press->button, 1u);
  EXPECT_EQ(press->x, 123);
  EXPECT_EQ(press->y, 77);

  auto scrolled = backend_->scroll(*b, x, y, ScrollDirection::down, 2);
  ASSERT_TRUE(scrolled) << scrolled.error();
  for (int i = 0; i < 2; ++i) {
    auto wheel = second.next_press();
    ASSERT_TRUE(wheel);
    EXPECT_EQ(wheel->button, 5u);
  }

  // Outside the window nothing is sent.
  EXPECT_EQ(backend_->click_at(*b, rect->right, rect->top, MouseButton::left, 1).error(),
            fmt::format("coordinate ({}, {}) is outside the granted window bounds", rect->right, rect->top));
}

TEST_F(X11Backend, RefusesWindowsExcludedFromCapture) {
  FixtureWindow fixture(display_, unique("private"), 0x101010);
  fixture.set_cardinal(platform::computer::kCaptureExclusionProperty, 0x11);
  auto identity = listed(fixture.title());
  ASSERT_TRUE(identity);
  EXPECT_EQ(backend_->capture_window(*identity).error(), "window content is protected from capture");
}

TEST_F(X11Backend, TypesIntoATerminal) {
  test_support::TempDir dir;
  const auto out = dir / "typed.txt";
  const auto title = unique("terminal");
  const auto ready = dir / "ready";
  // The terminal sets up its line discipline (discarding pending input) before the shell starts: type only once
  // the shell says it is there.
  const std::string script =
      fmt::format("touch '{}'; IFS= read -r line; printf '%s' \"$line\" > '{}'", ready.string(), out.string());
  const std::string display = std::getenv("DISPLAY");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  platform::process::Command command;
  command.program = "xterm";
  command.args = {"-u8", "-T", title, "-e", "sh", "-c", script};
  command.env = std::vector<platform::process::EnvVar>{
      {"DISPLAY", display}, {"LC_ALL", "C.UTF-8"}, {"PATH", path}, {"HOME", dir.path().native()}};
  command.stdin_stream = platform::process::Stdio::null();
  command.stdout_stream = platform::process::Stdio::null();
  command.stderr_stream = platform::process::Stdio::null();
  auto xterm = platform::process::Child::spawn(command);
  ASSERT_TRUE(xterm) << xterm.error().code().message();
  const auto pid = xterm->pid();

  auto terminal = listed(title, 10000ms);
  ASSERT_TRUE(terminal) << "xterm window never listed";
  EXPECT_EQ(terminal->process_id, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(terminal->executable.filename(), "xterm");

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }, 10000ms)) << "the shell never started";

  const std::string text = "Hello, w\u00f6rld \u00e9 \U0001F600 $HOME";
  auto typed = backend_->type_text(*terminal, text);
  ASSERT_TRUE(typed) << typed.error();
  auto entered = backend_->press_keys(*terminal, "enter");
  ASSERT_TRUE(entered) << entered.error();
  std::string content;
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(out);
        if (!in) return false;
        std::stringstream ss;
        ss << in.rdbuf();
        content = ss.str();
        return !content.empty();
      },
      10000ms))
      << "the terminal never wrote the typed line";
  EXPECT_EQ(content, text);

  // The key codes borrowed for the characters the keyboard lacks are given back soon after.
  EXPECT_TRUE(eventually(
      [] {
        Display* fresh = XOpenDisplay(nullptr);
        if (!fresh) return false;
        const bool free = XKeysymToKeycode(fresh, 0x01000000 | 0x1F600) == 0 && XKeysymToKeycode(fresh, 0xE9) == 0;
        XCloseDisplay(fresh);
        return free;
      },
      5000ms));
}

TEST_F(X11Backend, ActiveScreenSaverCountsAsLocked) {
  FixtureWindow fixture(display_, unique("saver"), 0x204020);
  auto identity = listed(fixture.title());
  ASSERT_TRUE(identity);
  XForceScreenSaver(display_, ScreenSaverActive);
  XSync(display_, False);
  auto status = backend_->desktop_status();
  XForceScreenSaver(display_, ScreenSaverReset);
  XSync(display_, False);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->available);
  EXPECT_EQ(status->reason, "Computer use is unavailable while the screen is locked. Unlock it, then try again.");
  EXPECT_TRUE(backend_->desktop_status()->available);
}

}  // namespace
}  // namespace edge::computer
