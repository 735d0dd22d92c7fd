/*
 * Lets the model list, capture, activate, inspect and operate desktop windows. A tool given a
 * window_id resolves it through the backend to a current identity, puts that identity to the
 * policy check, acts, and writes its audit record before the result is released. Failures that
 * need a record go through record_outcome, which gives back the text to return. Click, type and
 * invoke share act_on_control, which also records the permission before it acts. ComputerToolState
 * carries the stop that several tools consult, and keeps the latest capture and the active window
 * for later use.
 */
#include "edge-core/tools/window_tools.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/crypto/digest.hpp"
#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/computer/texts.hpp"
#include "edge-core/tools/policy.hpp"
#include "edge-core/tools/tool_audit.hpp"

namespace edge::tools::computer_tools {

namespace json = base::json;
using computer::UiaNode;
using computer::WindowIdentity;
using records::ComputerCapability;

namespace {

constexpr std::string_view action_required = "action is required";

// Two overloads, so that owned error texts are moved and string_view constants copied. A bare
// string literal would be ambiguous between them.
ToolResult fail(std::string text) { return std::unexpected(std::move(text)); }
ToolResult fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Without a description the key is left out rather than sent as an empty string.
json::Value string_property(std::string_view description = {}) {
  json::Object p{{"type", "string"}};
  if (!description.empty()) p.insert_or_assign("description", json::Value(description));
  return p;
}

// Builds a closed object schema: names not listed in properties are ruled out. "required" is added
// only when there is something to require, so object_schema({}, {}) has no such key.
json::Value object_schema(json::Object properties, std::vector<std::string_view> required) {
  json::Array names;
  for (auto name : required) names.emplace_back(name);
  json::Object schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!names.empty()) schema.insert_or_assign("required", std::move(names));
  return schema;
}

json::Value window_id_schema() {
  return object_schema({{"window_id", string_property("Opaque window_id returned by computer_windows")}},
                       {"window_id"});
}

// Counted for the audit record, which states how many password nodes a tree had without describing
// them.
std::size_t password_nodes(const computer::UiaTree& tree) {
  std::size_t n = 0;
  for (const auto& node : tree.nodes) n += node.password ? 1 : 0;
  return n;
}

}  // namespace

// A null pointer and a value of another type give the same error. An empty string passes, so the
// caller must still match the action against those it knows.
std::expected<std::string, std::string> require_action(const json::Value* action) {
  if (action == nullptr || !action->is_string()) return std::unexpected(std::string(action_required));
  return action->as_string();
}

// Missing and not a number are both nullopt; a caller that must tell them apart has to look at the
// pointer itself.
std::optional<double> number_arg(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->number_as_double();
}

// Two independent signals count as stopped: the tool state's own stop and the cancellation of this
// run. The answer holds only for the moment of the call, so code that awaits in between has to ask
// again before acting.
bool is_stopped(const ComputerToolState& state, const ToolContext& context) {
  return state.is_stopped() || context.cancel.is_cancelled();
}

// Gives the text only; nothing is recorded here.
std::optional<std::string> killswitch_denial(const ComputerToolState& state, const ToolContext& context) {
  if (is_stopped(state, context)) return std::string(texts::kActionsStopped);
  return std::nullopt;
}

// Used where a refusal is stored through record_outcome, so the record holds this text under
// "error" instead of separate rule and reason.
std::string denial_text(const policy::PolicyDenial& denial) { return denial.display(); }

// Records a call that ended without success and returns the text for the model. The caller wraps
// that text as its error in either case: its own message once the record exists, otherwise the
// audit failure.
base::rt::Task<std::string> record_outcome(const ToolContext& context, std::string action, std::string target,
                                           std::string outcome, std::string error) {
  // A copy, since error is also the return value.
  json::Object detail{{"error", json::Value(error)}};
  auto recorded = co_await audit_tool_call(context, std::move(action), std::move(target), std::move(outcome),
                                           std::move(detail));
  if (!recorded) co_return std::move(recorded.error());
  co_return error;
}

// Writes the permission for one action before the action takes place and returns its fresh id. The
// success record repeats that id, which ties the two together. On an error the caller must not
// act, or the action would have no record of having been allowed.
base::rt::Task<std::expected<std::string, std::string>> record_allowed(const ToolContext& context,
                                                                       std::string window_id, std::string action,
                                                                       const UiaNode& target) {
  auto action_id = base::text::Uuid::new_v4().to_string();
  json::Object detail{{"action_id", json::Value(action_id)},
                      {"action", json::Value(std::move(action))},
                      {"target", target.serialize()}};
  // Filed under "computer_action", not the tool's name, so permissions are separate from the
  // tools' own outcome records. The action's name is in the detail.
  auto recorded = co_await audit_tool_call(context, std::string("computer_action"), std::move(window_id),
                                           std::string(outcomes::kAllowedByGrant), std::move(detail));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return action_id;
}

// Checks presence and type only. An empty or unknown id passes here and is left for the backend to
// resolve.
std::expected<std::string, std::string> require_window_id(const json::Value& arguments) {
  const auto* id = arguments.find("window_id");
  if (id == nullptr || !id->is_string()) return std::unexpected(std::string(texts::kWindowIdRequired));
  return id->as_string();
}

// window_id is checked first, so a call that lacks both arguments is told about window_id.
std::expected<std::pair<std::string, std::string>, std::string> require_node_args(const json::Value& arguments) {
  auto window_id = require_window_id(arguments);
  if (!window_id) return std::unexpected(std::move(window_id.error()));
  const auto* path = arguments.find("node_path");
  if (path == nullptr || !path->is_string()) return std::unexpected(std::string(texts::kNodePathRequired));
  return std::pair{std::move(*window_id), path->as_string()};
}

// Turns any JSON number into 32 bits in two steps: first to a 64-bit integer, dropping fractions
// and clamping what does not fit, then to its low 32 bits. So -2.9 becomes -2, while 4294967297
// wraps to 1. No error is reported, so range checks against an image belong to the caller.
std::int32_t coordinate_from_number(const json::Value& number) {
  std::int64_t wide = 0;
  if (number.kind() == json::Kind::signed_integer) {
    wide = number.as_i64();
  } else if (number.kind() == json::Kind::unsigned_integer &&
             number.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    wide = static_cast<std::int64_t>(number.as_u64());
  } else {
    // Reached by fractions and by unsigned values above the signed 64-bit maximum. For example
    // 18446744073709551615 becomes 2^64 as a double, is clamped to the 64-bit maximum and ends as
    // -1.
    const double d = number.number_as_double();
    // NaN compares false with both bounds and would reach the cast, which is undefined for it.
    if (std::isnan(d)) {
      wide = 0;
    } else if (d >= 9223372036854775807.0) {
      // The literal in the condition rounds to 2^63 as a double, one more than the type holds.
      // Hence >=: with > a value of exactly 2^63 would reach the cast and be undefined.
      wide = std::numeric_limits<std::int64_t>::max();
    } else if (d <= -9223372036854775808.0) {
      wide = std::numeric_limits<std::int64_t>::min();
    } else {
      wide = static_cast<std::int64_t>(d);  // truncates toward zero
    }
  }
  // Keeps the low 32 bits modulo 2^32: 3000000000 becomes -1294967296.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

namespace {
// The numbers of an array member of `size` elements, with the readers' messages.
std::expected<std::vector<std::int32_t>, std::string> read_numbers(const json::Value& arguments, std::string_view key,
                                                                   std::size_t size, std::string_view shape) {
  const auto* member = arguments.find(key);
  if (member == nullptr || !member->is_array()) return std::unexpected(fmt::format("{} is required", key));
  const auto& items = member->as_array();
  // The length must match exactly: for a point, [10, 20, 30] is rejected just as [10] is.
  if (items.size() != size) return std::unexpected(fmt::format("{} must be {}", key, shape));
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < size; ++i) {
    // The first bad element ends the reading, and its index counts from zero: [10, "a"] is
    // reported at index 1.
    if (!items[i].is_number()) return std::unexpected(fmt::format("{}[{}] must be a number", key, i));
    out.push_back(coordinate_from_number(items[i]));
  }
  return out;
}
}  // namespace

// Indexing 0 and 1 relies on read_numbers giving exactly the two elements asked for; the size and
// the indices must change together.
std::expected<ImagePoint, std::string> read_point(const json::Value& arguments, std::string_view key) {
  auto n = read_numbers(arguments, key, 2, "[x, y]");
  if (!n) return std::unexpected(std::move(n.error()));
  return ImagePoint{(*n)[0], (*n)[1]};
}

// Only the count and the types are checked. The corners come back in the order given, so x1 may be
// greater than x2.
std::expected<ImageRegion, std::string> read_region(const json::Value& arguments, std::string_view key) {
  auto n = read_numbers(arguments, key, 4, "[x1,y1,x2,y2]");
  if (!n) return std::unexpected(std::move(n.error()));
  return ImageRegion{(*n)[0], (*n)[1], (*n)[2], (*n)[3]};
}

// Gives an action aimed at a point the node form that record_allowed takes. Path and control type
// both read "coordinate", which tells such a target from a control found in a tree.
UiaNode coordinate_target(std::string name) {
  UiaNode node;
  node.node_path = "coordinate";
  node.name = std::move(name);
  node.control_type = "coordinate";
  node.enabled = true;
  return node;
}

json::Result<json::Value> window_json(const WindowIdentity& window) { return window.serialize(); }

// One window that cannot be serialised fails the whole list, so the model never gets a list that
// is silently short.
json::Result<json::Value> windows_json_list(std::span<const WindowIdentity> windows) {
  json::Array list;
  for (const auto& window : windows) {
    auto value = window_json(window);
    if (!value) return std::unexpected(std::move(value.error()));
    list.push_back(std::move(*value));
  }
  return json::Value(std::move(list));
}

// Windows that fail the check for observe_windows are dropped without a record, an event or a hint
// to the model. The order of the rest is kept. The vector is taken by value so that the kept
// entries can be moved out.
std::vector<WindowIdentity> filter_granted_windows(const ToolContext& context, std::vector<WindowIdentity> windows) {
  std::vector<WindowIdentity> kept;
  for (auto& window : windows) {
    if (policy::check_application(*context.denylist, context.grants, window, ComputerCapability::observe_windows)) {
      kept.push_back(std::move(window));
    }
  }
  return kept;
}

// ---- Window tools ----

llm::ToolDefinition observing(llm::ToolDefinition definition, const computer::ComputerBackend& backend) {
  // Asked each time a definition is built, so the note follows the backend in use.
  if (backend.x11_windows_only()) definition.description += texts::kX11WindowsOnly;
  return definition;
}

llm::ToolDefinition ComputerWindowsTool::definition() const {
  return observing({"computer_windows",
                    "List visible windows belonging to applications explicitly granted for this run. Other windows "
                    "are not revealed.",
                    std::nullopt, object_schema({}, {})},
                   *backend_);
}

// The arguments are ignored, since the schema has no properties. A failed listing is recorded with
// the tool's name as its target, because no single window is concerned.
base::rt::Task<ToolResult> ComputerWindowsTool::call(const ToolContext& context, json::Value) const {
  constexpr std::string_view tool = "computer_windows";
  auto listed = backend_->list_windows();
  if (!listed) {
    co_return fail(co_await record_outcome(context, std::string(tool), std::string(tool),
                                           std::string(outcomes::kHostError), std::move(listed.error())));
  }
  // Filtering comes before serialising, so neither the result nor the audit record mentions a
  // window outside the grants. The recorded count is that of the kept windows, not of all that are
  // open.
  auto kept = filter_granted_windows(context, std::move(*listed));
  auto list = windows_json_list(kept);
  if (!list) co_return fail(std::move(list.error().message));
  // The list is copied into the detail because the same value is returned after the record is
  // written.
  json::Object detail{{"count", kept.size()}, {"windows", *list}};
  auto recorded = co_await audit_tool_call(context, std::string(tool), std::string(texts::kGrantedApplications),
                                           std::string(outcomes::kOk), std::move(detail));
  if (!recorded) co_return fail(std::move(recorded.error()));
  co_return std::move(*list);
}

llm::ToolDefinition capture_window_definition() {
  return {"computer_capture_window",
          "Capture the pixels of one window returned by computer_windows. The image is transient, scoped to the "
          "granted executable, and its digest is audited.",
          std::nullopt, window_id_schema()};
}

// Arguments, stop, window, policy, capture, size, record, result: each step can end the call. A
// missing window_id is answered without a record, since there is no target to name yet.
base::rt::Task<ToolResult> computer_capture_window(computer::ComputerBackend& backend, ComputerToolState& state,
                                                   const ToolContext& context, json::Value arguments) {
  const std::string tool = "computer_capture_window";
  auto window_id = require_window_id(arguments);
  if (!window_id) co_return fail(std::move(window_id.error()));
  const std::string& id = *window_id;
  // The lambda is an ordinary function that builds its strings before it returns the task, so word
  // need not outlive the call. The captured tool and id live in this coroutine's frame.
  auto outcome = [&](std::string_view word, std::string message) {
    return record_outcome(context, tool, id, std::string(word), std::move(message));
  };

  // Comes before the backend is touched, so after a stop or a cancelled run the window is not even
  // looked up.
  if (is_stopped(state, context)) {
    co_return fail(co_await outcome(outcomes::kSuppressedKillswitch,
                                    std::string(texts::kObservationStoppedByKillSwitch)));
  }
  // The policy check below uses the identity found here, not anything the model claims about the
  // window.
  auto window = backend.resolve_window(id);
  if (!window) co_return fail(co_await outcome(outcomes::kStaleWindow, std::move(window.error())));
  auto allowed = policy::check_application(*context.denylist, context.grants, *window,
                                          ComputerCapability::capture_window);
  if (!allowed) co_return fail(co_await outcome(outcomes::kDenied, denial_text(allowed.error())));
  auto capture = backend.capture_window(*window);
  if (!capture) co_return fail(co_await outcome(outcomes::kCaptureFailed, std::move(capture.error())));
  // The limit applies to the encoded image, before base64 makes it about a third larger. A capture
  // of exactly the limit passes.
  if (capture->bytes.size() > kMaxEncodedCapture) {
    co_return fail(co_await outcome(outcomes::kCaptureTooLarge, std::string(texts::kCaptureTooLarge)));
  }
  // Serialised before the state changes, so a failure here leaves the previously remembered
  // capture in place.
  auto window_value = window_json(*window);
  if (!window_value) co_return fail(std::move(window_value.error().message));

  // Taken over the same bytes that are base64-encoded below, so an image can be matched to its
  // audit record by digest.
  const auto sha256 = base::crypto::sha256_hex(capture->bytes);
  // Stores the image size along with the window's position and size, the values needed to relate a
  // point in the image to a point on the screen. The bytes are not moved away, because the detail
  // and the result still read them.
  state.remember_capture({window->window_id, capture->bytes, capture->width, capture->height, capture->window_left,
                            capture->window_top, capture->window_width, capture->window_height});

  // The record describes the image by size, format and digest and does not contain the pixels. The
  // window value is copied here and moved into the result later.
  json::Object detail{{"encoded_bytes", capture->bytes.size()},
                      {"height", capture->height},
                      {"media_type", json::Value(capture->media_type)},
                      {"retained", false},
                      {"sha256", json::Value(sha256)},
                      {"width", capture->width},
                      {"window", *window_value}};
  auto recorded = co_await audit_tool_call(context, tool, id, std::string(outcomes::kOk), std::move(detail));
  if (!recorded) co_return fail(std::move(recorded.error()));

  // Built only after the record exists, so pixels are not handed to the model without one.
  json::Object result{{"_image_base64", json::Value(base::text::base64_encode(capture->bytes))},
                      {"height", capture->height},
                      {"media_type", json::Value(capture->media_type)},
                      {"sha256", json::Value(sha256)},
                      {"width", capture->width},
                      {"window", std::move(*window_value)}};
  co_return json::Value(std::move(result));
}

llm::ToolDefinition activate_window_definition() {
  return {"computer_activate_window",
          "Bring one window returned by computer_windows to the foreground. The executable identity is revalidated "
          "immediately before the action.",
          std::nullopt, window_id_schema()};
}

// Follows the capture tool up to the policy check, then looks for a stop once more before it
// changes the desktop. The record holds the window's identity before and after, so a change during
// activation can be seen.
base::rt::Task<ToolResult> computer_activate_window(computer::ComputerBackend& backend, ComputerToolState& state,
                                                    const ToolContext& context, json::Value arguments) {
  const std::string tool = "computer_activate_window";
  auto window_id = require_window_id(arguments);
  if (!window_id) co_return fail(std::move(window_id.error()));
  const std::string& id = *window_id;
  auto outcome = [&](std::string_view word, std::string message) {
    return record_outcome(context, tool, id, std::string(word), std::move(message));
  };

  // Looks at the tool state's stop only. A cancelled run is noticed by the second check, which has
  // its own text.
  if (state.is_stopped()) {
    co_return fail(co_await outcome(outcomes::kSuppressedKillswitch, std::string(texts::kActionsStoppedByKillSwitch)));
  }
  auto before = backend.resolve_window(id);
  if (!before) co_return fail(co_await outcome(outcomes::kStaleWindow, std::move(before.error())));
  auto allowed = policy::check_application(*context.denylist, context.grants, *before,
                                          ComputerCapability::activate_window);
  if (!allowed) co_return fail(co_await outcome(outcomes::kDenied, denial_text(allowed.error())));
  // Last chance to stop: from here to activate_window nothing is awaited.
  if (is_stopped(state, context)) {
    co_return fail(co_await outcome(outcomes::kSuppressedKillswitch, std::string(texts::kActionCancelled)));
  }
  // Once this succeeds the desktop has changed. An error returned further down therefore does not
  // mean that the window stayed where it was.
  auto after = backend.activate_window(*before);
  if (!after) co_return fail(co_await outcome(outcomes::kActionFailed, std::move(after.error())));
  // The id comes from the identity the backend returned, not from the model's argument.
  state.set_active_window(after->window_id);

  auto before_value = window_json(*before);
  if (!before_value) co_return fail(std::move(before_value.error().message));
  auto after_value = window_json(*after);
  if (!after_value) co_return fail(std::move(after_value.error().message));
  // The after value is copied because it is also the result; the before value is needed only here
  // and is moved.
  json::Object detail{{"after", *after_value}, {"before", std::move(*before_value)}};
  auto recorded = co_await audit_tool_call(context, tool, id, std::string(outcomes::kOk), std::move(detail));
  if (!recorded) co_return fail(std::move(recorded.error()));
  co_return std::move(*after_value);
}

// ---- Accessibility tools ----

llm::ToolDefinition accessibility_tree_definition() {
  return {"computer_accessibility_tree",
          "Return a bounded Windows UI Automation control tree for one granted window. Password element "
          "names/values are suppressed.",
          std::nullopt, object_schema({{"window_id", string_property()}}, {"window_id"})};
}

llm::ToolDefinition click_control_definition() {
  return {"computer_click_control",
          "Move the real Windows pointer to the center of one UIA control and left-click it. The target is "
          "revalidated immediately before the click.",
          std::nullopt,
          object_schema({{"node_path", string_property()}, {"window_id", string_property()}},
                        {"window_id", "node_path"})};
}

llm::ToolDefinition type_text_definition() {
  // The same constant limits the text in act_on_control. JSON Schema counts characters for
  // maxLength, and that check counts Unicode scalars, so schema and check agree.
  json::Object text{{"maxLength", kMaxTypedCharacters}, {"type", "string"}};
  return {"computer_type_text",
          "Focus one non-password UIA control and type text using real Windows Unicode keyboard input. Audit stores "
          "only text length and digest.",
          std::nullopt,
          object_schema({{"node_path", string_property()}, {"text", std::move(text)}, {"window_id", string_property()}},
                        {"window_id", "node_path", "text"})};
}

llm::ToolDefinition invoke_control_definition() {
  return {"computer_invoke_control",
          "Invoke one invokable control from computer_accessibility_tree. The target is revalidated immediately "
          "before the action.",
          std::nullopt,
          object_schema({{"node_path", string_property("Snapshot-local node_path")}, {"window_id", string_property()}},
                        {"window_id", "node_path"})};
}

// Reads one window's control tree under its own capability, observe_accessibility; a grant to list
// or capture windows is a separate matter. Unlike capture and activation it takes no tool state.
base::rt::Task<ToolResult> computer_accessibility_tree(computer::ComputerBackend& backend, const ToolContext& context,
                                                       json::Value arguments) {
  const std::string tool = "computer_accessibility_tree";
  auto window_id = require_window_id(arguments);
  if (!window_id) co_return fail(std::move(window_id.error()));
  const std::string& id = *window_id;
  auto outcome = [&](std::string_view word, std::string message) {
    return record_outcome(context, tool, id, std::string(word), std::move(message));
  };

  auto window = backend.resolve_window(id);
  if (!window) co_return fail(co_await outcome(outcomes::kStaleWindow, std::move(window.error())));
  auto allowed = policy::check_application(*context.denylist, context.grants, *window,
                                          ComputerCapability::observe_accessibility);
  if (!allowed) co_return fail(co_await outcome(outcomes::kDenied, denial_text(allowed.error())));
  auto tree = backend.uia_control_tree(*window);
  if (!tree) co_return fail(co_await outcome(outcomes::kObservationFailed, std::move(tree.error())));

  auto window_value = window_json(*window);
  if (!window_value) co_return fail(std::move(window_value.error().message));
  // Only counts and the truncation flag are recorded, so the names and values of controls do not
  // enter the audit log.
  json::Object detail{{"nodes", tree->nodes.size()},
                      {"password_nodes_suppressed", password_nodes(*tree)},
                      {"truncated", tree->truncated},
                      {"window", std::move(*window_value)}};
  auto recorded = co_await audit_tool_call(context, tool, id, std::string(outcomes::kOk), std::move(detail));
  if (!recorded) co_return fail(std::move(recorded.error()));
  auto value = tree->serialize();
  if (!value) co_return fail(std::move(value.error().message));
  co_return std::move(*value);
}

namespace {

// Selects the branches of act_on_control. The conditional chains there treat whatever is not click
// or type as invoke, so a new value needs its own arm in each of them as well as in the switch.
enum class ControlAction { click, type, invoke };

// The three acting tools share one order: arguments, stop, window, grant, node, the node's own checks, the
// allowed-action record, stop again, the action, the success record.
base::rt::Task<ToolResult> act_on_control(computer::ComputerBackend& backend, const ComputerToolState& state,
                                          const ToolContext& context, json::Value arguments, ControlAction action) {
  namespace ct = computer::texts;
  const std::string tool = action == ControlAction::click  ? "computer_click_control"
                           : action == ControlAction::type ? "computer_type_text"
                                                           : "computer_invoke_control";
  // The capability put to the policy. capability_name below is its spelling in the permission
  // record, and the two must be kept in step.
  const auto capability = action == ControlAction::click  ? ComputerCapability::pointer_click
                          : action == ControlAction::type ? ComputerCapability::type_text
                                                          : ComputerCapability::invoke_control;
  const std::string capability_name = action == ControlAction::click  ? "pointer_click"
                                      : action == ControlAction::type ? "type_text"
                                                                      : "invoke_control";

  // Argument errors return at once and leave no record, as nothing has been attempted.
  auto args = require_node_args(arguments);
  if (!args) co_return fail(std::move(args.error()));
  const std::string id = args->first;
  const std::string node_path = args->second;

  std::string text;
  std::size_t characters = 0;
  if (action == ControlAction::type) {
    const auto* member = arguments.find("text");
    if (member == nullptr || !member->is_string()) co_return fail(texts::kTextRequired);
    text = member->as_string();
    // Counts Unicode scalars, not bytes: a Cyrillic letter is two bytes in UTF-8 but counts as
    // one. Empty text is refused along with text over the limit.
    characters = base::text::count_scalars(text);
    if (characters < 1 || characters > kMaxTypedCharacters) co_return fail(texts::kTextLength);
  }

  if (is_stopped(state, context)) {
    // Only invoke records a suppressed call; click and type return the same text without a record.
    if (action == ControlAction::invoke) {
      co_return fail(co_await record_outcome(context, tool, id, std::string(outcomes::kSuppressedKillswitch),
                                             std::string(texts::kActionsStopped)));
    }
    co_return fail(texts::kActionsStopped);
  }
  auto window = backend.resolve_window(id);
  if (!window) co_return fail(std::move(window.error()));
  auto allowed = policy::check_application(*context.denylist, context.grants, *window, capability);
  // A refusal here is recorded and published as an activity event by refuse_if_denied, whose text
  // becomes the error. Nothing comes back when the check passed.
  if (auto refused = co_await refuse_if_denied(context, tool, id, allowed)) co_return fail(std::move(*refused));
  // The path is looked up only after the window has passed the policy check, so a refused call
  // learns nothing about its controls.
  auto node = backend.uia_resolve_node(*window, node_path);
  if (!node) co_return fail(std::move(node.error()));

  // Password fields are off limits to all three actions, a plain click included. This precedes the
  // other node checks, so a disabled password field is still reported as a password target.
  if (node->password) {
    if (action == ControlAction::invoke) {
      co_return fail(co_await record_outcome(context, tool, id, std::string(outcomes::kPasswordTargetDenied),
                                             std::string(ct::kActionOnPassword)));
    }
    co_return fail(ct::kActionOnPassword);
  }
  // The base condition for all three. Invoke also needs can_invoke, and typing needs a control
  // that can take keyboard focus.
  const bool actionable = node->enabled && !node->offscreen;
  if (action == ControlAction::invoke) {
    if (!node->can_invoke || !actionable) co_return fail(ct::kNotInvokable);
  } else {
    if (!actionable) co_return fail(ct::kNotActionable);
    if (action == ControlAction::type && !node->keyboard_focusable) co_return fail(ct::kNotFocusable);
  }

  // The permission must be on record before the desktop is touched. If it cannot be written, the
  // call ends without acting.
  auto action_id = co_await record_allowed(context, id, capability_name, *node);
  if (!action_id) co_return fail(std::move(action_id.error()));
  // The write above was awaited, and a stop may have arrived meanwhile. A permission whose
  // action_id has no success record therefore means that the action was stopped, failed, or could
  // not be recorded as done.
  if (is_stopped(state, context)) {
    co_return fail(action == ControlAction::invoke ? texts::kActionCancelled : texts::kActionsStopped);
  }
  // The backend gets the window and node that were checked above, not the ids from the arguments.
  auto done = action == ControlAction::click  ? backend.uia_click_control(*window, *node)
              : action == ControlAction::type ? backend.uia_type_into_control(*window, *node, text)
                                              : backend.uia_invoke(*window, *node);
  if (!done) co_return fail(std::move(done.error()));

  auto window_value = window_json(*window);
  if (!window_value) co_return fail(std::move(window_value.error().message));
  // The same action_id as in the permission record, which joins the two.
  json::Object detail{{"action_id", json::Value(*action_id)},
                      {"target", node->serialize()},
                      {"window", std::move(*window_value)}};
  json::Object result;
  std::string sha256;
  switch (action) {
    case ControlAction::click:
      result = json::Object{{"clicked", true}, {"target", node->serialize()}};
      break;
    case ControlAction::type:
      // The digest covers the UTF-8 bytes, while characters counts scalars. The typed text itself
      // goes into neither the record nor the result.
      sha256 = base::crypto::sha256_hex(text);
      detail.insert_or_assign("text_chars", json::Value(characters));
      detail.insert_or_assign("text_retained", json::Value(false));
      detail.insert_or_assign("text_sha256", json::Value(sha256));
      result = json::Object{{"characters", characters}, {"text_sha256", json::Value(sha256)}, {"typed", true}};
      break;
    case ControlAction::invoke:
      result = json::Object{{"invoked", true}, {"target", node->serialize()}};
      break;
  }
  // The action has already happened. If this record fails, the model gets the audit error instead
  // of a success it could rely on.
  auto recorded = co_await audit_tool_call(context, tool, id, std::string(outcomes::kOk), std::move(detail));
  if (!recorded) co_return fail(std::move(recorded.error()));
  co_return json::Value(std::move(result));
}

}  // namespace

// Not a coroutine: it passes on the task of act_on_control. The arguments move into that task,
// while backend, state and context stay references and must live until it finishes.
base::rt::Task<ToolResult> computer_click_control(computer::ComputerBackend& backend, ComputerToolState& state,
                                                  const ToolContext& context, json::Value arguments) {
  return act_on_control(backend, state, context, std::move(arguments), ControlAction::click);
}

base::rt::Task<ToolResult> computer_type_text(computer::ComputerBackend& backend, ComputerToolState& state,
                                              const ToolContext& context, json::Value arguments) {
  return act_on_control(backend, state, context, std::move(arguments), ControlAction::type);
}

// The one of the three that also records a suppressed call and a password target as outcomes of
// their own.
base::rt::Task<ToolResult> computer_invoke_control(computer::ComputerBackend& backend, ComputerToolState& state,
                                                   const ToolContext& context, json::Value arguments) {
  return act_on_control(backend, state, context, std::move(arguments), ControlAction::invoke);
}

}  // namespace edge::tools::computer_tools
