#include "platform/display_session.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DisplaySession, TheLoginManagersWordComesFirstThenTheDisplaysThatAreSet) {
  using V = std::optional<std::string>;
  const struct {
    V type, wayland, display;
    SessionKind kind;
  } cases[] = {
      // GNOME and KDE on Wayland: XWayland's DISPLAY is set too.
      {"wayland", "wayland-0", ":0", SessionKind::wayland},
      {"x11", std::nullopt, ":0", SessionKind::x11},
      // A Wayland display left over in an X11 login does not make it one.
      {"x11", "wayland-0", ":1", SessionKind::x11},
      {"wayland", std::nullopt, std::nullopt, SessionKind::wayland},
      // A compositor started by hand, or over ssh with X forwarding: the displays tell.
      {std::nullopt, "wayland-1", ":0", SessionKind::wayland},
      {"tty", std::nullopt, "localhost:10.0", SessionKind::x11},
      {"", "", ":0", SessionKind::x11},
      {"tty", "", "", SessionKind::none},
      {std::nullopt, std::nullopt, std::nullopt, SessionKind::none},
  };
  for (const auto& c : cases) {
    const auto session = classify_session(c.type, c.wayland, c.display);
    EXPECT_EQ(session.kind, c.kind) << c.type.value_or("-") << " " << c.wayland.value_or("-") << " "
                                    << c.display.value_or("-");
    EXPECT_EQ(session.wayland_display, c.wayland);
  }
  EXPECT_EQ(session_kind_name(SessionKind::wayland), "wayland");
  EXPECT_EQ(session_kind_name(SessionKind::none), "none");
}

}  // namespace
}  // namespace platform
