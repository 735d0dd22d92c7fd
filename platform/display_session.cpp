/*
 * Works out the session kind from three environment variables and keeps the answer for the whole
 * process. display_session() copies them through variable() and passes them to classify_session(),
 * which reads no environment itself and so can be tested with plain values.
 */
#include "platform/display_session.hpp"

#include <cstdlib>

namespace platform {
namespace {

// Keeps unset apart from empty, and the copy stays valid if the environment changes later.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

std::string_view session_kind_name(SessionKind kind) {
  switch (kind) {
    case SessionKind::x11:
      return "x11";
    case SessionKind::wayland:
      return "wayland";
    case SessionKind::none:
      break;
  }
  return "none";
}

DisplaySession classify_session(std::optional<std::string> xdg_session_type,
                                std::optional<std::string> wayland_display, std::optional<std::string> display) {
  DisplaySession session{SessionKind::none, std::move(xdg_session_type), std::move(wayland_display),
                         std::move(display)};
  // An unset type equals neither text. Other types such as "tty" fall through to the displays:
  // "tty" with DISPLAY "localhost:10.0" gives x11.
  if (session.xdg_session_type == "wayland") {
    session.kind = SessionKind::wayland;
  } else if (session.xdg_session_type == "x11") {
    session.kind = SessionKind::x11;
  } else if (given(session.wayland_display)) {
    session.kind = SessionKind::wayland;
  } else if (given(session.display)) {
    session.kind = SessionKind::x11;
  }
  return session;
}

const DisplaySession& display_session() {
  static const DisplaySession session =
      classify_session(variable("XDG_SESSION_TYPE"), variable("WAYLAND_DISPLAY"), variable("DISPLAY"));
  return session;
}

}  // namespace platform
