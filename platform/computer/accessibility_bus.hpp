// The accessibility trees of applications, as an assistive technology reads them: the applications on the
// accessibility bus, their top-level windows and, below those, their elements with names, roles, states,
// screen extents and actions. Each primitive is one question or request to one element; the rules built on
// top of them (finding a window's element, the bounded walk, node paths, the checks before an action) live in
// edge-core/computer, written once for every implementation.
//
// Implementations: AT-SPI2 (atspi_accessibility.hpp) and an in-process element tree for tests
// (fake_accessibility.hpp). Every primitive may be called from any thread; every read is live, nothing is
// cached between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/computer/desktop.hpp"

namespace platform::computer {

// The states of an element that computer use looks at.
struct AccessibleStates {
  bool enabled = false;
  bool showing = false;  // the element and all its ancestors are shown
  bool visible = false;  // the element itself is meant to be shown
  bool focusable = false;

  bool operator==(const AccessibleStates&) const = default;
};

// Role names as the accessibility bus spells them.
namespace role {
inline constexpr const char* kPasswordText = "password text";
}  // namespace role

class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;

  // The process of the element's application, as the accessibility bus measured it.
  virtual Result<std::uint32_t> process_id() = 0;
  virtual Result<std::size_t> child_count() = 0;
  // The child at `index` in the order the application gives them; an error when there is none.
  virtual Result<std::shared_ptr<AccessibleElement>> child_at(std::size_t index) = 0;
  // UTF-8 as the application gave it (possibly not well-formed).
  virtual Result<std::string> name() = 0;
  // The id the application gave the element for automation; empty when it gave none.
  virtual Result<std::string> accessible_id() = 0;
  // The role by its name in the bus's vocabulary, such as "push button" or "password text".
  virtual Result<std::string> role() = 0;
  // The element's rectangle in screen coordinates.
  virtual Result<Rect> extents() = 0;
  virtual Result<AccessibleStates> states() = 0;
  // How many actions the element offers; 0 when it has no actions at all.
  virtual Result<std::size_t> action_count() = 0;
  virtual Result<void> do_action(std::size_t index) = 0;
  virtual Result<void> grab_focus() = 0;
};

using ElementPtr = std::shared_ptr<AccessibleElement>;

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // The applications registered on the accessibility bus; their children are their top-level windows.
  virtual Result<std::vector<ElementPtr>> applications() = 0;
};

}  // namespace platform::computer
