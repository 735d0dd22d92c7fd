#include "platform/ui/gtk/display_loss.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include <glib.h>
#include <X11/Xlib.h>

namespace platform::ui::gtk {
namespace {

std::string g_display;
std::atomic<DisplayLostHandler> g_on_lost{nullptr};

void lost(const std::string& display) {
  if (auto on_lost = g_on_lost.load()) on_lost(display);
}

// Xlib's handler of a broken connection must not return: Xlib would end the process.
int on_io_error(Display* display) {
  lost(display ? DisplayString(display) : g_display);
  return 0;
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  // Only a fatal error is looked at; every message is written as it would be without us.
  if ((level & G_LOG_LEVEL_ERROR) != 0 && !display_reachable(g_display)) lost(g_display);
  return g_log_writer_default(level, fields, count, data);
}

}  // namespace

std::optional<std::filesystem::path> local_display_socket(std::string_view display) {
  if (display.starts_with("unix:")) display.remove_prefix(4);
  if (!display.starts_with(':')) return std::nullopt;
  display.remove_prefix(1);
  if (const auto dot = display.find('.'); dot != std::string_view::npos) display = display.substr(0, dot);
  if (display.empty() || display.size() > 9) return std::nullopt;
  for (const char c : display)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  std::string name = "X";
  name += display;
  return std::filesystem::path("/tmp/.X11-unix") / name;
}

bool display_reachable(const std::string& display) {
  if (const auto socket = local_display_socket(display)) {
    struct stat st {};
    if (::stat(socket->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  }
  Display* opened = XOpenDisplay(display.c_str());
  if (!opened) return false;
  XCloseDisplay(opened);
  return true;
}

void watch_display_loss(std::string display, DisplayLostHandler on_lost) {
  static std::once_flag once;
  std::call_once(once, [&] {
    g_display = std::move(display);
    g_on_lost = on_lost;
    // Replaces the toolkit's own handler, which would end the process with status 1 at once.
    XSetIOErrorHandler(on_io_error);
    g_log_set_writer_func(write_log, nullptr, nullptr);
  });
}

}  // namespace platform::ui::gtk
