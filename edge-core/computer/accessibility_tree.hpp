// The accessibility half of the computer backend: a bounded snapshot of one window's accessibility tree, with
// every element addressed by a node path, and the three actions on one of its controls (invoke, click, type).
//
// The actions share three safeguards: the window's identity is verified before the action and again after it;
// the control is read afresh at its node path right before the action and must equal the caller's copy field
// by field; password elements are refused, and their names never leave this module ("[protected]").
//
// Node paths: the window's own element is "0"; every other element's path is its parent's, "/", and its
// zero-based position among the parent's children. A path has at most 13 components (the window and twelve
// levels below it) and names a position, not an element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "edge-core/computer/backend.hpp"
#include "platform/computer/accessibility_bus.hpp"
#include "platform/computer/desktop.hpp"

namespace edge::computer::windows {

using platform::computer::Accessibility;
using platform::computer::AccessibleElement;
using platform::computer::ElementPtr;

inline constexpr std::size_t kMaxTreeNodes = 500;
inline constexpr std::size_t kMaxTreeDepth = 12;
inline constexpr std::size_t kMaxPathComponents = 13;

// The control-type number of an accessibility role, by the one table of this module; a role without a close
// counterpart is a custom control (50025).
std::uint32_t control_type_of_role(std::string_view role);
// "button", "checkbox", "combobox", "edit", "hyperlink", "menu_item", "text", "window", else
// "control_type_<number>".
std::string control_type_name(std::uint32_t control_type);

// One component of a node path: `rest` loses the component and its "/". Digits only, one leading "+"
// allowed; an empty component, any other character or a value above 64 bits is "invalid UIA node path".
Result<std::uint64_t> next_node_path_index(std::string_view& rest);
// All components of a node path, in order.
Result<std::vector<std::uint64_t>> parse_node_path(std::string_view path);

// The accessible element of a window: the application whose process is the window's, then its top-level
// element named like the window's title; of several, the one whose extents lie nearest the window's
// rectangle.
Result<ElementPtr> element_from_window(Accessibility& accessibility, platform::computer::Desktop& desktop,
                                       const WindowIdentity& window);
// The element at a node path below the window's element.
Result<ElementPtr> element_at_node_path(const ElementPtr& window_element, std::string_view node_path);
// The element read now under the given path; properties that cannot be read take their defaults.
UiaNode read_node(AccessibleElement& element, std::string node_path);
// Appends the descendants of `element` depth first, up to the node and depth limits.
void walk_children(AccessibleElement& element, std::string_view path, std::size_t depth,
                   std::vector<UiaNode>& nodes, bool& truncated);
// The element's invocation, which stands for the Invoke pattern: the index of the first action of its Action
// interface. A failed read is that error; an element without actions is an error too.
platform::computer::Result<std::size_t> get_invoke_pattern(AccessibleElement& element);
// Equal in all ten fields.
bool same_node(const UiaNode& a, const UiaNode& b);

Result<void> revalidate_window(platform::computer::Desktop& desktop, const WindowIdentity& window);
// Enabled, on screen and with a rectangle that is not empty, by the caller's copy.
Result<void> check_actionable(platform::computer::Desktop& desktop, const WindowIdentity& window,
                              const UiaNode& control);

// The five operations of the backend. They run inside the backend's call guard.
Result<UiaTree> uia_control_tree(platform::computer::Desktop& desktop, Accessibility& accessibility,
                                 const WindowIdentity& window);
Result<UiaNode> uia_resolve_node(platform::computer::Desktop& desktop, Accessibility& accessibility,
                                 const WindowIdentity& window, std::string_view node_path);
Result<void> uia_invoke(platform::computer::Desktop& desktop, Accessibility& accessibility,
                        const WindowIdentity& window, const UiaNode& control);
Result<void> uia_click_control(platform::computer::Desktop& desktop, Accessibility& accessibility,
                               const WindowIdentity& window, const UiaNode& control);
Result<void> uia_type_into_control(platform::computer::Desktop& desktop, Accessibility& accessibility,
                                   const WindowIdentity& window, const UiaNode& control, std::string_view text);

}  // namespace edge::computer::windows
