/*
 * Drives the computer tools against a simulated desktop and checks three things together: the
 * result or error text, the audit records written, and how often chosen backend operations ran.
 * The argument readers are tested first on plain JSON values, with no desktop. The tool tests are
 * mostly tables of cases, where a setup step changes the desktop, the grants, the stop flag or the
 * run's token, the named tool is then called, and an optional last step inspects what the shared
 * state holds. The separate tests cover what a table row cannot express: descriptions, the
 * denylist, the capture limit and a broken audit log. Expected JSON is compared as text, so member
 * order and record order matter.
 */
#include "edge-core/tools/window_tools.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "base/crypto/digest.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/base64.hpp"
#include "edge-core/computer/texts.hpp"
#include "tests/support/computer_desktop.hpp"

namespace edge::tools::computer_tools {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using test_support::ComputerDesktop;

TEST(RequireAction, OnlyAStringCounts) {
  const Value click("click");
  EXPECT_EQ(require_action(&click), "click");
  // An empty string is still a string and comes back unchanged, so a caller that needs a known
  // action has to reject it itself.
  const Value empty("");
  EXPECT_EQ(require_action(&empty), "");

  // The last entry is an object with an "action" member. It is refused too, because the function
  // takes the member's value and does not search inside what it is given.
  const Value others[] = {Value(), Value(3), Value(true), Value(base::json::Array{Value("click")}),
                          Value(base::json::Object{{"action", Value("click")}})};
  for (const auto& other : others) EXPECT_EQ(require_action(&other).error(), "action is required");
  // A null pointer stands for an absent argument and gives the same text as a value of the wrong
  // type.
  EXPECT_EQ(require_action(nullptr).error(), "action is required");
}

TEST(NumberArg, NumbersOfEveryKind) {
  EXPECT_EQ(number_arg(nullptr), std::nullopt);
  // The unsigned 64-bit maximum has no exact double. Both the conversion and the literal
  // 18446744073709551615.0 round to 2^64, which is why an exact comparison holds. The string "5"
  // gives none, since text is not parsed as a number.
  const std::pair<Value, std::optional<double>> cases[] = {
      {Value(5), 5.0},
      {Value(-2), -2.0},
      {Value(0.25), 0.25},
      {Value(std::numeric_limits<std::uint64_t>::max()), 18446744073709551615.0},
      {Value("5"), std::nullopt},
      {Value(), std::nullopt},
      {Value(true), std::nullopt},
      {Value(base::json::Array{Value(1)}), std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(number_arg(&value), want);
}


// The readers check the container first, then the element count, then each element, and an
// element's error names its index. The table rows pin one error for each of those stages.
TEST(ComputerToolArguments, PointsRegionsAndNodeArguments) {
  struct Case {
    std::string args;
    std::string key;
    std::string want;  // "x,y[,x2,y2]" or the error
  };
  // Conversion goes through 64 bits and keeps the low 32. 10.9 truncates to 10 and -0.5 to 0;
  // 4294967297 is 2^32 + 1, so 1 remains. 18446744073709551615 has all 64 bits set and reads as
  // -1. 1e300 saturates at the largest 64-bit value, whose low 32 bits are all ones, again -1,
  // while -1e300 saturates at the smallest, whose low 32 bits are zero.
  const Case points[] = {
      {R"({"coordinate":[10.9,-3.2]})", "coordinate", "10,-3"},
      {R"({"coordinate":[-0.5,7]})", "coordinate", "0,7"},
      {R"({"coordinate":[4294967297,-4294967297]})", "coordinate", "1,-1"},
      {R"({"coordinate":[18446744073709551615,1e300]})", "coordinate", "-1,-1"},
      {R"({"coordinate":[-1e300,0]})", "coordinate", "0,0"},
      {R"({"coordinate":[1]})", "coordinate", "coordinate must be [x, y]"},
      {R"({"coordinate":[1,2,3]})", "coordinate", "coordinate must be [x, y]"},
      {R"({"coordinate":["1",2]})", "coordinate", "coordinate[0] must be a number"},
      {R"({"coordinate":[1,null]})", "coordinate", "coordinate[1] must be a number"},
      {R"({"coordinate":{"x":1}})", "coordinate", "coordinate is required"},
      {R"({})", "start_coordinate", "start_coordinate is required"},
  };
  for (const auto& c : points) {
    // The parse result is dereferenced unchecked, so each row's args must be valid JSON; a
    // malformed row would be undefined behaviour instead of a failed expectation.
    auto p = read_point(*base::json::parse(c.args), c.key);
    // Value and error are folded into one string, so a row states one expectation and an
    // unexpected error shows its own text in the failure.
    EXPECT_EQ(p ? fmt::format("{},{}", p->x, p->y) : p.error(), c.want) << c.args;
  }
  // The first row has x2 = -2 to the left of x1 = 0 and still passes: corners are neither ordered
  // nor range-checked here, so code that uses a region must not assume x1 <= x2.
  const Case regions[] = {
      {R"({"region":[0,1,-2,3.7]})", "region", "0,1,-2,3"},
      {R"({"region":[0,1,"2",3]})", "region", "region[2] must be a number"},
      {R"({"region":[0,1,2]})", "region", "region must be [x1,y1,x2,y2]"},
      {R"({"region":null})", "region", "region is required"},
  };
  for (const auto& c : regions) {
    auto r = read_region(*base::json::parse(c.args), c.key);
    EXPECT_EQ(r ? fmt::format("{},{},{},{}", r->x1, r->y1, r->x2, r->y2) : r.error(), c.want) << c.args;
  }
  // window_id is checked before node_path, so a call that lacks both is told about window_id.
  // Empty strings pass for both, which gives "|" here; they are refused later, when the window or
  // the node is looked up.
  const std::pair<std::string, std::string> nodes[] = {
      {R"({})", "window_id is required"},
      {R"({"node_path":"0"})", "window_id is required"},
      {R"({"window_id":7,"node_path":"0"})", "window_id is required"},
      {R"({"window_id":"w"})", "node_path is required"},
      {R"({"window_id":"w","node_path":["0"]})", "node_path is required"},
      {R"({"window_id":"","node_path":""})", "|"},
      {R"({"window_id":"w","node_path":"0/1","extra":1})", "w|0/1"},
  };
  for (const auto& [args, want] : nodes) {
    auto n = require_node_args(*base::json::parse(args));
    EXPECT_EQ(n ? n->first + "|" + n->second : n.error(), want) << args;
  }
  // A point has no real control behind it, so its bounds are all zero and its node path is the
  // word "coordinate". The raw strings use the delimiter x because the name ends in a parenthesis
  // followed by a quote, which would close a plain raw string early.
  EXPECT_EQ(base::json::to_string(coordinate_target("left_click at image (1,2)").serialize()),
            R"x({"automation_id":"","bounds":{"bottom":0,"left":0,"right":0,"top":0},"can_invoke":false,)x"
            R"x("control_type":"coordinate","enabled":true,"keyboard_focusable":false,"name":"left_click at image (1,2)",)x"
            R"x("node_path":"coordinate","offscreen":false,"password":false})x");
}

// Builds the tool that a table row names around the given desktop's backend and state, so the
// row's setup and checks act on the same objects as the tool. The listing and tree tools take the
// backend alone, as they hold no shared state. An unknown name gives a null pointer, so a new tool
// needs a branch here before a row can use it.
std::shared_ptr<const Tool> make_tool(const ComputerDesktop& d, std::string_view name) {
  if (name == "computer_windows") return std::make_shared<ComputerWindowsTool>(d.backend);
  if (name == "computer_capture_window") return std::make_shared<ComputerCaptureWindowTool>(d.backend, d.state);
  if (name == "computer_activate_window") return std::make_shared<ComputerActivateWindowTool>(d.backend, d.state);
  if (name == "computer_accessibility_tree") return std::make_shared<AccessibilityTreeTool>(d.backend);
  if (name == "computer_click_control") return std::make_shared<ClickControlTool>(d.backend, d.state);
  if (name == "computer_type_text") return std::make_shared<TypeTextTool>(d.backend, d.state);
  if (name == "computer_invoke_control") return std::make_shared<InvokeControlTool>(d.backend, d.state);
  return nullptr;
}

// The window as it appears in results and in audit details alike, with keys in ascending order.
// $APPS takes the place of the desktop's application directory, which can differ between runs. The
// id's digits are the hexadecimal handle, so win32:1a is the window that setups address as 0x1a.
const std::string kEditorJson =
    R"({"executable":"$APPS/editor","process_id":100,"title":"Login","window_id":"win32:1a"})";
const std::string kNotesJson = R"({"executable":"$APPS/notes","process_id":200,"title":"Notes","window_id":"win32:2b"})";

// Sets the shared state's flag and leaves the run's token alone. Activation tells the two apart,
// so rows must pick the one they mean.
void stop(ComputerDesktop& d) { d.state->stop(); }
// Cancels the run's token while the stop flag stays clear, which reaches the second half of the
// gate.
void cancel(ComputerDesktop& d) { d.context.cancel.cancel(); }
void lock(ComputerDesktop& d) { d.desktop->set_locked(true); }

// The two stateful tools place their gates differently. Capture refuses a set flag and a cancelled
// run alike before it resolves the window. Activation looks at the flag alone at first, resolves
// and checks the window, and consults the token just before acting, so a cancelled run shows one
// resolve and no activation.
TEST(WindowTools, ListCaptureAndActivate) {
  // The backend's own text for a locked desktop. The same condition is recorded under different
  // outcomes: host_error for the listing, but stale_window for a capture, because there the
  // resolve step is what fails.
  const std::string locked = std::string(computer::texts::kDesktopLocked);
  // A row gives its title, the tool, the arguments, the wanted result or "error: " text, the audit
  // records as action, target, outcome and detail, then optionally a setup, expected backend call
  // counts and a final check. An empty {} skips a setup or the counts to reach a later field.
  const test_support::ToolCase cases[] = {
      {"the granted windows, in the desktop's order; stopped or not", "computer_windows", "{}",
       "[" + kEditorJson + "," + kNotesJson + "]",
       {"computer_windows granted applications ok {\"count\":2,\"windows\":[" + kEditorJson + "," + kNotesJson +
        "]}"},
       stop},
      {"no granted window is open", "computer_windows", R"({"ignored":1})", "[]",
       {R"(computer_windows granted applications ok {"count":0,"windows":[]})"},
       [](ComputerDesktop& d) {
         // Both granted windows go, but win32:3c, which has no grant, stays open. The empty list
         // therefore comes from filtering and not from an empty desktop.
         d.desktop->remove_window(0x1a);
         d.desktop->remove_window(0x2b);
       }},
      {"a grant without observe_windows hides its windows, and nothing records that", "computer_windows", "{}",
       "[" + kNotesJson + "]",
       {"computer_windows granted applications ok {\"count\":1,\"windows\":[" + kNotesJson + "]}"},
       [](ComputerDesktop& d) {
         // The first grant is the editor's. It keeps capture_window but loses observe_windows, so
         // the listing drops the window even though its application still has a grant.
         d.context.grants.applications[0].capabilities = {ComputerDesktop::Capability::capture_window};
       }},
      {"a locked desktop is a host error", "computer_windows", "{}", "error: " + locked,
       {"computer_windows computer_windows host_error {\"error\":\"" + locked + "\"}"}, lock},

      {"a capture of a granted window", "computer_capture_window", R"({"window_id":"win32:2b"})",
       R"({"_image_base64":"$PNG","height":300,"media_type":"image/png","sha256":"$SHA","width":400,"window":)" +
           kNotesJson + "}",
       {R"(computer_capture_window win32:2b ok {"encoded_bytes":1000,"height":300,"media_type":"image/png",)"
        R"("retained":false,"sha256":"$SHA","width":400,"window":)" +
        kNotesJson + "}"},
       [](ComputerDesktop& d) { d.backend->capture_size(1000); },
       {},
       [](ComputerDesktop& d) {
         // The audit record says "retained":false, yet the state does keep the picture. The log
         // describes what it stores itself, while the state holds the bytes and the window's size
         // until something replaces them.
         auto last = d.state->last_capture();
         ASSERT_TRUE(last);
         EXPECT_EQ(last->window_id, "win32:2b");
         EXPECT_EQ(last->bytes, std::vector<std::uint8_t>(1000, 0x5a));
         EXPECT_EQ(last->window_width, 400);
         // A capture also makes its window the active one, although nothing was brought to the
         // foreground.
         EXPECT_EQ(d.state->active_window(), "win32:2b");
       }},
      {"window_id of another type", "computer_capture_window", R"({"window_id":26})", "error: window_id is required",
       {}, {}, {{"resolve_window", 0}}},
      {"stopped: refused before the window is resolved", "computer_capture_window", R"({"window_id":"win32:2b"})",
       "error: computer observation is stopped by the kill switch",
       {R"(computer_capture_window win32:2b suppressed_killswitch {"error":"computer observation is stopped by the kill switch"})"},
       stop, {{"resolve_window", 0}}},
      {"a cancelled run likewise", "computer_capture_window", R"({"window_id":"win32:2b"})",
       "error: computer observation is stopped by the kill switch",
       {R"(computer_capture_window win32:2b suppressed_killswitch {"error":"computer observation is stopped by the kill switch"})"},
       cancel, {{"resolve_window", 0}}},
      {"a window that closed", "computer_capture_window", R"({"window_id":"win32:ff"})",
       "error: window no longer exists",
       {R"(computer_capture_window win32:ff stale_window {"error":"window no longer exists"})"}},
      {"a locked desktop fails at the resolve step", "computer_capture_window", R"({"window_id":"win32:2b"})",
       "error: " + locked, {"computer_capture_window win32:2b stale_window {\"error\":\"" + locked + "\"}"}, lock},
      {"a window without a grant", "computer_capture_window", R"({"window_id":"win32:3c"})",
       "error: denied (no_application_grant:capture_window): $APPS/other",
       {R"(computer_capture_window win32:3c denied {"error":"denied (no_application_grant:capture_window): $APPS/other"})"},
       {}, {{"capture_window", 0}}},
      {"a grant whose path differs only in letter case", "computer_capture_window", R"({"window_id":"win32:1a"})",
       "error: denied (no_application_grant:capture_window): $APPS/editor",
       {R"(computer_capture_window win32:1a denied {"error":"denied (no_application_grant:capture_window): $APPS/editor"})"},
       [](ComputerDesktop& d) {
         // The directory is made canonical so that the file name's first letter is the one
         // difference from the running program's path. With "Editor" granted, "editor" is refused,
         // so the paths are compared with regard to case.
         d.context.grants.applications = {
             {std::filesystem::canonical(d.apps()) / "Editor", {ComputerDesktop::Capability::capture_window}}};
       }},
      {"the backend cannot capture", "computer_capture_window", R"({"window_id":"win32:2b"})",
       "error: window content is protected from capture",
       {R"(computer_capture_window win32:2b capture_failed {"error":"window content is protected from capture"})"},
       [](ComputerDesktop& d) { d.desktop->update_window(0x2b, [](auto& w) { w.display_affinity = 0x11; }); }},

      {"activation", "computer_activate_window", R"({"window_id":"win32:1a"})", kEditorJson,
       {"computer_activate_window win32:1a ok {\"after\":" + kEditorJson + ",\"before\":" + kEditorJson + "}"},
       [](ComputerDesktop& d) { d.desktop->set_foreground(0x2b); },
       {},
       [](ComputerDesktop& d) {
         // The setup put the other window in front, so both checks depend on a real change. The
         // record's before and after are equal all the same, because a window's JSON does not say
         // whether it is in the foreground.
         EXPECT_EQ(d.state->active_window(), "win32:1a");
         EXPECT_EQ(d.desktop->current_foreground(), 0x1au);
       }},
      {"stopped: the first gate, flag only", "computer_activate_window", R"({"window_id":"win32:1a"})",
       "error: computer actions are stopped by the kill switch",
       {R"(computer_activate_window win32:1a suppressed_killswitch {"error":"computer actions are stopped by the kill switch"})"},
       stop, {{"resolve_window", 0}}},
      {"only the run cancelled: resolved and checked first", "computer_activate_window", R"({"window_id":"win32:1a"})",
       "error: computer action cancelled",
       {R"(computer_activate_window win32:1a suppressed_killswitch {"error":"computer action cancelled"})"}, cancel,
       {{"resolve_window", 1}, {"activate_window", 0}}},
      {"a grant without activate_window", "computer_activate_window", R"({"window_id":"win32:2b"})",
       "error: denied (no_application_grant:activate_window): $APPS/notes",
       {R"(computer_activate_window win32:2b denied {"error":"denied (no_application_grant:activate_window): $APPS/notes"})"}},
      {"a failed activation leaves the active window", "computer_activate_window", R"({"window_id":"win32:1a"})",
       "error: the window manager refused foreground activation",
       {R"(computer_activate_window win32:1a action_failed {"error":"the window manager refused foreground activation"})"},
       [](ComputerDesktop& d) {
         // Starts with the other window active, so that a tool which updated the state before the
         // backend succeeded would be caught by the final check.
         d.state->set_active_window("win32:2b");
         d.desktop->set_foreground(0x2b);
         // All three ways in which the simulated window can accept activation are switched off;
         // with one left on, the request might still succeed.
         d.desktop->update_window(0x1a, [](auto& w) { w.accepts_request = w.accepts_force = w.accepts_switch = false; });
       },
       {},
       [](ComputerDesktop& d) { EXPECT_EQ(d.state->active_window(), "win32:2b"); }},
      {"a missing window id", "computer_activate_window", "{}", "error: window_id is required", {}},
  };
  test_support::run_tool_cases(cases, make_tool);
}

TEST(WindowTools, InAWaylandSessionTheObservingToolsSayThatOnlyX11WindowsAreListed) {
  // Written out in full instead of taken from the texts constant, so a change of the wording has
  // to be made here as well. The leading space separates it from the description it is appended
  // to.
  const std::string note = " In this session only X11 (XWayland) windows are visible; native Wayland windows are not listed.";
  for (const bool x11_only : {false, true}) {
    ComputerDesktop d;
    // A backend of its own over the same desktop and bus, because the X11 limitation is fixed when
    // the backend is constructed.
    auto backend = std::make_shared<computer::DesktopComputerBackend>(d.desktop, d.bus, x11_only);
    const ComputerWindowsTool windows(backend);
    const ComputerCaptureWindowTool capture(backend, d.state);
    const ComputerActivateWindowTool activate(backend, d.state);
    // The activation tool comes from the same template as the capture tool but leaves Observes at
    // false, so its description must stay free of the note even on a limited backend.
    for (const auto& [tool, observes] :
         {std::pair<const Tool*, bool>{&windows, true}, {&capture, true}, {&activate, false}}) {
      const auto description = tool->definition().description;
      EXPECT_EQ(description.ends_with(note), x11_only && observes) << description;
      // The suffix check alone would miss a mention elsewhere in the text, so this also looks for
      // the word at any position.
      EXPECT_EQ(description.find("Wayland") != std::string::npos, x11_only && observes) << description;
    }
    // The listing is the same JSON array either way.
    auto listed = d.call(windows, Object{});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(test_support::normalized(d, base::json::to_string(*listed)), "[" + kEditorJson + "," + kNotesJson + "]");
  }
}

// The grant names the very program that is refused, which shows that a grant cannot lift a
// denylist entry.
TEST(WindowTools, ADenylistedProgramIsRefusedWhateverItsGrant) {
  ComputerDesktop d;
  // The program must exist on disk, since the expected error is built from its canonical path and
  // std::filesystem::canonical fails for a missing file.
  std::filesystem::create_directories(d.home() / ".ssh");
  std::ofstream(d.home() / ".ssh/agent") << "x";
  d.add_window(0x4d, "Agent", 400, d.home() / ".ssh/agent", {0, 0, 100, 100});
  // Grants observe_windows and not activate_window. The refusal below nevertheless says
  // application_denylisted instead of no_application_grant:activate_window, so the denylist is
  // consulted before the capability.
  d.context.grants.applications.push_back({d.home() / ".ssh/agent", {ComputerDesktop::Capability::observe_windows}});
  ComputerWindowsTool windows(d.backend);
  auto listed = d.call(windows, Object{});
  ASSERT_TRUE(listed) << listed.error();
  // The listing succeeds and leaves the window out; a refused window is not an error for this
  // tool.
  EXPECT_EQ(base::json::to_string(*listed).find("Agent"), std::string::npos);
  ComputerActivateWindowTool activate(d.backend, d.state);
  auto r = d.call(activate, Object{{"window_id", "win32:4d"}});
  ASSERT_FALSE(r);
  // The code carries no capability after a colon, unlike a missing grant, because the denylist
  // applies to the program as a whole.
  EXPECT_EQ(r.error(), "denied (application_denylisted): " + std::filesystem::canonical(d.home() / ".ssh/agent").string());
}

TEST(WindowTools, TheCaptureLimitIsTenMebibytes) {
  // Runs the limit itself, 10485760 bytes, and one byte more, to pin the comparison as strictly
  // greater.
  for (const std::size_t size : {kMaxEncodedCapture, kMaxEncodedCapture + 1}) {
    ComputerDesktop d;
    d.backend->capture_size(size);
    ComputerCaptureWindowTool tool(d.backend, d.state);
    auto r = d.call(tool, Object{{"window_id", "win32:2b"}});
    const auto records = d.records();
    // Success and refusal each leave exactly one record. A capture writes no allowed-action record
    // first, as it changes nothing on the desktop.
    ASSERT_EQ(records.size(), 1u);
    if (size == kMaxEncodedCapture) {
      ASSERT_TRUE(r) << r.error();
      // The simulated backend fills a capture of the requested size with the byte 0x5a, so the
      // expected digest and base64 text can be computed here independently.
      const std::vector<std::uint8_t> bytes(size, 0x5a);
      EXPECT_EQ(r->find("sha256")->as_string(), base::crypto::sha256_hex(bytes));
      // The caller gets the whole picture: 10485760 bytes become 13981016 base64 characters.
      // Against that, the bound of 1000 characters on the log line leaves no room for the image.
      EXPECT_EQ(r->find("_image_base64")->as_string(), base::text::base64_encode(bytes));
      EXPECT_EQ(records[0].event.detail.find("encoded_bytes")->as_u64(), 10'485'760u);
      // Neither the picture nor its base64 form reaches the log.
      EXPECT_LT(records[0].to_line().size(), 1000u);
      EXPECT_TRUE(d.state->last_capture());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "encoded capture exceeds 10 MiB");
      EXPECT_EQ(records[0].event.outcome, "capture_too_large");
      // The size is checked before the state is touched, so a refused picture becomes neither the
      // last capture nor a reason to change the active window. Both are unset because the desktop
      // is new for each size.
      EXPECT_FALSE(d.state->last_capture());
      EXPECT_FALSE(d.state->active_window());
    }
  }
}

// A result that could not be recorded is withheld from the caller, for a success, a listing and a
// refusal alike.
TEST(WindowTools, AFailedAuditReplacesTheResult) {
  ComputerDesktop d;
  // Must come before the calls, as it makes the appends that follow fail.
  d.break_audit();
  ComputerCaptureWindowTool capture(d.backend, d.state);
  auto r = d.call(capture, Object{{"window_id", "win32:2b"}});
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the rest of the text comes from the underlying failure.
  EXPECT_TRUE(r.error().starts_with("audit failed: ")) << r.error();
  // The capture passed every check, so it is remembered even though its record is missing.
  EXPECT_EQ(d.state->active_window(), "win32:2b");

  ComputerWindowsTool windows(d.backend);
  r = d.call(windows, Object{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("audit failed: ")) << r.error();

  // A refusal's own text gives way to the audit's error.
  r = d.call(capture, Object{{"window_id", "win32:3c"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("audit failed: ")) << r.error();
}

// Used for the tree, for the target in results and for the target in both audit records, so these
// places must serialize a control identically. It can be invoked but takes no keyboard focus,
// which the typing case on it relies on.
const std::string kButtonJson =
    R"({"automation_id":"sign-in","bounds":{"bottom":90,"left":110,"right":200,"top":60},"can_invoke":true,)"
    R"("control_type":"button","enabled":true,"keyboard_focusable":false,"name":"Sign in","node_path":"0/0/0",)"
    R"("offscreen":false,"password":false})";
// The counterpart for typing: an edit control that takes focus and is not a password field.
const std::string kEntryJson =
    R"({"automation_id":"","bounds":{"bottom":130,"left":110,"right":400,"top":100},"can_invoke":true,)"
    R"("control_type":"edit","enabled":true,"keyboard_focusable":true,"name":"User","node_path":"0/0/1",)"
    R"("offscreen":false,"password":false})";

// The nodes come parent first, and a path lists child positions from the root, so 0/0/2 is the
// third child of 0/0. The password entry stays in the list with its name replaced by
// "[protected]", which makes six nodes and one suppressed in the audit record.
const std::string kTreeJson =
    R"({"nodes":[{"automation_id":"","bounds":{"bottom":650,"left":100,"right":900,"top":50},"can_invoke":false,)"
    R"("control_type":"window","enabled":true,"keyboard_focusable":false,"name":"Login","node_path":"0",)"
    R"("offscreen":false,"password":false},)"
    R"({"automation_id":"","bounds":{"bottom":650,"left":100,"right":900,"top":70},"can_invoke":false,)"
    R"("control_type":"control_type_50033","enabled":true,"keyboard_focusable":false,"name":"","node_path":"0/0",)"
    R"("offscreen":false,"password":false},)" +
    kButtonJson + "," + kEntryJson +
    R"(,{"automation_id":"","bounds":{"bottom":170,"left":110,"right":400,"top":140},"can_invoke":false,)"
    R"("control_type":"edit","enabled":true,"keyboard_focusable":true,"name":"[protected]","node_path":"0/0/2",)"
    R"("offscreen":false,"password":true},)"
    R"({"automation_id":"","bounds":{"bottom":200,"left":110,"right":400,"top":180},"can_invoke":false,)"
    R"("control_type":"text","enabled":true,"keyboard_focusable":false,"name":"Hello","node_path":"0/0/3",)"
    R"("offscreen":false,"password":false}],"truncated":false,"window":)" +
    kEditorJson + "}";

// The record that must precede an action on the editor window; the window id is fixed, so it does
// not fit rows for other windows. $ID takes the place of the action id, which is new for each
// action. The outer braces are doubled because fmt reads single ones as placeholders.
std::string allowed(std::string_view capability, const std::string& node) {
  return fmt::format(R"(computer_action win32:1a allowed_by_grant {{"action":"{}","action_id":"$ID","target":{}}})",
                     capability, node);
}

// The tools differ in which refusals they record, and the rows pin that. Invocation logs a stop
// before the window is resolved and a password target; a click refused for the same reasons leaves
// no record. A missing grant is logged by click and typing as reason and rule, and by the tree
// tool as a single error.
TEST(AccessibilityTools, TreeClickTypeAndInvoke) {
  const std::string abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Each emoji is one character but four UTF-8 bytes, so the text has 4000 bytes and 1000
  // characters. It is accepted, which shows that the limit counts characters; a count of bytes, or
  // of UTF-16 units at 2000, would refuse it.
  const std::string emoji_1000 = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\xf0\x9f\x98\x80";
    return s;
  }();
  // An action passes the gate twice, on entry and again after its allowed-action record. The rows
  // that hook uia_resolve_node set the flag or cancel the run between the two: the allowed record
  // is then present, the backend's action count is zero and no success record follows. When the
  // allowed record itself cannot be written, the action is not attempted either.
  const test_support::ToolCase cases[] = {
      {"the tree, with the stop flag set", "computer_accessibility_tree", R"({"window_id":"win32:1a"})", kTreeJson,
       {R"(computer_accessibility_tree win32:1a ok {"nodes":6,"password_nodes_suppressed":1,"truncated":false,"window":)" +
        kEditorJson + "}"},
       stop},
      {"the tree of a closed window", "computer_accessibility_tree", R"({"window_id":"win32:ff"})",
       "error: window no longer exists",
       {R"(computer_accessibility_tree win32:ff stale_window {"error":"window no longer exists"})"}},
      {"an empty window id", "computer_accessibility_tree", R"({"window_id":""})", "error: invalid window id",
       {R"(computer_accessibility_tree  stale_window {"error":"invalid window id"})"}},
      {"the tree of a window without observe_accessibility", "computer_accessibility_tree",
       R"({"window_id":"win32:2b"})", "error: denied (no_application_grant:observe_accessibility): $APPS/notes",
       {R"(computer_accessibility_tree win32:2b denied {"error":"denied (no_application_grant:observe_accessibility): $APPS/notes"})"}},
      {"the tree cannot be read", "computer_accessibility_tree", R"({"window_id":"win32:1a"})", "error: ElementFromHandle: no bus (0x00000003)",
       {R"x(computer_accessibility_tree win32:1a observation_failed {"error":"ElementFromHandle: no bus (0x00000003)"})x"},
       [](ComputerDesktop& d) { d.bus->fail_applications(platform::computer::Error{"GetRegistry", "no bus", 3}); }},

      {"a click", "computer_click_control", R"({"window_id":"win32:1a","node_path":"0/0/0"})",
       R"({"clicked":true,"target":)" + kButtonJson + "}",
       {allowed("pointer_click", kButtonJson),
        R"(computer_click_control win32:1a ok {"action_id":"$ID","target":)" + kButtonJson + R"(,"window":)" +
            kEditorJson + "}"},
       {}, {{"uia_click_control", 1}}},
      {"both arguments missing", "computer_click_control", "{}", "error: window_id is required", {}},
      {"stopped before anything", "computer_click_control", R"({"window_id":"win32:1a","node_path":"0/0/0"})",
       "error: computer actions are stopped", {}, stop, {{"resolve_window", 0}}},
      {"a closed window: the backend's text, no record", "computer_click_control",
       R"({"window_id":"win32:ff","node_path":"0"})", "error: window no longer exists", {}},
      {"a window without pointer_click", "computer_click_control", R"({"window_id":"win32:2b","node_path":"0"})",
       "error: denied by policy (no_application_grant:pointer_click): denied (no_application_grant:pointer_click): "
       "$APPS/notes",
       {R"(computer_click_control win32:2b denied {"reason":"denied (no_application_grant:pointer_click): $APPS/notes",)"
        R"("rule":"no_application_grant:pointer_click"})"}},
      {"an empty node path passes the arguments and fails at the node", "computer_click_control",
       R"({"window_id":"win32:1a","node_path":""})", "error: invalid UIA node path", {}},
      {"a password element", "computer_click_control", R"({"window_id":"win32:1a","node_path":"0/0/2"})",
       "error: actions on password elements are denied", {}},
      {"a disabled control", "computer_click_control", R"({"window_id":"win32:1a","node_path":"0/0/0"})",
       "error: UIA target is not currently actionable", {},
       [](ComputerDesktop& d) { d.bus->update(100, {0, 0, 0}, [](auto& e) { e.states.enabled = false; }); }},
      {"stopped after the allowed-action record", "computer_click_control",
       R"({"window_id":"win32:1a","node_path":"0/0/0"})", "error: computer actions are stopped",
       {allowed("pointer_click", kButtonJson)},
       [](ComputerDesktop& d) { d.backend->after("uia_resolve_node", [&d] { d.state->stop(); }); },
       {{"uia_click_control", 0}}},
      {"the allowed-action record cannot be written", "computer_click_control",
       R"({"window_id":"win32:1a","node_path":"0/0/0"})", "error: audit failed: *", {},
       [](ComputerDesktop& d) { d.break_audit(); }, {{"uia_click_control", 0}}},

      {"typing: the digest is the published SHA-256 of abc", "computer_type_text",
       R"({"window_id":"win32:1a","node_path":"0/0/1","text":"abc"})",
       R"({"characters":3,"text_sha256":"$SHA","typed":true})",
       {allowed("type_text", kEntryJson),
        R"(computer_type_text win32:1a ok {"action_id":"$ID","target":)" + kEntryJson +
            R"(,"text_chars":3,"text_retained":false,"text_sha256":"$SHA","window":)" + kEditorJson + "}"},
       {},
       {{"uia_type_into_control", 1}},
       [&](ComputerDesktop& d) {
         // The expected lines show the digest just as $SHA, so its exact value is compared here,
         // on the last record, which is the success record.
         EXPECT_EQ(d.records().back().event.detail.find("text_sha256")->as_string(), abc_sha);
         // The focus request for node 0/0/1 of process 100 is the last entry in the bus log, so
         // the control was focused for the typing and no later bus operation followed.
         EXPECT_EQ(d.bus->log().back(), "focus 100:0/0/1");
       }},
      {"a thousand emoji", "computer_type_text",
       R"({"window_id":"win32:1a","node_path":"0/0/1","text":")" + emoji_1000 + R"("})",
       R"({"characters":1000,"text_sha256":"$SHA","typed":true})",
       {allowed("type_text", kEntryJson),
        R"(computer_type_text win32:1a ok {"action_id":"$ID","target":)" + kEntryJson +
            R"(,"text_chars":1000,"text_retained":false,"text_sha256":"$SHA","window":)" + kEditorJson + "}"}},
      {"1001 letters", "computer_type_text",
       R"({"window_id":"win32:1a","node_path":"0/0/1","text":")" + std::string(1001, 'a') + R"("})",
       "error: text must contain 1..=1000 characters", {}},
      {"an empty text", "computer_type_text", R"({"window_id":"win32:1a","node_path":"0/0/1","text":""})",
       "error: text must contain 1..=1000 characters", {}},
      {"no text", "computer_type_text", R"({"window_id":"win32:1a","node_path":"0/0/1","text":5})",
       "error: text is required", {}},
      {"a control that takes no focus", "computer_type_text",
       R"({"window_id":"win32:1a","node_path":"0/0/0","text":"abc"})", "error: UIA target is not keyboard-focusable",
       {}},
      {"a password entry", "computer_type_text", R"({"window_id":"win32:1a","node_path":"0/0/2","text":"abc"})",
       "error: actions on password elements are denied", {}},
      {"a window without type_text", "computer_type_text", R"({"window_id":"win32:2b","node_path":"0","text":"a"})",
       "error: denied by policy (no_application_grant:type_text): denied (no_application_grant:type_text): "
       "$APPS/notes",
       {R"(computer_type_text win32:2b denied {"reason":"denied (no_application_grant:type_text): $APPS/notes",)"
        R"("rule":"no_application_grant:type_text"})"}},

      {"an invocation", "computer_invoke_control", R"({"window_id":"win32:1a","node_path":"0/0/0"})",
       R"({"invoked":true,"target":)" + kButtonJson + "}",
       {allowed("invoke_control", kButtonJson),
        R"(computer_invoke_control win32:1a ok {"action_id":"$ID","target":)" + kButtonJson + R"(,"window":)" +
            kEditorJson + "}"},
       {}, {{"uia_invoke", 1}}},
      {"stopped: recorded, the window never resolved", "computer_invoke_control",
       R"({"window_id":"win32:1a","node_path":"0/0/0"})", "error: computer actions are stopped",
       {R"(computer_invoke_control win32:1a suppressed_killswitch {"error":"computer actions are stopped"})"}, stop,
       {{"resolve_window", 0}}},
      {"a password element is recorded", "computer_invoke_control", R"({"window_id":"win32:1a","node_path":"0/0/2"})",
       "error: actions on password elements are denied",
       {R"(computer_invoke_control win32:1a password_target_denied {"error":"actions on password elements are denied"})"}},
      {"a label offers no invocation", "computer_invoke_control", R"({"window_id":"win32:1a","node_path":"0/0/3"})",
       "error: UIA target is not currently invokable", {}},
      {"cancelled after the allowed-action record", "computer_invoke_control",
       R"({"window_id":"win32:1a","node_path":"0/0/0"})", "error: computer action cancelled",
       {allowed("invoke_control", kButtonJson)},
       [](ComputerDesktop& d) { d.backend->after("uia_resolve_node", [&d] { d.context.cancel.cancel(); }); },
       {{"uia_invoke", 0}}},
      {"node_path missing", "computer_invoke_control", R"({"window_id":"win32:1a"})", "error: node_path is required",
       {}},
  };
  test_support::run_tool_cases(cases, make_tool);
}

}  // namespace
}  // namespace edge::tools::computer_tools
