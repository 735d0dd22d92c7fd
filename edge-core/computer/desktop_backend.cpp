/*
 * Forwards backend operations to the window, capture, accessibility and input functions and adds
 * what they have in common. A method wraps its work in a lambda and hands it to guarded, which
 * tests the desktop, prepares the thread, runs the work and restores the thread; desktop_status
 * goes straight to its function. The accessibility methods look for a missing bus inside that
 * guard, so a locked screen is reported first. Results and error texts come back unchanged.
 */
#include "edge-core/computer/desktop_backend.hpp"

#include "base/log/log.hpp"
#include "edge-core/computer/accessibility_tree.hpp"
#include "edge-core/computer/capture.hpp"
#include "edge-core/computer/input.hpp"
#include "edge-core/computer/texts.hpp"
#include "edge-core/computer/windows.hpp"
#include "platform/computer/atspi_accessibility.hpp"
#include "platform/computer/x11_desktop.hpp"
#include "platform/display_session.hpp"

namespace edge::computer {

namespace {

using platform::computer::CallScope;
using platform::computer::Desktop;

// Runs one operation: only on a desktop that takes input, and with the calling thread prepared for the call
// and put back afterwards, whichever way the operation ends.
template <typename Op>
auto guarded(Desktop& desktop, Op&& op) -> decltype(op()) {
  // Comes before enter_call, so a refused operation has not touched the thread and has nothing to
  // put back.
  if (auto ok = windows::require_input_desktop(desktop); !ok) return std::unexpected(std::move(ok.error()));
  auto scope = desktop.enter_call();
  // Returns before restore exists, so leave_call runs only after an enter_call that succeeded.
  if (!scope) return std::unexpected(windows::win32_error(scope.error()));
  // A destructor does the restoring, so an early return or an exception inside op is covered as
  // well.
  struct Restore {
    Desktop& desktop;
    CallScope scope;
    ~Restore() {
      // A failed restore is only logged: the operation has already finished, and a destructor has
      // no way to return an error.
      if (!desktop.leave_call(scope)) base::log::warn(texts::kLogTarget, texts::kRestoreWarning);
    }
  } restore{desktop, *scope};
  // The result is built before restore is destroyed, so leave_call follows the whole operation.
  // The return type is op's own, which must be a Result whose error can hold the texts returned
  // above.
  return op();
}

// T appears in no argument and cannot be deduced, so callers name it, as in
// no_accessibility<UiaTree>().
template <typename T>
Result<T> no_accessibility() {
  return std::unexpected(std::string(texts::kAccessibilityUnavailable));
}

}  // namespace

// The desktop must not be null, since the operations dereference it without a test. The
// accessibility pointer may be null.
DesktopComputerBackend::DesktopComputerBackend(std::shared_ptr<Desktop> desktop,
                                               std::shared_ptr<platform::computer::Accessibility> accessibility,
                                               bool x11_windows_only)
    : desktop_(std::move(desktop)), accessibility_(std::move(accessibility)), x11_windows_only_(x11_windows_only) {}

Result<std::vector<WindowIdentity>> DesktopComputerBackend::list_windows() {
  // Capturing by reference is enough, because guarded runs the lambda before it returns.
  return guarded(*desktop_, [&] { return windows::list_windows(*desktop_); });
}

Result<WindowIdentity> DesktopComputerBackend::resolve_window(std::string_view window_id) {
  return guarded(*desktop_, [&]() -> Result<WindowIdentity> {
    // Parsed inside the guard, so on a locked screen a malformed id gets the lock message, not a
    // parsing error. The lambda spells out its return type because its two returns differ in type.
    auto handle = windows::parse_window_id(window_id);
    if (!handle) return std::unexpected(std::move(handle.error()));
    return windows::window_identity(*desktop_, *handle);
  });
}

Result<WindowIdentity> DesktopComputerBackend::activate_window(const WindowIdentity& window) {
  return guarded(*desktop_, [&] { return windows::activate_window(*desktop_, window); });
}

Result<WindowCapture> DesktopComputerBackend::capture_window(const WindowIdentity& window) {
  return guarded(*desktop_, [&] { return windows::capture_window(*desktop_, window); });
}

Result<UiaTree> DesktopComputerBackend::uia_control_tree(const WindowIdentity& window) {
  return guarded(*desktop_, [&]() -> Result<UiaTree> {
    // The pointer is dereferenced in the next statement, so a null one has to turn into an error
    // here. The other accessibility methods follow the same pattern.
    if (!accessibility_) return no_accessibility<UiaTree>();
    return windows::uia_control_tree(*desktop_, *accessibility_, window);
  });
}

Result<UiaNode> DesktopComputerBackend::uia_resolve_node(const WindowIdentity& window, std::string_view node_path) {
  return guarded(*desktop_, [&]() -> Result<UiaNode> {
    if (!accessibility_) return no_accessibility<UiaNode>();
    return windows::uia_resolve_node(*desktop_, *accessibility_, window, node_path);
  });
}

Result<void> DesktopComputerBackend::uia_invoke(const WindowIdentity& window, const UiaNode& control) {
  return guarded(*desktop_, [&]() -> Result<void> {
    if (!accessibility_) return no_accessibility<void>();
    return windows::uia_invoke(*desktop_, *accessibility_, window, control);
  });
}

Result<void> DesktopComputerBackend::uia_click_control(const WindowIdentity& window, const UiaNode& control) {
  return guarded(*desktop_, [&]() -> Result<void> {
    if (!accessibility_) return no_accessibility<void>();
    return windows::uia_click_control(*desktop_, *accessibility_, window, control);
  });
}

Result<void> DesktopComputerBackend::uia_type_into_control(const WindowIdentity& window, const UiaNode& control,
                                                           std::string_view text) {
  return guarded(*desktop_, [&]() -> Result<void> {
    if (!accessibility_) return no_accessibility<void>();
    return windows::uia_type_into_control(*desktop_, *accessibility_, window, control, text);
  });
}

// Left outside the guard because it has to be able to report a locked screen, which guarded would
// turn into a plain error.
Result<DesktopStatus> DesktopComputerBackend::desktop_status() { return windows::input_desktop_status(*desktop_); }

Result<void> DesktopComputerBackend::click_at(const WindowIdentity& window, std::int32_t x, std::int32_t y,
                                              MouseButton button, std::uint32_t click_count) {
  // The desktop is tested by guarded, again when click_at opens, and once more just before the
  // events are sent, since it can lock in between. The other input operations go the same way.
  return guarded(*desktop_, [&] { return windows::click_at(*desktop_, window, x, y, button, click_count); });
}

Result<void> DesktopComputerBackend::move_pointer(const WindowIdentity& window, std::int32_t x, std::int32_t y) {
  return guarded(*desktop_, [&] { return windows::move_pointer(*desktop_, window, x, y); });
}

Result<void> DesktopComputerBackend::drag(const WindowIdentity& window, std::int32_t start_x, std::int32_t start_y,
                                          std::int32_t end_x, std::int32_t end_y) {
  return guarded(*desktop_, [&] { return windows::drag(*desktop_, window, start_x, start_y, end_x, end_y); });
}

Result<void> DesktopComputerBackend::scroll(const WindowIdentity& window, std::int32_t x, std::int32_t y,
                                            ScrollDirection direction, std::uint32_t amount) {
  return guarded(*desktop_, [&] { return windows::scroll(*desktop_, window, x, y, direction, amount); });
}

Result<void> DesktopComputerBackend::type_text(const WindowIdentity& window, std::string_view text) {
  // The guard spans the whole text, pauses included, so the thread is prepared once and not for
  // each character.
  return guarded(*desktop_, [&] { return windows::type_text(*desktop_, window, text); });
}

Result<void> DesktopComputerBackend::press_keys(const WindowIdentity& window, std::string_view combination) {
  return guarded(*desktop_, [&] { return windows::press_keys(*desktop_, window, combination); });
}

// Builds a new backend on each call. The kind of session is read once, here, and the flag derived
// from it stays fixed for that backend.
std::shared_ptr<ComputerBackend> system_backend() {
  return std::make_shared<DesktopComputerBackend>(
      platform::computer::open_x11_desktop(), platform::computer::open_atspi_accessibility(),
      platform::display_session().kind == platform::SessionKind::wayland);
}

}  // namespace edge::computer
