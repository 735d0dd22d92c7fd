// What the computer tools return about windows and their accessibility trees, built as JSON values (members
// printed in key order). Written only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace edge::computer {

struct WindowIdentity {
  std::string window_id;  // opaque, issued by the computer-use backend
  std::string title;
  std::uint32_t process_id = 0;
  std::filesystem::path executable;

  // Fails with "path contains invalid UTF-8 characters" when the executable's path has no text.
  base::json::Result<base::json::Value> serialize() const;

  // The same window as far as an action is concerned: same process id, window id and title (byte for byte)
  // and the same executable (see same_path).
  bool eq(const WindowIdentity& other) const;
};

// Whether two paths name the same file by their text: compared component by component, so that doubled
// separators and "." components carry no weight; each component must otherwise match exactly.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A bounding rectangle in screen pixels; negative left of or above the primary screen.
struct ElementBounds {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  base::json::Value serialize() const;
};

struct AccessibilityNode {
  std::string node_path;
  std::string name;
  std::string automation_id;
  std::string control_type;
  bool enabled = false;
  bool offscreen = false;
  bool password = false;
  bool keyboard_focusable = false;
  ElementBounds bounds;
  bool can_invoke = false;

  base::json::Value serialize() const;
};

// The result of the accessibility-tree tool.
struct AccessibilityTree {
  WindowIdentity window;
  std::vector<AccessibilityNode> nodes;
  bool truncated = false;

  base::json::Result<base::json::Value> serialize() const;
};

}  // namespace edge::computer

namespace edge::to_value {

void field_element_bounds(base::json::Object& object, std::string_view key, const computer::ElementBounds& bounds);
base::json::Status field_window_identity(base::json::Object& object, std::string_view key,
                                         const computer::WindowIdentity& window);
void field_accessibility_nodes(base::json::Object& object, std::string_view key,
                               std::span<const computer::AccessibilityNode> nodes);

}  // namespace edge::to_value
