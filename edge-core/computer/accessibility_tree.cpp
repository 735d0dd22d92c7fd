/*
 * Turns a window's accessibility elements into a flat list of nodes and acts on a listed node by
 * invoking, clicking or typing. A node is addressed by its child positions from the window element
 * down, such as "0/2/1", so a path alone does not prove that the same control is still there. The
 * actions therefore read the node at that path again and compare it with the caller's copy before
 * they touch it. The window's identity is checked before the work and again after a completed
 * listing, action or input batch. No element is kept between calls; the desktop, the accessibility
 * bus and the window identity are passed in each time.
 */
#include "edge-core/computer/accessibility_tree.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "edge-core/computer/input.hpp"
#include "edge-core/computer/texts.hpp"
#include "edge-core/computer/windows.hpp"

namespace edge::computer::windows {

namespace in = platform::computer::input;
using platform::computer::Desktop;
using platform::computer::Error;
using platform::computer::MouseEvent;
using platform::computer::Rect;

namespace {

// Codes of failures found here rather than reported by the bus: the element is not available, the element
// does not support the pattern.
constexpr std::int64_t kElementNotAvailable = 0x80040201;
constexpr std::int64_t kNotSupported = 0x80040204;

struct RoleType {
  std::string_view role;
  std::uint32_t control_type;
};

// Sorted by role for the lookup. Every role of the bus's vocabulary that has a counterpart among the control
// types; the rest are custom controls.
constexpr auto kRoleTypes = [] {
  // The size must equal the number of rows. More rows than that do not compile; fewer would leave
  // entries with an empty role and type 0, which sort to the front and would answer a lookup of an
  // empty role.
  std::array<RoleType, 108> table{{
      {"push button", 50000}, {"toggle button", 50000},
      {"calendar", 50001}, {"date editor", 50001},
      {"check box", 50002},
      {"combo box", 50003}, {"autocomplete", 50003},
      {"text", 50004}, {"entry", 50004}, {"password text", 50004}, {"editbar", 50004},
      {"link", 50005},
      {"image", 50006}, {"icon", 50006}, {"desktop icon", 50006}, {"animation", 50006}, {"chart", 50006},
      {"list item", 50007}, {"description term", 50007},
      {"list", 50008}, {"list box", 50008}, {"description list", 50008},
      {"menu", 50009}, {"popup menu", 50009},
      {"menu bar", 50010},
      {"menu item", 50011}, {"check menu item", 50011}, {"radio menu item", 50011}, {"tearoff menu item", 50011},
      {"progress bar", 50012}, {"level bar", 50012},
      {"radio button", 50013},
      {"scroll bar", 50014},
      {"slider", 50015}, {"dial", 50015},
      {"spin button", 50016},
      {"status bar", 50017}, {"info bar", 50017},
      {"page tab list", 50018},
      {"page tab", 50019},
      {"label", 50020}, {"static", 50020}, {"caption", 50020}, {"heading", 50020}, {"paragraph", 50020},
      {"accelerator label", 50020}, {"description value", 50020}, {"footnote", 50020}, {"subscript", 50020},
      {"superscript", 50020}, {"mark", 50020}, {"timer", 50020},
      {"tool bar", 50021},
      {"tool tip", 50022},
      {"tree", 50023}, {"tree table", 50023},
      {"tree item", 50024},
      {"grouping", 50026}, {"section", 50026}, {"form", 50026}, {"block quote", 50026}, {"article", 50026},
      {"landmark", 50026}, {"footer", 50026}, {"log", 50026},
      {"table row", 50029}, {"table cell", 50029},
      {"document frame", 50030}, {"document web", 50030}, {"document text", 50030}, {"document email", 50030},
      {"document spreadsheet", 50030}, {"document presentation", 50030}, {"terminal", 50030},
      {"push button menu", 50031},
      {"frame", 50032}, {"window", 50032}, {"dialog", 50032}, {"alert", 50032}, {"file chooser", 50032},
      {"color chooser", 50032}, {"font chooser", 50032}, {"internal frame", 50032},
      {"input method window", 50032}, {"notification", 50032},
      {"panel", 50033}, {"filler", 50033}, {"scroll pane", 50033}, {"viewport", 50033}, {"split pane", 50033},
      {"layered pane", 50033}, {"root pane", 50033}, {"glass pane", 50033}, {"option pane", 50033},
      {"desktop frame", 50033}, {"canvas", 50033}, {"drawing area", 50033}, {"html container", 50033},
      {"embedded", 50033}, {"application", 50033}, {"directory pane", 50033},
      {"header", 50034},
      {"table column header", 50035}, {"table row header", 50035}, {"column header", 50035},
      {"row header", 50035},
      {"table", 50036},
      {"separator", 50038},
  }};
  // Runs at compile time, so the rows above can stay grouped by control type. Keep the roles
  // unique: with a duplicate it would be unspecified which row the lookup meets first.
  std::sort(table.begin(), table.end(), [](const RoleType& a, const RoleType& b) { return a.role < b.role; });
  return table;
}();

// Given to a role that is not in the table. It has no word in `control_type_name`, so such nodes
// read "control_type_50025".
constexpr std::uint32_t kCustomControl = 50025;

template <typename T = void>
Result<T> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// "<prefix>: <description> (0x<code>)", or the code alone without a description.
std::string call_error(std::string_view prefix, const Error& error) {
  // Keeps the low 32 bits so that the code prints as eight hex digits even when negative: -1
  // becomes 0xFFFFFFFF.
  const auto code = static_cast<std::uint32_t>(error.code);
  if (error.message.empty()) return fmt::format("{}: 0x{:08X}", prefix, code);
  return fmt::format("{}: {} (0x{:08X})", prefix, base::text::decode_lossy(error.message), code);
}

// The sum of the four edge differences, 0 for equal rectangles. A window of the same size shifted
// right by 10 scores 20, since both its left and right edges moved. The edges are widened to 64
// bits before subtracting, so far-apart coordinates cannot overflow.
std::int64_t distance(const Rect& a, const Rect& b) {
  return std::abs(std::int64_t{a.left} - b.left) + std::abs(std::int64_t{a.top} - b.top) +
         std::abs(std::int64_t{a.right} - b.right) + std::abs(std::int64_t{a.bottom} - b.bottom);
}

// The window's element, read afresh at the control's path.
Result<UiaNode> fresh_node(Desktop& desktop, Accessibility& accessibility, const WindowIdentity& window,
                           const std::string& node_path) {
  auto root = element_from_window(accessibility, desktop, window);
  if (!root) return std::unexpected(std::move(root.error()));
  auto element = element_at_node_path(*root, node_path);
  if (!element) return std::unexpected(std::move(element.error()));
  return read_node(**element, node_path);
}

}  // namespace

// Binary search for an exact, case-sensitive match. `lower_bound` gives the first role not less
// than the one asked for, so equality still has to be tested.
std::uint32_t control_type_of_role(std::string_view role) {
  const auto it = std::lower_bound(kRoleTypes.begin(), kRoleTypes.end(), role,
                                   [](const RoleType& r, std::string_view v) { return r.role < v; });
  if (it != kRoleTypes.end() && it->role == role) return it->control_type;
  return kCustomControl;
}

// Types without a word keep their number in the text, for example "control_type_50007". The text
// is part of what `same_node` compares, so two different types must not share a word.
std::string control_type_name(std::uint32_t control_type) {
  switch (control_type) {
    case 50000: return "button";
    case 50002: return "checkbox";
    case 50003: return "combobox";
    case 50004: return "edit";
    case 50005: return "hyperlink";
    case 50011: return "menu_item";
    case 50020: return "text";
    case 50032: return "window";
    default: return fmt::format("control_type_{}", control_type);
  }
}

// Takes one component off the front of `rest` and moves `rest` past the slash: "0/12" yields 0 and
// leaves "12". After the last component `rest` is empty, which looks the same as after a trailing
// slash, so the caller has to look for the slash before calling.
Result<std::uint64_t> next_node_path_index(std::string_view& rest) {
  const auto cut = rest.find('/');
  auto piece = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  // One leading plus is accepted, so "+3" reads as 3, while "+" alone and "++3" are refused.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return fail<std::uint64_t>(texts::kInvalidNodePath);
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return fail<std::uint64_t>(texts::kInvalidNodePath);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as the wrapped value could not be recognised
    // afterwards. With value 1844674407370955161 the digit 5 still fits and gives the 64-bit
    // maximum; the digit 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail<std::uint64_t>(texts::kInvalidNodePath);
    }
    value = value * 10 + digit;
  }
  return value;
}

Result<std::vector<std::uint64_t>> parse_node_path(std::string_view path) {
  std::vector<std::uint64_t> out;
  std::string_view rest = path;
  for (;;) {
    // Must be read before the call below consumes the slash. For "0/" it is true, so the loop runs
    // once more, meets an empty piece and refuses the path.
    const bool more = rest.find('/') != std::string_view::npos;
    auto index = next_node_path_index(rest);
    if (!index) return std::unexpected(std::move(index.error()));
    out.push_back(*index);
    // Checked inside the loop so that an overlong path is refused at the first component too many
    // instead of being collected to its end.
    if (out.size() > kMaxPathComponents) return fail<std::vector<std::uint64_t>>(texts::kInvalidNodePath);
    if (!more) break;
  }
  // The first component stands for the window element itself and can only be 0. `front` is valid
  // here because the loop either stored a component or returned.
  if (out.front() != 0) return fail<std::vector<std::uint64_t>>(texts::kInvalidNodePath);
  return out;
}

// Finds the accessible element of a desktop window by process id, then exact title, then position.
// Several windows of one process can share a title, so the closest rectangle wins; on a tie the
// first one met stays. An application or child that cannot be read is skipped rather than failing
// the search.
Result<ElementPtr> element_from_window(Accessibility& accessibility, Desktop& desktop, const WindowIdentity& window) {
  auto handle = parse_window_id(window.window_id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto apps = accessibility.applications();
  if (!apps) return std::unexpected(call_error(texts::kElementFromHandle, apps.error()));
  // A missing rectangle is tolerated: the search then goes by process and title alone and takes
  // the first match.
  const auto rect = desktop.window_rect(*handle);

  bool app_found = false;
  ElementPtr best;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (const auto& app : *apps) {
    auto pid = app->process_id();
    if (!pid || *pid != window.process_id) continue;
    // Only selects the error text below: no such application, or an application without a matching
    // window.
    app_found = true;
    auto count = app->child_count();
    if (!count) continue;
    for (std::size_t i = 0; i < *count; ++i) {
      auto top = app->child_at(i);
      if (!top) continue;
      auto name = (*top)->name();
      if (!name || *name != window.title) continue;
      // One below the starting value of `best_distance`, so a title match without a usable
      // rectangle still beats having no match, yet loses to a candidate whose distance could be
      // measured.
      std::int64_t d = std::numeric_limits<std::int64_t>::max() - 1;
      if (rect) {
        if (auto extents = (*top)->extents()) d = distance(*rect, *extents);
      }
      if (d < best_distance) {
        best = std::move(*top);
        best_distance = d;
      }
    }
  }
  if (best) return best;
  const auto description = app_found ? fmt::format(fmt::runtime(texts::kNoAccessibleWindow), window.title)
                                     : fmt::format(fmt::runtime(texts::kNoAccessibleApplication), window.process_id);
  // Nothing on the bus failed here, so an error is made up with a code of its own to read like a
  // reported one.
  return std::unexpected(call_error(texts::kElementFromHandle, Error{"", description, kElementNotAvailable}));
}

// Follows the path one child at a time: "0/2/1" goes to the window's third child and then to that
// child's second. The path "0" returns the window element itself.
Result<ElementPtr> element_at_node_path(const ElementPtr& window_element, std::string_view node_path) {
  auto indices = parse_node_path(node_path);
  if (!indices) return std::unexpected(std::move(indices.error()));
  ElementPtr current = window_element;
  // Starts at 1 because component 0 is the element passed in.
  for (std::size_t i = 1; i < indices->size(); ++i) {
    const auto k = (*indices)[i];
    auto count = current->child_count();
    // The bound is tested on the 64-bit index, before it is narrowed to `size_t` for the call. A
    // count that cannot be read is treated like a missing child.
    if (!count || k >= *count) return fail<ElementPtr>(texts::kTargetGone);
    auto child = current->child_at(static_cast<std::size_t>(k));
    if (!child || !*child) return fail<ElementPtr>(texts::kTargetGone);
    current = std::move(*child);
  }
  return current;
}

// Has no failure result: a property that cannot be read leaves its field at a default or at the
// fallback set here. Two reads of an unchanged element have to give equal nodes, since the actions
// compare them with `same_node`.
UiaNode read_node(AccessibleElement& element, std::string node_path) {
  UiaNode node;
  const auto role = element.role();
  node.password = role && *role == platform::computer::role::kPasswordText;
  // The element's own name is not even asked for on a password field; a fixed text takes its place
  // in the listing.
  if (node.password) {
    node.name = texts::kProtectedName;
  } else if (auto name = element.name()) {
    node.name = base::text::decode_lossy(*name);
  }
  if (auto id = element.accessible_id()) node.automation_id = base::text::decode_lossy(*id);
  node.control_type = role ? control_type_name(control_type_of_role(*role)) : std::string(texts::kUnknownControlType);
  if (auto extents = element.extents()) {
    node.bounds = ElementBounds{extents->left, extents->top, extents->right, extents->bottom};
  }
  if (auto states = element.states()) {
    node.enabled = states->enabled;
    // Both states are needed to count as on screen; either one missing makes the node offscreen.
    node.offscreen = !(states->showing && states->visible);
    node.keyboard_focusable = states->focusable;
  } else {
    // With unreadable states the node counts as offscreen, which makes the click, type and invoke
    // functions refuse it.
    node.offscreen = true;
  }
  if (!node.password) {
    auto actions = element.action_count();
    node.can_invoke = actions && *actions > 0;
  }
  node.node_path = std::move(node_path);
  return node;
}

// Appends the descendants depth first, parent before child: "0/0", "0/0/0", "0/1". Depth and node
// count are both capped, which bounds the recursion on a very deep or endless tree. `truncated` is
// only ever set here, never cleared, so the caller starts it out.
void walk_children(AccessibleElement& element, std::string_view path, std::size_t depth,
                   std::vector<UiaNode>& nodes, bool& truncated) {
  // Tested before the children are counted, so the flag means that there may be more, not that a
  // child was certainly left out.
  if (depth > kMaxTreeDepth || nodes.size() >= kMaxTreeNodes) {
    truncated = true;
    return;
  }
  auto count = element.child_count();
  if (!count) return;
  for (std::size_t i = 0; i < *count; ++i) {
    // Tested again for each child because the recursive call below adds to the same list and may
    // have filled it.
    if (nodes.size() >= kMaxTreeNodes) {
      truncated = true;
      return;
    }
    auto child = element.child_at(i);
    // A child that cannot be reached ends the listing here, as a failed walker does.
    if (!child || !*child) return;
    // The suffix is the child's position on the bus, the number `element_at_node_path` later hands
    // back to `child_at`.
    auto child_path = fmt::format("{}/{}", path, i);
    nodes.push_back(read_node(**child, child_path));
    walk_children(**child, child_path, depth + 1, nodes, truncated);
  }
}

// Yields the index of the action to run, which is the first one, for the caller to pass to
// `do_action`. An element without actions gets an error built here, with a code of its own.
platform::computer::Result<std::size_t> get_invoke_pattern(AccessibleElement& element) {
  auto actions = element.action_count();
  if (!actions) return std::unexpected(std::move(actions.error()));
  if (*actions == 0) return std::unexpected(Error{"", std::string(texts::kNoInvokeAction), kNotSupported});
  return 0;
}

// Decides whether a freshly read node is still the one the caller saw. Bounds count too, so a
// control that merely moved is treated as changed. A property added to the node but not compared
// here could change unnoticed before an action.
bool same_node(const UiaNode& a, const UiaNode& b) {
  return a.node_path == b.node_path && a.name == b.name && a.automation_id == b.automation_id &&
         a.control_type == b.control_type && a.enabled == b.enabled && a.offscreen == b.offscreen &&
         a.password == b.password && a.keyboard_focusable == b.keyboard_focusable &&
         a.bounds.left == b.bounds.left && a.bounds.top == b.bounds.top && a.bounds.right == b.bounds.right &&
         a.bounds.bottom == b.bounds.bottom && a.can_invoke == b.can_invoke;
}

// Reads the window's identity again from its id and compares it with the one the caller holds,
// since the id alone does not show that the window behind it is unchanged.
Result<void> revalidate_window(Desktop& desktop, const WindowIdentity& window) {
  auto handle = parse_window_id(window.window_id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto now = window_identity(desktop, *handle);
  if (!now) return std::unexpected(std::move(now.error()));
  if (!now->eq(window)) return fail(texts::kIdentityChangedDuringUia);
  return {};
}

// Judges the caller's copy of the control, not a fresh one, so hopeless requests end before the
// window is activated. The callers still compare with a fresh read afterwards.
Result<void> check_actionable(Desktop& desktop, const WindowIdentity& window, const UiaNode& control) {
  if (auto ok = revalidate_window(desktop, window); !ok) return ok;
  if (!control.enabled || control.offscreen) return fail(texts::kNotActionable);
  // Refuses empty and inverted rectangles, which have no inside for a click to land in.
  if (control.bounds.left >= control.bounds.right || control.bounds.top >= control.bounds.bottom) {
    return fail(texts::kInvalidBounds);
  }
  return {};
}

Result<UiaTree> uia_control_tree(Desktop& desktop, Accessibility& accessibility, const WindowIdentity& window) {
  if (auto ok = revalidate_window(desktop, window); !ok) return std::unexpected(std::move(ok.error()));
  auto root = element_from_window(accessibility, desktop, window);
  if (!root) return std::unexpected(std::move(root.error()));
  UiaTree tree;
  tree.window = window;
  tree.nodes.push_back(read_node(**root, "0"));
  // The root was stored above as "0", so its children start at depth 1.
  walk_children(**root, "0", 1, tree.nodes, tree.truncated);
  // The walk takes many separate calls; if the window changed meanwhile, the nodes may not belong
  // together and the listing is dropped.
  if (auto ok = revalidate_window(desktop, window); !ok) return std::unexpected(std::move(ok.error()));
  return tree;
}

Result<UiaNode> uia_resolve_node(Desktop& desktop, Accessibility& accessibility, const WindowIdentity& window,
                                 std::string_view node_path) {
  if (auto ok = revalidate_window(desktop, window); !ok) return std::unexpected(std::move(ok.error()));
  return fresh_node(desktop, accessibility, window, std::string(node_path));
}

Result<void> uia_invoke(Desktop& desktop, Accessibility& accessibility, const WindowIdentity& window,
                        const UiaNode& control) {
  if (auto ok = revalidate_window(desktop, window); !ok) return ok;
  auto root = element_from_window(accessibility, desktop, window);
  if (!root) return std::unexpected(std::move(root.error()));
  // The element itself is kept, not just its node as in `uia_resolve_node`, because the action has
  // to run on the very element that was compared.
  auto element = element_at_node_path(*root, control.node_path);
  if (!element) return std::unexpected(std::move(element.error()));
  const auto fresh = read_node(**element, control.node_path);
  // Comes before the checks on state, so a control that was disabled since the listing is reported
  // as changed, not as one that cannot be invoked.
  if (!same_node(fresh, control)) return fail(texts::kTargetChanged);
  if (fresh.password) return fail(texts::kActionOnPassword);
  if (!fresh.enabled || fresh.offscreen || !fresh.can_invoke) return fail(texts::kNotInvokable);
  auto invoke = get_invoke_pattern(**element);
  if (!invoke) return std::unexpected(call_error(texts::kInvokePattern, invoke.error()));
  if (auto ok = require_input_desktop(desktop); !ok) return ok;
  if (auto done = (*element)->do_action(*invoke); !done) {
    return std::unexpected(call_error(texts::kUiaInvoke, done.error()));
  }
  // The action has already run by now. An error from here says that the window changed, for
  // instance because the action altered its title, not that nothing happened.
  return revalidate_window(desktop, window);
}

Result<void> uia_click_control(Desktop& desktop, Accessibility& accessibility, const WindowIdentity& window,
                               const UiaNode& control) {
  if (auto ok = check_actionable(desktop, window, control); !ok) return ok;
  if (control.password) return fail(texts::kPointerOnPassword);
  if (auto active = activate_window(desktop, window); !active) return std::unexpected(std::move(active.error()));
  // Read after activation, because bringing a window forward can move it or change its controls,
  // and the click needs the bounds that hold now.
  auto fresh = uia_resolve_node(desktop, accessibility, window, control.node_path);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (!same_node(*fresh, control)) return fail(texts::kTargetChanged);
  const auto& b = fresh->bounds;
  // Left edge plus half the width, rounded down: 100 to 201 gives 150. The fresh bounds equal the
  // ones checked for a positive size, so the point lies inside the control.
  const std::int32_t x = b.left + (b.right - b.left) / 2;
  const std::int32_t y = b.top + (b.bottom - b.top) / 2;
  auto point = normalize_point(desktop, x, y);
  if (!point) return std::unexpected(std::move(point.error()));
  // Move, press and release go out as one batch. The press and release carry no position of their
  // own and act where the move has left the pointer.
  const std::array<InputEvent, 3> events{MouseEvent{point->x, point->y, 0, in::kAbsoluteMove},
                                         MouseEvent{0, 0, 0, in::kLeftDown}, MouseEvent{0, 0, 0, in::kLeftUp}};
  if (auto sent = send_inputs(desktop, events); !sent) return sent;
  return revalidate_window(desktop, window);
}

Result<void> uia_type_into_control(Desktop& desktop, Accessibility& accessibility, const WindowIdentity& window,
                                   const UiaNode& control, std::string_view text) {
  if (auto ok = check_actionable(desktop, window, control); !ok) return ok;
  if (control.password) return fail(texts::kKeyboardOnPassword);
  if (!control.keyboard_focusable) return fail(texts::kNotFocusable);
  if (auto active = activate_window(desktop, window); !active) return std::unexpected(std::move(active.error()));
  auto root = element_from_window(accessibility, desktop, window);
  if (!root) return std::unexpected(std::move(root.error()));
  auto element = element_at_node_path(*root, control.node_path);
  if (!element) return std::unexpected(std::move(element.error()));
  // Compared before the focus is taken, so a control that has changed receives neither focus nor
  // keystrokes.
  if (!same_node(read_node(**element, control.node_path), control)) return fail(texts::kTargetChanged);
  if (auto ok = require_input_desktop(desktop); !ok) return ok;
  // Keystrokes go to whatever has the focus, not to a named element, so this has to succeed before
  // any are sent.
  if (auto focused = (*element)->grab_focus(); !focused) {
    return std::unexpected(call_error(texts::kUiaSetFocus, focused.error()));
  }
  const auto utf16 = base::text::encode_utf16le(text);
  // With empty text the control is still focused, and the call succeeds without sending input.
  if (utf16.empty()) return {};
  std::vector<InputEvent> events;
  events.reserve(utf16.size());
  for (std::size_t i = 0; i + 1 < utf16.size(); i += 2) {
    // Joins two bytes, low one first: 0xAC and 0x20 make 0x20AC. The casts to unsigned char
    // matter, as a signed 0xAC would be extended with ones and spoil the upper half.
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(utf16[i]) |
                                            (static_cast<unsigned char>(utf16[i + 1]) << 8));
    // A character outside the 16-bit range arrives as two units, whose events must stay in this
    // order.
    for (auto& e : unit_events(unit)) events.push_back(e);
  }
  if (auto sent = send_inputs(desktop, events); !sent) return sent;
  return revalidate_window(desktop, window);
}

}  // namespace edge::computer::windows
