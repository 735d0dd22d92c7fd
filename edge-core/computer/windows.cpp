#include "edge-core/computer/windows.hpp"

#include <fmt/format.h>

#include "base/text/hex.hpp"
#include "edge-core/computer/texts.hpp"

namespace edge::computer::windows {

std::string win32_error(const platform::computer::Error& error) {
  return fmt::format("{}: {} (os error {})", error.function, error.message, error.code);
}

Result<DesktopStatus> input_desktop_status(Desktop& desktop) {
  auto receives = desktop.receives_input();
  if (!receives) return std::unexpected(std::string(texts::kCannotVerifyDesktop) + win32_error(receives.error()));
  if (!*receives) return DesktopStatus{false, std::string(texts::kDesktopLocked)};
  return DesktopStatus{true, std::nullopt};
}

Result<void> require_input_desktop(Desktop& desktop) {
  auto status = input_desktop_status(desktop);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!status->available) return std::unexpected(status->reason.value_or(std::string(texts::kUnavailableOnDesktop)));
  return {};
}

std::string format_window_id(WindowHandle handle) { return fmt::format("{}{:x}", texts::kWindowIdPrefix, handle); }

Result<WindowHandle> parse_window_id(std::string_view window_id) {
  const auto invalid = [] { return std::unexpected(std::string(texts::kInvalidWindowId)); };
  if (window_id.size() <= texts::kWindowIdPrefix.size() || !window_id.starts_with(texts::kWindowIdPrefix)) {
    return invalid();
  }
  auto digits = window_id.substr(texts::kWindowIdPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  WindowHandle value = 0;
  for (const char c : digits) {
    const int d = base::text::hex_digit_value(c);
    if (d < 0) return invalid();
    if (value > (UINT64_MAX >> 4)) return invalid();
    value = (value << 4) | static_cast<WindowHandle>(d);
  }
  if (value == 0) return invalid();
  return value;
}

Result<WindowIdentity> window_identity(Desktop& desktop, WindowHandle handle) {
  if (!desktop.window_exists(handle)) return std::unexpected(std::string(texts::kWindowGone));
  auto title = desktop.window_title(handle);
  if (!title) return std::unexpected(win32_error(title.error()));
  if (title->empty()) return std::unexpected(std::string(texts::kNoTitle));
  auto pid = desktop.window_process_id(handle);
  if (!pid) return std::unexpected(win32_error(pid.error()));
  if (*pid == 0) {
    return std::unexpected(win32_error({"XResQueryClientIds", "the window's client has no process id", 0}));
  }
  auto executable = desktop.process_executable(*pid);
  if (!executable) return std::unexpected(win32_error(executable.error()));
  return WindowIdentity{format_window_id(handle), std::move(*title), *pid, std::move(*executable)};
}

Result<WindowHandle> verify_identity(Desktop& desktop, const WindowIdentity& expected, std::string_view action) {
  auto handle = parse_window_id(expected.window_id);
  if (!handle) return handle;
  auto now = window_identity(desktop, *handle);
  if (!now) return std::unexpected(std::move(now.error()));
  if (!now->eq(expected)) return std::unexpected(fmt::format("{}{}", texts::kChangedBefore, action));
  return handle;
}

std::vector<WindowIdentity> collect_identities(Desktop& desktop, std::span<const WindowHandle> handles) {
  std::vector<WindowIdentity> out;
  out.reserve(handles.size());
  for (const auto handle : handles) {
    if (auto identity = window_identity(desktop, handle)) out.push_back(std::move(*identity));
  }
  return out;
}

Result<std::vector<WindowIdentity>> list_windows(Desktop& desktop) {
  auto all = desktop.top_level_windows();
  if (!all) return std::unexpected(win32_error(all.error()));
  std::vector<WindowHandle> kept;
  for (const auto handle : *all) {
    if (!desktop.window_visible(handle)) continue;
    auto title = desktop.window_title(handle);
    if (title && !title->empty()) kept.push_back(handle);
  }
  return collect_identities(desktop, kept);
}

Result<WindowIdentity> activate_window(Desktop& desktop, const WindowIdentity& window) {
  auto handle = verify_identity(desktop, window, "activation");
  if (!handle) return std::unexpected(std::move(handle.error()));
  const auto target = *handle;
  const auto in_front = [&] { return desktop.foreground_window() == target; };

  desktop.restore_window(target);
  bool done = in_front();
  // As an application asks: a window manager that prevents focus stealing may say no.
  if (!done) done = desktop.request_foreground(target) && in_front();
  if (!done) {
    if (!desktop.foreground_window()) return std::unexpected(std::string(texts::kActivationRefused));
    // Raise it and hand it the focus ourselves.
    done = desktop.force_foreground(target) && in_front();
  }
  if (!done) {
    // As a task switcher asks, which window managers grant.
    desktop.switch_to_window(target);
    done = in_front();
  }
  if (!done) return std::unexpected(std::string(texts::kActivationRefused));
  return window_identity(desktop, target);
}

}  // namespace edge::computer::windows
