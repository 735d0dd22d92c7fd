// Start with the session: the XDG autostart entry "$XDG_CONFIG_HOME/autostart/velmor-desktop.desktop" whose
// Exec is the running executable.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace platform::ui {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() const = 0;
};

// The entry for `executable` (the running one: /proc/self/exe), named `product_name` in the session's list.
std::shared_ptr<Autostart> make_xdg_autostart(std::filesystem::path executable, std::string product_name);

}  // namespace platform::ui
