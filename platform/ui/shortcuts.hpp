// System-wide key combinations ("Ctrl+Alt+K"), held for as long as this process registers them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ui {

enum class ShortcutState : std::uint8_t { pressed, released };

// Runs on the main thread for every press and release of a registered combination.
using ShortcutHandler = std::function<void(const std::string& accelerator, ShortcutState state)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails for a text that names no key combination and for one another program holds.
  virtual std::expected<void, std::string> register_shortcut(std::string_view accelerator) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(std::string_view accelerator) = 0;
  virtual bool is_registered(std::string_view accelerator) const = 0;
  // Why a combination that was registered, or asked for, does not work as itself now, where the system says so
  // after the registration: it bound other keys in its place, or it went away. None otherwise.
  virtual std::optional<std::string> unavailable_reason(std::string_view) const { return std::nullopt; }
};

}  // namespace platform::ui
