// The computer backend over a desktop and its accessibility bus: every operation but desktop_status runs
// inside the call guard, which refuses to act while the screen is locked and puts the calling thread back as it
// found it on every way out. Without an accessibility bus the five accessibility operations fail.
#pragma once

#include <memory>

#include "edge-core/computer/backend.hpp"
#include "platform/computer/accessibility_bus.hpp"
#include "platform/computer/desktop.hpp"

namespace edge::computer {

class DesktopComputerBackend final : public ComputerBackend {
 public:
  // `x11_windows_only`: the desktop is an X11 one inside a Wayland session (XWayland).
  explicit DesktopComputerBackend(std::shared_ptr<platform::computer::Desktop> desktop,
                                  std::shared_ptr<platform::computer::Accessibility> accessibility = nullptr,
                                  bool x11_windows_only = false);

  Result<std::vector<WindowIdentity>> list_windows() override;
  Result<WindowIdentity> resolve_window(std::string_view window_id) override;
  Result<WindowIdentity> activate_window(const WindowIdentity& window) override;
  Result<WindowCapture> capture_window(const WindowIdentity& window) override;
  Result<UiaTree> uia_control_tree(const WindowIdentity& window) override;
  Result<UiaNode> uia_resolve_node(const WindowIdentity& window, std::string_view node_path) override;
  Result<void> uia_invoke(const WindowIdentity& window, const UiaNode& control) override;
  Result<void> uia_click_control(const WindowIdentity& window, const UiaNode& control) override;
  Result<void> uia_type_into_control(const WindowIdentity& window, const UiaNode& control,
                                     std::string_view text) override;
  Result<DesktopStatus> desktop_status() override;
  Result<void> click_at(const WindowIdentity& window, std::int32_t x, std::int32_t y, MouseButton button,
                        std::uint32_t click_count) override;
  Result<void> move_pointer(const WindowIdentity& window, std::int32_t x, std::int32_t y) override;
  Result<void> drag(const WindowIdentity& window, std::int32_t start_x, std::int32_t start_y, std::int32_t end_x,
                    std::int32_t end_y) override;
  Result<void> scroll(const WindowIdentity& window, std::int32_t x, std::int32_t y, ScrollDirection direction,
                      std::uint32_t amount) override;
  Result<void> type_text(const WindowIdentity& window, std::string_view text) override;
  Result<void> press_keys(const WindowIdentity& window, std::string_view combination) override;
  bool x11_windows_only() const override { return x11_windows_only_; }

  platform::computer::Desktop& desktop() const { return *desktop_; }

 private:
  std::shared_ptr<platform::computer::Desktop> desktop_;
  std::shared_ptr<platform::computer::Accessibility> accessibility_;
  bool x11_windows_only_ = false;
};

// The backend of this machine's desktop (the X11 display of $DISPLAY and the AT-SPI bus of the session, each
// connected on first use); in a Wayland session it sees only XWayland's windows.
std::shared_ptr<ComputerBackend> system_backend();

}  // namespace edge::computer
