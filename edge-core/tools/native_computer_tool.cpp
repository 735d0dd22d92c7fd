/*
 * Carries out the model's computer actions on granted application windows. ComputerTool::call
 * checks the kill switch and the desktop, then picks a handler by the action's name. A handler
 * finds and checks its window where it needs one, validates its arguments, acts through the
 * backend and ends in finish(), which writes the audit record and returns the JSON. The handlers
 * share the last capture in ComputerToolState: screenshot and zoom replace it, and click, move,
 * drag and scroll map their picture points through it, so a capture of the same window must come
 * first.
 */
#include "edge-core/tools/native_computer_tool.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/crypto/digest.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/select.hpp"
#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"
#include "edge-core/computer/capture.hpp"
#include "edge-core/computer/texts.hpp"
#include "edge-core/tools/window_tools.hpp"
#include "edge-core/tools/policy.hpp"
#include "edge-core/tools/tool_audit.hpp"

namespace edge::tools::computer_tools {

namespace json = base::json;
using computer::ComputerBackend;
using computer::MouseButton;
using computer::RememberedCapture;
using computer::ScrollDirection;
using computer::WindowIdentity;
using records::ComputerCapability;

namespace {

constexpr std::string_view kTool = "computer";
constexpr std::string_view kArrow = "\xE2\x86\x92";  // →

constexpr std::string_view kNoDefaultWindow =
    "window_id is required until a granted window has been activated or captured";
constexpr std::string_view kUnsupportedAction = "unsupported computer action: {}";
constexpr std::string_view kUnsupportedScrollDirection = "unsupported scroll_direction: {}";
constexpr std::string_view kTypeTextRequired = "text is required for type action";
constexpr std::string_view kKeyRequired = "text (key combo) is required for key action";
constexpr std::string_view kZoomNeedsScreenshot = "zoom requires a prior screenshot in this run";
constexpr std::string_view kScreenshotBeforeClicks = "screenshot the granted window before coordinate clicks";
constexpr std::string_view kScreenshotBeforeMove = "screenshot the granted window before mouse_move";
constexpr std::string_view kScreenshotBeforeDrag = "screenshot the granted window before drag";
constexpr std::string_view kScreenshotBeforeScroll = "screenshot the granted window before scroll";

// The names offered to the model. ComputerTool::call compares against the same strings one by one,
// so a new action must be added in both places; listed only here, it would be advertised but have
// no handler.
constexpr std::string_view kActions[] = {"screenshot",   "left_click",   "right_click",     "middle_click", "double_click",
                                         "triple_click", "mouse_move",   "left_click_drag", "type",         "key",
                                         "scroll",       "wait",         "zoom"};

// Limits in seconds. A duration outside them is clamped, not refused: 0 waits 0.1 and 100 waits
// 30.
constexpr double kMinWait = 0.1;
constexpr double kMaxWait = 30.0;
constexpr double kDefaultWait = 1.0;
constexpr std::uint32_t kDefaultScroll = 3;
constexpr std::uint32_t kMaxScroll = 20;

// The two overloads take a built message, which is moved, and a constant text, which is copied. A
// bare string literal would be ambiguous between them.
ToolResult fail(std::string text) { return std::unexpected(std::move(text)); }
ToolResult fail(std::string_view text) { return std::unexpected(std::string(text)); }

json::Value point_json(std::int32_t x, std::int32_t y) { return json::Array{json::Value(x), json::Value(y)}; }

// Equal lower and upper bounds ask for exactly `n` integers: 2 for a point, 4 for a region. An
// empty description leaves the member out.
json::Value integer_pair_schema(std::size_t n, std::string_view description) {
  json::Object s{{"items", json::Object{{"type", "integer"}}}, {"maxItems", n}, {"minItems", n}, {"type", "array"}};
  if (!description.empty()) s.insert_or_assign("description", json::Value(description));
  return s;
}

json::Value input_schema() {
  json::Array actions;
  for (auto a : kActions) actions.emplace_back(a);
  json::Object properties{
      {"action", json::Object{{"enum", std::move(actions)}, {"type", "string"}}},
      {"window_id", json::Object{{"description", "Optional. Defaults to the last activated/captured granted window."},
                                 {"type", "string"}}},
      {"coordinate", integer_pair_schema(2, "Image-space [x, y] from the last screenshot")},
      {"start_coordinate", integer_pair_schema(2, "")},
      {"text", json::Object{{"type", "string"}}},
      {"scroll_direction",
       json::Object{{"enum", json::Array{json::Value("up"), json::Value("down"), json::Value("left"),
                                         json::Value("right")}},
                    {"type", "string"}}},
      {"scroll_amount", json::Object{{"type", "integer"}}},
      {"duration", json::Object{{"type", "number"}}},
      {"region", integer_pair_schema(4, "Zoom region [x1,y1,x2,y2] in image space")},
  };
  // Only `action` is required here, because what else is needed depends on the action and is
  // checked by its handler. Additional properties stay allowed; the key action, for one, also
  // accepts a `key` member that the schema does not list.
  return json::Object{{"additionalProperties", true},
                      {"properties", std::move(properties)},
                      {"required", json::Array{json::Value("action")}},
                      {"type", "object"}};
}

// One call's world: the backend, the shared state, the run's context and the model's arguments.
struct Call {
  // All four are references. The Call and the arguments live in the coroutine frame of
  // ComputerTool::call, which waits for the handler to end; a handler started without being
  // awaited there could outlive them.
  ComputerBackend& backend;
  ComputerToolState& state;
  const ToolContext& context;
  const json::Value& arguments;
};

// The window a call acts on: the `window_id` argument, else the active window; resolved afresh and checked
// against the grants, a refusal going through the denial record.
base::rt::Task<std::expected<WindowIdentity, std::string>> resolve_target_window(const Call& c,
                                                                                 ComputerCapability capability) {
  std::string window_id;
  // A `window_id` that is not a string counts as missing, so the call falls back to the active
  // window instead of failing.
  if (const auto* given = c.arguments.find("window_id"); given != nullptr && given->is_string()) {
    window_id = given->as_string();
  } else if (auto active = c.state.active_window()) {
    window_id = std::move(*active);
  } else {
    co_return std::unexpected(std::string(kNoDefaultWindow));
  }
  auto window = c.backend.resolve_window(window_id);
  if (!window) co_return std::unexpected(std::move(window.error()));
  // The caller names the capability that the grant must include: capture_window for a screenshot,
  // pointer_click for click, move, drag and scroll, type_text for type and key.
  auto allowed = policy::check_application(*c.context.denylist, c.context.grants, *window, capability);
  // A value here is the refusal text; nothing means that the window is allowed.
  if (auto refused = co_await refuse_if_denied(c.context, std::string(kTool), window_id, allowed)) {
    co_return std::unexpected(std::move(*refused));
  }
  co_return std::move(*window);
}

// Both forms of a point are kept: the backend acts on the screen form, while the replies to the
// model use the image form, the only one it knows.
struct MappedPoint {
  ImagePoint image;
  computer::ScreenPoint screen;
};

// The remembered capture of the target window, which picture points refer to.
std::expected<RememberedCapture, std::string> capture_of(const Call& c, const WindowIdentity& window,
                                                         std::string_view missing) {
  auto capture = c.state.last_capture();
  // A capture of another window counts as none. If the last picture shows window A and the call
  // names window B, the points cannot refer to B, so the model is told to take a screenshot first.
  if (!capture || capture->window_id != window.window_id) return std::unexpected(std::string(missing));
  return std::move(*capture);
}

std::expected<MappedPoint, std::string> map_point(const RememberedCapture& capture, ImagePoint point) {
  auto screen = computer::remembered_point_to_screen(capture, point.x, point.y);
  if (!screen) return std::unexpected(std::move(screen.error()));
  return MappedPoint{point, *screen};
}

// The point under `key`, mapped through the target window's capture.
std::expected<MappedPoint, std::string> mapped_argument(const Call& c, const WindowIdentity& window,
                                                        std::string_view key, std::string_view missing) {
  // The argument is read before the capture is looked up, so a malformed point is reported as such
  // even when no screenshot exists yet.
  auto point = read_point(c.arguments, key);
  if (!point) return std::unexpected(std::move(point.error()));
  auto capture = capture_of(c, window, missing);
  if (!capture) return std::unexpected(std::move(capture.error()));
  return map_point(*capture, *point);
}

// The final record and the result, or the audit's error (the action has then already happened).
base::rt::Task<ToolResult> finish(const Call& c, std::string target, json::Object detail, json::Object result) {
  // Handlers get here only after their action has succeeded, which is why the outcome is fixed;
  // failures return earlier.
  auto recorded = co_await audit_tool_call(c.context, std::string(kTool), std::move(target),
                                           std::string(outcomes::kOk), std::move(detail));
  if (!recorded) co_return fail(std::move(recorded.error()));
  co_return json::Value(std::move(result));
}

base::rt::Task<ToolResult> screenshot(const Call& c) {
  auto window = co_await resolve_target_window(c, ComputerCapability::capture_window);
  if (!window) co_return fail(std::move(window.error()));
  // Asked again although call() has already asked: the coroutine may have been suspended while the
  // window was checked, and the switch may have been set meanwhile.
  if (auto stopped = killswitch_denial(c.state, c.context)) co_return fail(std::move(*stopped));
  auto capture = c.backend.capture_window(*window);
  if (!capture) co_return fail(std::move(capture.error()));
  // The limit applies to the encoded image, before base64 makes it about a third larger (3 bytes
  // become 4 characters). An oversized picture is recorded under its own outcome and not
  // remembered, so the earlier capture stays the one that points refer to.
  if (capture->bytes.size() > kMaxEncodedCapture) {
    co_return fail(co_await record_outcome(c.context, std::string(kTool), window->window_id,
                                           std::string(outcomes::kCaptureTooLarge),
                                           std::string(texts::kCaptureTooLarge)));
  }
  // Built before the capture is remembered, so a failure here leaves the shared state as it was.
  auto window_value = window_json(*window);
  if (!window_value) co_return fail(std::move(window_value.error().message));
  // The digest covers the image bytes, not their base64 text; to compare, decode `_image_base64`
  // first.
  const auto sha256 = base::crypto::sha256_hex(capture->bytes);
  // Keeps the picture's size together with the window's place and size at the moment of capture.
  // Later points are mapped with these values, and zoom cuts from the bytes.
  c.state.remember_capture({window->window_id, capture->bytes, capture->width, capture->height,
                            capture->window_left, capture->window_top, capture->window_width,
                            capture->window_height});
  // The audit detail identifies the picture by digest and size and marks it as not retained; the
  // image itself goes only into the result for the model.
  json::Object detail{{"action", "screenshot"},  {"height", capture->height},      {"retained", false},
                      {"sha256", json::Value(sha256)}, {"width", capture->width}, {"window", *window_value}};
  json::Object result{{"_image_base64", json::Value(base::text::base64_encode(capture->bytes))},
                      {"action", "screenshot"},
                      {"height", capture->height},
                      {"media_type", json::Value(capture->media_type)},
                      {"sha256", json::Value(sha256)},
                      {"width", capture->width},
                      {"window", std::move(*window_value)}};
  co_return co_await finish(c, window->window_id, std::move(detail), std::move(result));
}

// Serves all five click actions. The button and the count carry the difference: double_click comes
// in as the left button with count 2, triple_click with count 3, and `action` only names it in the
// records and the reply.
base::rt::Task<ToolResult> click(const Call& c, std::string action, MouseButton button, std::uint32_t count) {
  auto window = co_await resolve_target_window(c, ComputerCapability::pointer_click);
  if (!window) co_return fail(std::move(window.error()));
  auto point = mapped_argument(c, *window, "coordinate", kScreenshotBeforeClicks);
  if (!point) co_return fail(std::move(point.error()));
  // For a point (10,20) that maps to (110,220), a left click reads "left_click at image (10,20) →
  // screen (110,220)".
  auto summary = fmt::format("{} at image ({},{}) {} screen ({},{})", action, point->image.x, point->image.y, kArrow,
                             point->screen.x, point->screen.y);
  // The permission is recorded before the click, and a click that cannot be recorded does not
  // happen. The id returned goes into the final detail, which ties the two records together.
  auto action_id = co_await record_allowed(c.context, window->window_id, action, coordinate_target(summary));
  if (!action_id) co_return fail(std::move(action_id.error()));
  // Comes after the awaited record and directly before the backend call, with no suspension
  // between them. Moved above the record, it would miss a switch set while the record was being
  // written.
  if (auto stopped = killswitch_denial(c.state, c.context)) co_return fail(std::move(*stopped));
  auto done = c.backend.click_at(*window, point->screen.x, point->screen.y, button, count);
  if (!done) co_return fail(std::move(done.error()));
  auto window_value = window_json(*window);
  if (!window_value) co_return fail(std::move(window_value.error().message));
  json::Object detail{{"action", json::Value(action)},
                      {"action_id", json::Value(*action_id)},
                      {"image_coordinate", point_json(point->image.x, point->image.y)},
                      {"screen_coordinate", point_json(point->screen.x, point->screen.y)},
                      {"window", std::move(*window_value)}};
  // The reply repeats the image coordinate only; the screen position stays in the audit detail.
  json::Object result{{"action", json::Value(action)},
                      {"clicked", true},
                      {"coordinate", point_json(point->image.x, point->image.y)}};
  co_return co_await finish(c, window->window_id, std::move(detail), std::move(result));
}

// Needs the same pointer_click capability as a click. Its one record on success is the one
// finish() writes after the move, so the detail carries no action id.
base::rt::Task<ToolResult> mouse_move(const Call& c) {
  auto window = co_await resolve_target_window(c, ComputerCapability::pointer_click);
  if (!window) co_return fail(std::move(window.error()));
  auto point = mapped_argument(c, *window, "coordinate", kScreenshotBeforeMove);
  if (!point) co_return fail(std::move(point.error()));
  if (auto stopped = killswitch_denial(c.state, c.context)) co_return fail(std::move(*stopped));
  auto done = c.backend.move_pointer(*window, point->screen.x, point->screen.y);
  if (!done) co_return fail(std::move(done.error()));
  json::Object detail{{"action", "mouse_move"},
                      {"image_coordinate", point_json(point->image.x, point->image.y)},
                      {"screen_coordinate", point_json(point->screen.x, point->screen.y)}};
  json::Object result{{"action", "mouse_move"}, {"coordinate", point_json(point->image.x, point->image.y)}};
  co_return co_await finish(c, window->window_id, std::move(detail), std::move(result));
}

base::rt::Task<ToolResult> left_click_drag(const Call& c) {
  auto window = co_await resolve_target_window(c, ComputerCapability::pointer_click);
  if (!window) co_return fail(std::move(window.error()));
  auto start = read_point(c.arguments, "start_coordinate");
  if (!start) co_return fail(std::move(start.error()));
  auto end = read_point(c.arguments, "coordinate");
  if (!end) co_return fail(std::move(end.error()));
  // Both ends are mapped through this one copy of the capture, so they share the same picture size
  // and window position even if the shared state is replaced meanwhile.
  auto capture = capture_of(c, *window, kScreenshotBeforeDrag);
  if (!capture) co_return fail(std::move(capture.error()));
  auto from = map_point(*capture, *start);
  if (!from) co_return fail(std::move(from.error()));
  // Both points must map before anything is recorded or pressed, so a bad end point cannot leave a
  // drag half done.
  auto to = map_point(*capture, *end);
  if (!to) co_return fail(std::move(to.error()));
  // Unlike the click summary, this gives image coordinates alone: "drag (10,20) → (30,40)".
  auto summary = fmt::format("drag ({},{}) {} ({},{})", start->x, start->y, kArrow, end->x, end->y);
  auto action_id = co_await record_allowed(c.context, window->window_id, std::string("left_click_drag"),
                                           coordinate_target(summary));
  if (!action_id) co_return fail(std::move(action_id.error()));
  if (auto stopped = killswitch_denial(c.state, c.context)) co_return fail(std::move(*stopped));
  auto done = c.backend.drag(*window, from->screen.x, from->screen.y, to->screen.x, to->screen.y);
  if (!done) co_return fail(std::move(done.error()));
  json::Object detail{{"action", "left_click_drag"},
                      {"action_id", json::Value(*action_id)},
                      {"from", point_json(start->x, start->y)},
                      {"to", point_json(end->x, end->y)}};
  json::Object result{{"action", "left_click_drag"}, {"dragged", true}};
  co_return co_await finish(c, window->window_id, std::move(detail), std::move(result));
}

// Turns the model's amount into 1 to 20 steps: 0 becomes 1 and 50 becomes 20, while a missing,
// negative, fractional or text value becomes 3.
std::uint32_t scroll_amount(const json::Value* amount) {
  if (amount == nullptr || amount->kind() != json::Kind::unsigned_integer) return kDefaultScroll;
  const auto n = amount->as_u64();
  if (n == 0) return 1;
  // Compared as a 64-bit number before the cast, so a huge amount ends at the maximum and does not
  // wrap to a small one.
  return n < kMaxScroll ? static_cast<std::uint32_t>(n) : kMaxScroll;
}

base::rt::Task<ToolResult> scroll(const Call& c) {
  auto window = co_await resolve_target_window(c, ComputerCapability::pointer_click);
  if (!window) co_return fail(std::move(window.error()));
  auto point = mapped_argument(c, *window, "coordinate", kScreenshotBeforeScroll);
  if (!point) co_return fail(std::move(point.error()));
  const auto* given = c.arguments.find("scroll_direction");
  // A missing direction, or one that is not a string, means down. A string outside the four names
  // is refused below, before anything scrolls.
  const std::string name = given != nullptr && given->is_string() ? given->as_string() : "down";
  ScrollDirection direction{};
  if (name == "up") {
    direction = ScrollDirection::up;
  } else if (name == "down") {
    direction = ScrollDirection::down;
  } else if (name == "left") {
    direction = ScrollDirection::left;
  } else if (name == "right") {
    direction = ScrollDirection::right;
  } else {
    co_return fail(fmt::format(fmt::runtime(kUnsupportedScrollDirection), name));
  }
  const auto amount = scroll_amount(c.arguments.find("scroll_amount"));
  if (auto stopped = killswitch_denial(c.state, c.context)) co_return fail(std::move(*stopped));
  auto done = c.backend.scroll(*window, point->screen.x, point->screen.y, direction, amount);
  if (!done) co_return fail(std::move(done.error()));
  // The direction is recorded as the model gave it, so it is null when the argument was missing
  // and the default was used.
  json::Object detail{{"action", "scroll"},
                      {"amount", amount},
                      {"direction", given != nullptr ? *given : json::Value()},
                      {"image_coordinate", point_json(point->image.x, point->image.y)}};
  json::Object result{{"action", "scroll"}, {"scrolled", true}};
  co_return co_await finish(c, window->window_id, std::move(detail), std::move(result));
}

base::rt::Task<ToolResult> type(const Call& c) {
  auto window = co_await resolve_target_window(c, ComputerCapability::type_text);
  if (!window) co_return fail(std::move(window.error()));
  const auto* member = c.arguments.find("text");
  if (member == nullptr || !member->is_string()) co_return fail(kTypeTextRequired);
  const std::string text = member->as_string();
  // Counts Unicode scalar values, not bytes: "é" as one code point is 1 character but 2 bytes in
  // UTF-8. Empty text and text over the limit are refused before anything is recorded.
  const auto characters = base::text::count_scalars(text);
  if (characters < 1 || characters > kMaxTypedCharacters) co_return fail(texts::kTextLength);
  // Only the number of characters goes into this summary, so the typed text does not enter the
  // record.
  const auto target = coordinate_target(fmt::format("type {} characters", characters));
  auto action_id = co_await record_allowed(c.context, window->window_id, std::string("type"), target);
  if (!action_id) co_return fail(std::move(action_id.error()));
  if (auto stopped = killswitch_denial(c.state, c.context)) co_return fail(std::move(*stopped));
  auto done = c.backend.type_text(*window, text);
  if (!done) co_return fail(std::move(done.error()));
  // The digest stands in for the text in both the audit detail and the reply; it allows a
  // comparison with a known text without storing what was typed.
  const auto sha256 = base::crypto::sha256_hex(text);
  json::Object detail{{"action", "type"},
                      {"action_id", json::Value(*action_id)},
                      {"text_chars", characters},
                      {"text_retained", false},
                      {"text_sha256", json::Value(sha256)}};
  json::Object result{{"action", "type"}, {"characters", characters}, {"text_sha256", json::Value(sha256)}};
  co_return co_await finish(c, window->window_id, std::move(detail), std::move(result));
}

// Pressing keys needs the same type_text capability as typing. Here the combination itself is
// written to the records and the reply, where typing leaves a count and a digest.
base::rt::Task<ToolResult> key(const Call& c) {
  auto window = co_await resolve_target_window(c, ComputerCapability::type_text);
  if (!window) co_return fail(std::move(window.error()));
  // A present `text` is the combination even when it is not a string; `key` stands in only for a missing one.
  const auto* member = c.arguments.find("text");
  // So {"key":"ctrl+c"} is accepted, while {"text":5,"key":"ctrl+c"} is refused.
  if (member == nullptr) member = c.arguments.find("key");
  if (member == nullptr || !member->is_string()) co_return fail(kKeyRequired);
  const std::string combination = member->as_string();
  const auto target = coordinate_target(fmt::format("key {}", combination));
  auto action_id = co_await record_allowed(c.context, window->window_id, std::string("key"), target);
  if (!action_id) co_return fail(std::move(action_id.error()));
  if (auto stopped = killswitch_denial(c.state, c.context)) co_return fail(std::move(*stopped));
  auto done = c.backend.press_keys(*window, combination);
  if (!done) co_return fail(std::move(done.error()));
  json::Object detail{{"action", "key"}, {"action_id", json::Value(*action_id)}, {"key", json::Value(combination)}};
  json::Object result{{"action", "key"}, {"key", json::Value(combination)}};
  co_return co_await finish(c, window->window_id, std::move(detail), std::move(result));
}

// Touches no window, so no grant is checked, and the audit target is the word "wait" in place of a
// window id.
base::rt::Task<ToolResult> wait(const Call& c) {
  // A duration that number_arg cannot read gives 1 second; the clamp then holds whatever was given
  // between 0.1 and 30.
  const double seconds = std::clamp(number_arg(c.arguments.find("duration")).value_or(kDefaultWait), kMinWait, kMaxWait);
  const auto duration = std::chrono::duration_cast<base::rt::Duration>(std::chrono::duration<double>(seconds));
  // Index 1 is the cancellation, which ends the wait early with an error and without a final
  // record.
  auto raced = co_await base::rt::race(base::rt::sleep(duration), c.context.cancel.cancelled());
  if (raced.index() == 1) co_return fail(texts::kActionCancelled);
  // Up to 30 seconds may have passed since call() looked at the switch, so it is asked again
  // before success is reported.
  if (auto stopped = killswitch_denial(c.state, c.context)) co_return fail(std::move(*stopped));
  json::Object detail{{"action", "wait"}, {"duration", seconds}};
  // Reports the clamped duration that was slept for, not a measured time.
  json::Object result{{"waited", seconds}};
  co_return co_await finish(c, std::string("wait"), std::move(detail), std::move(result));
}

// Enlarges a part of the last picture. The window comes from that capture, not from the arguments,
// so a `window_id` given with a zoom has no effect.
base::rt::Task<ToolResult> zoom(const Call& c) {
  auto region = read_region(c.arguments, "region");
  if (!region) co_return fail(std::move(region.error()));
  auto remembered = c.state.last_capture();
  if (!remembered) co_return fail(kZoomNeedsScreenshot);
  // The window is resolved and its capture grant checked again, because either may have changed
  // since the screenshot was taken.
  auto window = c.backend.resolve_window(remembered->window_id);
  if (!window) co_return fail(std::move(window.error()));
  auto allowed =
      policy::check_application(*c.context.denylist, c.context.grants, *window, ComputerCapability::capture_window);
  if (!allowed) co_return fail(denial_text(allowed.error()));
  // Works on the remembered bytes, not on the live window: the enlarged part shows the window as
  // it was at the last capture.
  auto zoomed = computer::zoom(computer::rebuild_capture(*remembered), region->x1, region->y1, region->x2, region->y2);
  if (!zoomed) co_return fail(std::move(zoomed.error()));
  const auto sha256 = base::crypto::sha256_hex(zoomed->bytes);
  // The enlarged picture becomes the capture that points refer to, with the window geometry that
  // the zoom returned. Coordinates of the next click are therefore read in the zoomed picture, and
  // a second zoom cuts from it; a new screenshot brings back the whole window.
  c.state.remember_capture({window->window_id, zoomed->bytes, zoomed->width, zoomed->height, zoomed->window_left,
                            zoomed->window_top, zoomed->window_width, zoomed->window_height});
  // The region is recorded in the coordinates of the picture it was cut from, while width and
  // height are those of the new one.
  json::Object detail{{"action", "zoom"},
                      {"height", zoomed->height},
                      {"region", json::Array{json::Value(region->x1), json::Value(region->y1),
                                             json::Value(region->x2), json::Value(region->y2)}},
                      {"retained", false},
                      {"sha256", json::Value(sha256)},
                      {"width", zoomed->width}};
  json::Object result{{"_image_base64", json::Value(base::text::base64_encode(zoomed->bytes))},
                      {"action", "zoom"},
                      {"height", zoomed->height},
                      {"media_type", json::Value(zoomed->media_type)},
                      {"sha256", json::Value(sha256)},
                      {"width", zoomed->width}};
  co_return co_await finish(c, window->window_id, std::move(detail), std::move(result));
}

}  // namespace

// The display size follows the last capture, so the definition changes after a screenshot or a
// zoom and should be asked for anew, not cached. Before the first capture it gives the default
// size.
llm::ToolDefinition ComputerTool::definition() const {
  const auto capture = state_->last_capture();
  return {std::string(kTool),
          "Anthropic computer-use actions against the active granted Windows application window. Prefer "
          "computer_accessibility_* when the UI tree is dense; use this tool for screenshot-driven "
          "click/type/scroll/key. Coordinates are relative to the last screenshot of that window.",
          llm::NativeToolSpec{std::string(kComputerToolType), capture ? capture->width : kDefaultDisplayWidth,
                         capture ? capture->height : kDefaultDisplayHeight, true},
          input_schema()};
}

base::rt::Task<ToolResult> ComputerTool::call(const ToolContext& context, json::Value arguments) const {
  // First of all, so that a stopped run does not even query the desktop.
  if (auto stopped = killswitch_denial(*state_, context)) co_return fail(std::move(*stopped));
  auto status = backend_->desktop_status();
  if (!status || !status->available) {
    // The text is the error of the status query if that failed, else the reason given for the
    // desktop being unavailable, else a standard text. Either way the refusal is recorded with
    // "desktop" as its target, since no window is known yet.
    std::string message = !status ? std::move(status.error())
                                  : status->reason.value_or(std::string(computer::texts::kUnavailableOnDesktop));
    co_return fail(co_await record_outcome(context, std::string(kTool), std::string("desktop"),
                                           std::string(outcomes::kDesktopUnavailable), std::move(message)));
  }
  auto action = require_action(arguments.find("action"));
  if (!action) co_return fail(std::move(action.error()));

  const Call c{*backend_, *state_, context, arguments};
  const std::string& a = *action;
  if (a == "screenshot") co_return co_await screenshot(c);
  if (a == "left_click") co_return co_await click(c, a, MouseButton::left, 1);
  if (a == "right_click") co_return co_await click(c, a, MouseButton::right, 1);
  if (a == "middle_click") co_return co_await click(c, a, MouseButton::middle, 1);
  if (a == "double_click") co_return co_await click(c, a, MouseButton::left, 2);
  if (a == "triple_click") co_return co_await click(c, a, MouseButton::left, 3);
  if (a == "mouse_move") co_return co_await mouse_move(c);
  if (a == "left_click_drag") co_return co_await left_click_drag(c);
  if (a == "type") co_return co_await type(c);
  if (a == "key") co_return co_await key(c);
  if (a == "scroll") co_return co_await scroll(c);
  if (a == "wait") co_return co_await wait(c);
  if (a == "zoom") co_return co_await zoom(c);
  // Reached when the name matches none of the handlers above; the reply quotes it back to the
  // model.
  co_return fail(fmt::format(fmt::runtime(kUnsupportedAction), a));
}

}  // namespace edge::tools::computer_tools
