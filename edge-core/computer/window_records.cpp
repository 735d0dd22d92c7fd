/*
 * Turns window and accessibility records into JSON objects and decides whether two window records
 * mean the same window. The larger records are built from the smaller through the field_ helpers
 * at the end, which call serialize on the nested record and store the result under a key. Only the
 * executable's path can fail to convert, and that error travels unchanged from WindowIdentity to
 * the tree that contains it.
 */
#include "edge-core/computer/window_records.hpp"

#include "edge-core/to_value.hpp"

namespace edge::computer {

using base::json::Object;
using base::json::Value;
namespace tv = edge::to_value;

base::json::Result<Value> WindowIdentity::serialize() const {
  Object o;
  tv::field_string(o, "window_id", window_id);
  tv::field_string(o, "title", title);
  tv::field_u32(o, "process_id", process_id);
  if (auto st = tv::field_path(o, "executable", executable); !st) return std::unexpected(std::move(st.error()));
  return o;
}

// A changed title alone makes the windows differ. The path walk comes last, so it is skipped once
// a cheaper field differs.
bool WindowIdentity::eq(const WindowIdentity& other) const {
  return process_id == other.process_id && window_id == other.window_id && title == other.title &&
         same_path(executable, other.executable);
}

namespace {
// The next component of a path's text from `pos`, skipping separators and "." components; empty at the end.
std::string_view next_component(std::string_view text, std::size_t& pos) {
  // Goes round again when the component was ".", so an empty result can only mean the end of the
  // text.
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == '/') ++pos;
    const auto start = pos;
    while (pos < text.size() && text[pos] != '/') ++pos;
    const auto part = text.substr(start, pos - start);
    if (!part.empty() && part != ".") return part;
  }
  return {};
}
}  // namespace

// Works on the text alone: "/a//b/./c" equals "/a/b/c", but ".." is not resolved and links are not
// followed.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string_view x = a.native();
  const std::string_view y = b.native();
  // next_component drops separators, so without this test "/a" and "a" would compare equal.
  if (x.starts_with('/') != y.starts_with('/')) return false;
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    const auto p = next_component(x, i);
    const auto q = next_component(y, j);
    if (p != q) return false;
    // Both paths have ended here, since a path that ends early already differs in the line above.
    // A trailing separator makes no difference: "a/" equals "a".
    if (p.empty()) return true;
  }
}

Value ElementBounds::serialize() const {
  Object o;
  tv::field_i32(o, "left", left);
  tv::field_i32(o, "top", top);
  tv::field_i32(o, "right", right);
  tv::field_i32(o, "bottom", bottom);
  return o;
}

Value AccessibilityNode::serialize() const {
  Object o;
  tv::field_string(o, "node_path", node_path);
  tv::field_string(o, "name", name);
  tv::field_string(o, "automation_id", automation_id);
  tv::field_string(o, "control_type", control_type);
  tv::field_bool(o, "enabled", enabled);
  tv::field_bool(o, "offscreen", offscreen);
  tv::field_bool(o, "password", password);
  tv::field_bool(o, "keyboard_focusable", keyboard_focusable);
  tv::field_element_bounds(o, "bounds", bounds);
  tv::field_bool(o, "can_invoke", can_invoke);
  return o;
}

base::json::Result<Value> AccessibilityTree::serialize() const {
  Object o;
  // Done first, so a bad path returns before any node is converted.
  if (auto st = tv::field_window_identity(o, "window", window); !st) return std::unexpected(std::move(st.error()));
  tv::field_accessibility_nodes(o, "nodes", nodes);
  tv::field_bool(o, "truncated", truncated);
  return o;
}

}  // namespace edge::computer

namespace edge::to_value {

void field_element_bounds(Object& object, std::string_view key, const computer::ElementBounds& bounds) {
  object.insert_or_assign(std::string(key), bounds.serialize());
}

base::json::Status field_window_identity(Object& object, std::string_view key,
                                         const computer::WindowIdentity& window) {
  // Serialized before the object is touched, so a failure leaves the object as it was.
  auto v = window.serialize();
  if (!v) return std::unexpected(std::move(v.error()));
  object.insert_or_assign(std::string(key), std::move(*v));
  return {};
}

void field_accessibility_nodes(Object& object, std::string_view key,
                               std::span<const computer::AccessibilityNode> nodes) {
  base::json::Array items;
  items.reserve(nodes.size());
  // Keeps the order of the nodes; an empty list gives an empty array, not a missing member.
  for (const auto& n : nodes) items.push_back(n.serialize());
  object.insert_or_assign(std::string(key), Value(std::move(items)));
}

}  // namespace edge::to_value
