// An in-process accessibility bus for tests: applications by process id, each a tree of elements that a test
// builds, changes and removes while handles to it are out; a log of every action and focus request; failures of
// single reads scripted per element; a hook that runs when an action is done.
//
// Elements are addressed by their index path from the application: {0} is its first top-level window, {0, 2}
// that window's third child. A handle to an element that was removed fails every call, as an element that
// its application dropped does.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/computer/accessibility_bus.hpp"

namespace platform::computer {

struct FakeElement {
  std::string role = "filler";
  std::string name;
  std::string accessible_id;
  Rect extents;
  AccessibleStates states{true, true, true, false};
  std::size_t actions = 0;
  std::vector<FakeElement> children;
  // The primitives of this element that fail: "process_id", "name", "accessible_id", "role", "extents",
  // "states", "action_count", "child_count", "child_at", "do_action", "grab_focus".
  std::set<std::string, std::less<>> failing;
};

class FakeAccessibility final : public Accessibility {
 public:
  FakeAccessibility();
  ~FakeAccessibility() override;

  // An application and its top-level windows.
  void add_application(std::uint32_t process_id, std::string name, std::vector<FakeElement> windows);
  void remove_application(std::uint32_t process_id);
  // Changes the fields of the element at `path` (its children stay as they are).
  void update(std::uint32_t process_id, const std::vector<std::size_t>& path,
              const std::function<void(FakeElement&)>& change);
  // Replaces the element's children; handles to the old ones stop working.
  void replace_children(std::uint32_t process_id, const std::vector<std::size_t>& path,
                        std::vector<FakeElement> children);
  // The element as it is now, its children included.
  std::optional<FakeElement> element(std::uint32_t process_id, const std::vector<std::size_t>& path) const;

  // applications() fails with `error` until cleared.
  void fail_applications(std::optional<Error> error);
  // Runs after an action was done, with the element's pid and path.
  void on_action(std::function<void(FakeAccessibility&, std::uint32_t, const std::vector<std::size_t>&)> hook);

  // "action <n> <pid>:<path>" and "focus <pid>:<path>", the path written like 0/2.
  std::vector<std::string> log() const;
  // How many reads of element properties were made so far.
  std::size_t reads() const;

  Result<std::vector<ElementPtr>> applications() override;

  struct Node;

 private:
  friend class FakeHandle;
  Node* find(std::uint32_t process_id, const std::vector<std::size_t>& path) const;

  mutable std::recursive_mutex mu_;
  std::vector<std::shared_ptr<Node>> apps_;
  std::optional<Error> applications_failure_;
  std::function<void(FakeAccessibility&, std::uint32_t, const std::vector<std::size_t>&)> on_action_;
  std::vector<std::string> log_;
  std::size_t reads_ = 0;
};

}  // namespace platform::computer
