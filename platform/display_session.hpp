// The kind of graphical session this process runs in, as its environment tells: what decides which windows the
// X11 tools of computer use can see (in a Wayland session only those of XWayland's clients) and how a global
// shortcut can be had (an X11 key grab, or the desktop portal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class SessionKind : std::uint8_t { x11, wayland, none };

// "x11", "wayland", "none".
std::string_view session_kind_name(SessionKind kind);

struct DisplaySession {
  SessionKind kind = SessionKind::none;
  // The three variables it was told by, as they were (none when unset).
  std::optional<std::string> xdg_session_type;
  std::optional<std::string> wayland_display;
  std::optional<std::string> display;
};

// The login manager's word (XDG_SESSION_TYPE "wayland" or "x11") first; otherwise a Wayland display
// (WAYLAND_DISPLAY), then an X11 one (DISPLAY). Empty values count as unset.
DisplaySession classify_session(std::optional<std::string> xdg_session_type,
                                std::optional<std::string> wayland_display, std::optional<std::string> display);

// This process's session, read from the environment the first time it is asked and kept from then on: read it
// before any thread may change the environment.
const DisplaySession& display_session();

}  // namespace platform
