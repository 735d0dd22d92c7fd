// The computer tools: observe and drive the windows of the applications that a run's grants name, through the
// one computer backend. They share one set of rules:
//
// - the kill-switch gate: while the shared state's stop flag is set, or the run is cancelled, they do not act
//   (the flag is read first, the run's token only when it is clear);
// - the application gate: every window a tool touches is resolved afresh and checked against the run's
//   application grants for one capability;
// - the audit protocol: an allowed-action record before each click, drag, typing, key press and control
//   invocation, appended and awaited before the backend is asked to act; an outcome record after the refusals
//   and failures that each tool names; a success record after every completed call. Images and typed text
//   never enter the log, only their digests.
//
// Every JSON object these tools build keeps its members in ascending key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/rt/task.hpp"
#include "edge-core/computer/backend.hpp"
#include "edge-core/tools/computer_control.hpp"
#include "edge-core/tools/tool.hpp"

namespace edge::tools::computer_tools {

// The encoded size above which a screenshot is refused; exactly this size passes.
inline constexpr std::size_t kMaxEncodedCapture = 10'485'760;
inline constexpr std::size_t kMaxTypedCharacters = 1000;

namespace texts {
inline constexpr std::string_view kActionsStopped = "computer actions are stopped";
inline constexpr std::string_view kActionCancelled = "computer action cancelled";
inline constexpr std::string_view kObservationStoppedByKillSwitch = "computer observation is stopped by the kill switch";
inline constexpr std::string_view kActionsStoppedByKillSwitch = "computer actions are stopped by the kill switch";
inline constexpr std::string_view kWindowIdRequired = "window_id is required";
inline constexpr std::string_view kNodePathRequired = "node_path is required";
inline constexpr std::string_view kTextRequired = "text is required";
inline constexpr std::string_view kTextLength = "text must contain 1..=1000 characters";
inline constexpr std::string_view kCaptureTooLarge = "encoded capture exceeds 10 MiB";
inline constexpr std::string_view kGrantedApplications = "granted applications";
// Added to the descriptions of the tools that observe windows where the backend sees only X11 clients'.
inline constexpr std::string_view kX11WindowsOnly =
    " In this session only X11 (XWayland) windows are visible; native Wayland windows are not listed.";
}  // namespace texts

// Outcome words of the records.
namespace outcomes {
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kAllowedByGrant = "allowed_by_grant";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kSuppressedKillswitch = "suppressed_killswitch";
inline constexpr std::string_view kStaleWindow = "stale_window";
inline constexpr std::string_view kCaptureFailed = "capture_failed";
inline constexpr std::string_view kCaptureTooLarge = "capture_too_large";
inline constexpr std::string_view kHostError = "host_error";
inline constexpr std::string_view kActionFailed = "action_failed";
inline constexpr std::string_view kObservationFailed = "observation_failed";
inline constexpr std::string_view kPasswordTargetDenied = "password_target_denied";
inline constexpr std::string_view kDesktopUnavailable = "desktop_unavailable";
}  // namespace outcomes

// The computer tool's `action` argument (nullptr when the call has none). Only a JSON string counts; anything
// else gives "action is required".
std::expected<std::string, std::string> require_action(const base::json::Value* action);

// An optional numeric argument as a double: integers are converted, and an absent value or one of any other
// JSON type (a number written as a string included) gives none.
std::optional<double> number_arg(const base::json::Value* value);

// Whether the state's stop flag is set or, when it is clear, the run is cancelled.
bool is_stopped(const ComputerToolState& state, const ToolContext& context);
// Nothing when the tools may act, else "computer actions are stopped".
std::optional<std::string> killswitch_denial(const ComputerToolState& state, const ToolContext& context);

// "denied ({code}): {subject}".
std::string denial_text(const policy::PolicyDenial& denial);

// Records a failed or refused action (detail {"error": error}) and gives the text the call fails with: `error`
// when the record was written, the audit's error text otherwise.
base::rt::Task<std::string> record_outcome(const ToolContext& context, std::string action, std::string target,
                                           std::string outcome, std::string error);

// Appends the allowed-action record of an action about to run on a window (action "computer_action", outcome
// "allowed_by_grant", detail {action_id, action, target}) and gives its new action id, or the audit's error
// text, in which case the caller must not act.
base::rt::Task<std::expected<std::string, std::string>> record_allowed(const ToolContext& context,
                                                                       std::string window_id, std::string action,
                                                                       const computer::UiaNode& target);

// The arguments' `window_id`: a string member (empty passes), else "window_id is required".
std::expected<std::string, std::string> require_window_id(const base::json::Value& arguments);
// `window_id`, then `node_path`, both strings.
std::expected<std::pair<std::string, std::string>, std::string> require_node_args(const base::json::Value& arguments);

struct ImagePoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ImagePoint&) const = default;
};
struct ImageRegion {
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;
  std::int32_t x2 = 0;
  std::int32_t y2 = 0;
  bool operator==(const ImageRegion&) const = default;
};

// A JSON number as a signed 32-bit coordinate: integers as 64-bit values, fractions truncated toward zero
// and saturated at the 64-bit limits, then the low 32 bits.
std::int32_t coordinate_from_number(const base::json::Value& number);
// `[x, y]` under `key`.
std::expected<ImagePoint, std::string> read_point(const base::json::Value& arguments, std::string_view key);
// `[x1, y1, x2, y2]` under `key`.
std::expected<ImageRegion, std::string> read_region(const base::json::Value& arguments, std::string_view key);

// The control that stands for a point in a picture in the allowed-action record.
computer::UiaNode coordinate_target(std::string name);

// A window in audit details: window_id, title, process_id, executable. Fails for an executable path that is
// not UTF-8 text.
base::json::Result<base::json::Value> window_json(const computer::WindowIdentity& window);
base::json::Result<base::json::Value> windows_json_list(std::span<const computer::WindowIdentity> windows);
// The windows that the run's grants open for observation, in their order; the others are dropped silently.
std::vector<computer::WindowIdentity> filter_granted_windows(const ToolContext& context,
                                                             std::vector<computer::WindowIdentity> windows);

// "computer_windows": the visible windows of the granted applications.
class ComputerWindowsTool final : public Tool {
 public:
  explicit ComputerWindowsTool(std::shared_ptr<computer::ComputerBackend> backend) : backend_(std::move(backend)) {}
  llm::ToolDefinition definition() const override;
  base::rt::Task<ToolResult> call(const ToolContext& context, base::json::Value arguments) const override;

 private:
  std::shared_ptr<computer::ComputerBackend> backend_;
};

// The two window tools that hold the shared state: "computer_capture_window" takes one window's pixels as a PNG,
// which becomes the state's last capture; "computer_activate_window" brings one window to the foreground and makes
// it the active window.
llm::ToolDefinition capture_window_definition();
llm::ToolDefinition activate_window_definition();
base::rt::Task<ToolResult> computer_capture_window(computer::ComputerBackend& backend, ComputerToolState& state,
                                                   const ToolContext& context, base::json::Value arguments);
base::rt::Task<ToolResult> computer_activate_window(computer::ComputerBackend& backend, ComputerToolState& state,
                                                    const ToolContext& context, base::json::Value arguments);

// The four accessibility tools. The tree tool observes only and never consults the stop flag.
llm::ToolDefinition accessibility_tree_definition();
llm::ToolDefinition click_control_definition();
llm::ToolDefinition type_text_definition();
llm::ToolDefinition invoke_control_definition();

base::rt::Task<ToolResult> computer_accessibility_tree(computer::ComputerBackend& backend, const ToolContext& context,
                                                       base::json::Value arguments);
base::rt::Task<ToolResult> computer_click_control(computer::ComputerBackend& backend, ComputerToolState& state,
                                                  const ToolContext& context, base::json::Value arguments);
base::rt::Task<ToolResult> computer_type_text(computer::ComputerBackend& backend, ComputerToolState& state,
                                              const ToolContext& context, base::json::Value arguments);
base::rt::Task<ToolResult> computer_invoke_control(computer::ComputerBackend& backend, ComputerToolState& state,
                                                   const ToolContext& context, base::json::Value arguments);

class AccessibilityTreeTool final : public Tool {
 public:
  explicit AccessibilityTreeTool(std::shared_ptr<computer::ComputerBackend> backend) : backend_(std::move(backend)) {}
  llm::ToolDefinition definition() const override { return accessibility_tree_definition(); }
  base::rt::Task<ToolResult> call(const ToolContext& context, base::json::Value arguments) const override {
    return computer_accessibility_tree(*backend_, context, std::move(arguments));
  }

 private:
  std::shared_ptr<computer::ComputerBackend> backend_;
};

// The definition of a tool that observes windows, with what the backend cannot see said in its description.
llm::ToolDefinition observing(llm::ToolDefinition definition, const computer::ComputerBackend& backend);

// A tool that holds the backend and the shared state; the tools of this kind differ only in their definition
// and their call, and whether they observe windows.
template <llm::ToolDefinition (*Definition)(),
          base::rt::Task<ToolResult> (*Call)(computer::ComputerBackend&, ComputerToolState&, const ToolContext&,
                                             base::json::Value),
          bool Observes = false>
class StatefulComputerTool final : public Tool {
 public:
  StatefulComputerTool(std::shared_ptr<computer::ComputerBackend> backend, std::shared_ptr<ComputerToolState> state)
      : backend_(std::move(backend)), state_(std::move(state)) {}
  llm::ToolDefinition definition() const override {
    if constexpr (Observes) return observing(Definition(), *backend_);
    return Definition();
  }
  base::rt::Task<ToolResult> call(const ToolContext& context, base::json::Value arguments) const override {
    return Call(*backend_, *state_, context, std::move(arguments));
  }

 private:
  std::shared_ptr<computer::ComputerBackend> backend_;
  std::shared_ptr<ComputerToolState> state_;
};

using ComputerCaptureWindowTool = StatefulComputerTool<capture_window_definition, computer_capture_window, true>;
using ComputerActivateWindowTool = StatefulComputerTool<activate_window_definition, computer_activate_window>;
using ClickControlTool = StatefulComputerTool<click_control_definition, computer_click_control>;
using TypeTextTool = StatefulComputerTool<type_text_definition, computer_type_text>;
using InvokeControlTool = StatefulComputerTool<invoke_control_definition, computer_invoke_control>;

}  // namespace edge::tools::computer_tools
