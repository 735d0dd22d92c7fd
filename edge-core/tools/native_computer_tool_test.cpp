/*
 * Runs the computer tool against a fake desktop and pins its replies, its audit records, the
 * backend calls it makes and the state it leaves behind. Single calls go through one table of
 * cases; stopping, waiting, zooming and runs that follow each other have tests of their own,
 * because they need a loop, a manual clock or several calls in order. The tool and the desktop
 * share one state object, so a test can plant a capture before the call and read the result after
 * it. Expected texts are compared after values that vary, such as digests and action ids, have
 * been replaced by placeholders like $SHA and $ID.
 */
#include "edge-core/tools/native_computer_tool.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/rt/clock.hpp"
#include "edge-core/computer/texts.hpp"
#include "edge-core/tools/builtin_tools.hpp"
#include "edge-core/tools/window_tools.hpp"
#include "edge-core/tools/registry.hpp"
#include "edge-core/tools/sandbox_runner.hpp"
#include "tests/support/computer_desktop.hpp"

namespace edge::tools::computer_tools {
namespace {

using base::json::Object;
using base::json::Value;
using test_support::ComputerDesktop;
using test_support::ToolCase;
using namespace std::chrono_literals;

// The tool shares the desktop's state instead of getting its own, so a capture or a stop that a
// case sets up on the desktop is what the tool sees. The name is ignored, since every case in this
// table is for the same tool.
std::shared_ptr<const Tool> make_tool(const ComputerDesktop& d, std::string_view) {
  return std::make_shared<ComputerTool>(d.backend, d.state);
}

// Both replies and audit details embed this object, and they are compared as text, so the keys
// must stay in the alphabetical order in which the JSON is written.
const std::string kEditorJson =
    R"({"executable":"$APPS/editor","process_id":100,"title":"Login","window_id":"win32:1a"})";

// The editor window (100, 50, 800 x 600) as a 400 x 300 picture: image (x, y) is screen (100 + 2x, 50 + 2y).
void captured_at_half_size(ComputerDesktop& d) { d.state->remember_capture({"win32:1a", {}, 400, 300, 100, 50, 800, 600}); }

// The expected record of an input that passed the grant check, written before the input is sent. A
// click, drag, text or key has no control from the accessibility tree behind it, so the target is
// a placeholder with zero bounds, and the summary travels in its name. Doubled braces are fmt's
// escape for single ones. The summary is pasted in without JSON escaping, so it must hold no
// quotes or backslashes.
std::string allowed(std::string_view action, std::string_view summary) {
  return fmt::format(
      R"(computer_action win32:1a allowed_by_grant {{"action":"{}","action_id":"$ID","target":{{"automation_id":"",)"
      R"("bounds":{{"bottom":0,"left":0,"right":0,"top":0}},"can_invoke":false,"control_type":"coordinate",)"
      R"("enabled":true,"keyboard_focusable":false,"name":"{}","node_path":"coordinate","offscreen":false,)"
      R"("password":false}}}})",
      action, summary);
}

// The expected record of a finished action. The detail has to be the complete JSON object, since
// it is appended as it stands.
std::string done(std::string_view detail) { return "computer win32:1a ok " + std::string(detail); }

// Each row gives a title, the tool, its arguments, the expected reply, the audit lines in order,
// and then optionally a setup step, expected backend call counts and a check to run afterwards. A
// reply that starts with "error: " means the call must fail with the rest as its message.
TEST(ComputerTool, Actions) {
  // Spelled as bytes, so the expected summaries do not depend on the encoding the compiler assumes
  // for the source.
  const std::string arrow = "\xE2\x86\x92";
  // With the half-size picture, image (10.9, 3) is first cut to (10, 3) and then becomes screen
  // (100 + 2*10, 50 + 2*3) = (120, 56). Valid x runs from 0 to 399, so 400 is refused before any
  // click. Scroll amounts 0 and 25 are held to 1 and 20, while -2 and 2.5 are not accepted as
  // amounts and give 3. The scroll record keeps the direction as it was sent, even null or 7, but
  // the amount that was really used.
  const ToolCase cases[] = {
      {"a screenshot of a named window", "computer", R"({"action":"screenshot","window_id":"win32:1a"})",
       R"({"_image_base64":"$PNG","action":"screenshot","height":600,"media_type":"image/png","sha256":"$SHA",)"
       R"("width":800,"window":)" +
           kEditorJson + "}",
       {done(R"({"action":"screenshot","height":600,"retained":false,"sha256":"$SHA","width":800,"window":)" +
             kEditorJson + "}")},
       {},
       {},
       [](ComputerDesktop& d) {
         // A screenshot also makes its window the active one, which is why later calls may leave
         // out window_id.
         EXPECT_EQ(d.state->active_window(), "win32:1a");
         // This second tool has captured nothing itself. It can report the new size only because
         // the size is read from the shared state and not kept in the tool that took the picture.
         ComputerTool tool(d.backend, d.state);
         EXPECT_EQ(tool.definition().native->display_width_px, 800u);
         EXPECT_EQ(tool.definition().native->display_height_px, 600u);
       }},
      {"a screenshot above 10 MiB", "computer", R"({"action":"screenshot","window_id":"win32:1a"})",
       "error: encoded capture exceeds 10 MiB",
       {R"(computer win32:1a capture_too_large {"error":"encoded capture exceeds 10 MiB"})"},
       [](ComputerDesktop& d) { d.backend->capture_size(kMaxEncodedCapture + 1); }, {},
       [](ComputerDesktop& d) { EXPECT_FALSE(d.state->last_capture()); }},
      {"no window named and none active", "computer", R"({"action":"left_click","coordinate":[1,1]})",
       "error: window_id is required until a granted window has been activated or captured", {}},
      {"the active window is the default target", "computer", R"({"action":"left_click","coordinate":[0,0]})",
       R"({"action":"left_click","clicked":true,"coordinate":[0,0]})",
       {allowed("left_click", "left_click at image (0,0) " + arrow + " screen (100,50)"),
        done(R"({"action":"left_click","action_id":"$ID","image_coordinate":[0,0],"screen_coordinate":[100,50],)"
             R"("window":)" +
             kEditorJson + "}")},
       captured_at_half_size, {{"click_at", 1}}},
      {"a fraction is cut toward zero", "computer",
       R"({"action":"double_click","window_id":"win32:1a","coordinate":[10.9,3]})",
       R"({"action":"double_click","clicked":true,"coordinate":[10,3]})",
       {allowed("double_click", "double_click at image (10,3) " + arrow + " screen (120,56)"),
        done(R"({"action":"double_click","action_id":"$ID","image_coordinate":[10,3],"screen_coordinate":[120,56],)"
             R"("window":)" +
             kEditorJson + "}")},
       captured_at_half_size},
      {"a point on the picture's right edge is outside it", "computer",
       R"({"action":"right_click","coordinate":[400,0]})", "error: coordinate (400, 0) is outside capture bounds 400x300",
       {}, captured_at_half_size, {{"click_at", 0}}},
      {"the last picture shows another window", "computer",
       R"({"action":"triple_click","window_id":"win32:1a","coordinate":[1,1]})",
       "error: screenshot the granted window before coordinate clicks", {},
       [](ComputerDesktop& d) { d.state->remember_capture({"win32:2b", {}, 400, 300, 0, 0, 400, 300}); }},
      {"a picture of no size", "computer", R"({"action":"middle_click","coordinate":[0,0]})",
       "error: capture geometry is invalid", {},
       [](ComputerDesktop& d) { d.state->remember_capture({"win32:1a", {}, 400, 300, 100, 50, 0, 600}); }},
      {"a window without a grant", "computer", R"({"action":"left_click","window_id":"win32:3c","coordinate":[1,1]})",
       "error: denied by policy (no_application_grant:pointer_click): denied (no_application_grant:pointer_click): "
       "$APPS/other",
       {R"(computer win32:3c denied {"reason":"denied (no_application_grant:pointer_click): $APPS/other",)"
        R"("rule":"no_application_grant:pointer_click"})"}},
      {"the allowed-action record cannot be written", "computer", R"({"action":"left_click","coordinate":[1,1]})",
       "error: audit failed: *", {},
       [](ComputerDesktop& d) {
         // Without this capture the call would fail for want of a target window, and the audit
         // would never be reached.
         captured_at_half_size(d);
         // The allowed-action record comes before the input, so a failed write has to end the
         // call. The expected count of zero for click_at proves that no click goes out unrecorded.
         d.break_audit();
       },
       {{"click_at", 0}}},
      {"stopped after the allowed-action record", "computer", R"({"action":"left_click","coordinate":[1,1]})",
       "error: computer actions are stopped",
       {allowed("left_click", "left_click at image (1,1) " + arrow + " screen (102,52)")},
       [](ComputerDesktop& d) {
         // Gives the click a default window and a valid point, so that the stop below is the one
         // thing left that can refuse it.
         captured_at_half_size(d);
         // The stop arrives while the call is already under way, after the check at its start has
         // passed. The expected allowed record with no click shows that the flag is looked at
         // again between writing that record and sending the input. Dropping that second look
         // would let a click through after a stop.
         d.backend->after("resolve_window", [&d] { d.state->stop(); });
       },
       {{"click_at", 0}}},

      {"a pointer move has no allowed-action record", "computer", R"({"action":"mouse_move","coordinate":[5,6]})",
       R"({"action":"mouse_move","coordinate":[5,6]})",
       {done(R"({"action":"mouse_move","image_coordinate":[5,6],"screen_coordinate":[110,62]})")},
       captured_at_half_size, {{"move_pointer", 1}}},
      {"a pointer move before a screenshot", "computer",
       R"({"action":"mouse_move","window_id":"win32:1a","coordinate":[5,6]})",
       "error: screenshot the granted window before mouse_move", {}},
      {"a drag", "computer", R"({"action":"left_click_drag","start_coordinate":[1,2],"coordinate":[3,4]})",
       R"({"action":"left_click_drag","dragged":true})",
       {allowed("left_click_drag", "drag (1,2) " + arrow + " (3,4)"),
        done(R"({"action":"left_click_drag","action_id":"$ID","from":[1,2],"to":[3,4]})")},
       captured_at_half_size, {{"drag", 1}}},
      {"a drag without its start", "computer", R"({"action":"left_click_drag","coordinate":[3,4]})",
       "error: start_coordinate is required", {}, captured_at_half_size},
      {"a drag before a screenshot", "computer",
       R"({"action":"left_click_drag","window_id":"win32:1a","start_coordinate":[1,2],"coordinate":[3,4]})",
       "error: screenshot the granted window before drag", {}},

      {"scrolling by 0 scrolls 1", "computer",
       R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"up","scroll_amount":0})",
       R"({"action":"scroll","scrolled":true})",
       {done(R"({"action":"scroll","amount":1,"direction":"up","image_coordinate":[1,1]})")}, captured_at_half_size},
      {"by 25 scrolls 20", "computer", R"({"action":"scroll","coordinate":[1,1],"scroll_amount":25})",
       R"({"action":"scroll","scrolled":true})",
       {done(R"({"action":"scroll","amount":20,"direction":null,"image_coordinate":[1,1]})")}, captured_at_half_size},
      {"by -2 scrolls 3, and a direction that is no string scrolls down", "computer",
       R"({"action":"scroll","coordinate":[1,1],"scroll_direction":7,"scroll_amount":-2})",
       R"({"action":"scroll","scrolled":true})",
       {done(R"({"action":"scroll","amount":3,"direction":7,"image_coordinate":[1,1]})")}, captured_at_half_size},
      {"by 2.5 scrolls 3", "computer",
       R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"left","scroll_amount":2.5})",
       R"({"action":"scroll","scrolled":true})",
       {done(R"({"action":"scroll","amount":3,"direction":"left","image_coordinate":[1,1]})")}, captured_at_half_size},
      {"directions are case-sensitive", "computer", R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"Up"})",
       "error: unsupported scroll_direction: Up", {}, captured_at_half_size, {{"scroll", 0}}},
      {"a scroll before a screenshot", "computer", R"({"action":"scroll","window_id":"win32:1a","coordinate":[1,1]})",
       "error: screenshot the granted window before scroll", {}},

      {"typing: the digest is the published SHA-256 of abc", "computer",
       R"({"action":"type","window_id":"win32:1a","text":"abc"})",
       R"({"action":"type","characters":3,"text_sha256":"$SHA"})",
       {allowed("type", "type 3 characters"),
        done(R"({"action":"type","action_id":"$ID","text_chars":3,"text_retained":false,"text_sha256":"$SHA"})")},
       {}, {{"type_text", 1}},
       [](ComputerDesktop& d) {
         // Reads the raw record, because the normalized line shows just $SHA and would hide a
         // wrong digest. A match with the published value shows that the hash covers the text's
         // own bytes, with no salt or terminator added.
         EXPECT_EQ(d.records().back().event.detail.find("text_sha256")->as_string(),
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
       }},
      {"a thousand letters", "computer",
       R"({"action":"type","window_id":"win32:1a","text":")" + std::string(1000, 'x') + R"("})",
       R"({"action":"type","characters":1000,"text_sha256":"$SHA"})",
       {allowed("type", "type 1000 characters"),
        done(R"({"action":"type","action_id":"$ID","text_chars":1000,"text_retained":false,"text_sha256":"$SHA"})")}},
      {"a thousand and one", "computer",
       R"({"action":"type","window_id":"win32:1a","text":")" + std::string(1001, 'x') + R"("})",
       "error: text must contain 1..=1000 characters", {}},
      {"an empty text", "computer", R"({"action":"type","window_id":"win32:1a","text":""})",
       "error: text must contain 1..=1000 characters", {}},
      {"no text", "computer", R"({"action":"type","window_id":"win32:1a"})", "error: text is required for type action",
       {}},
      {"a grant without type_text", "computer", R"({"action":"type","window_id":"win32:2b","text":"a"})",
       "error: denied by policy (no_application_grant:type_text): denied (no_application_grant:type_text): "
       "$APPS/notes",
       {R"(computer win32:2b denied {"reason":"denied (no_application_grant:type_text): $APPS/notes",)"
        R"("rule":"no_application_grant:type_text"})"}},

      {"a key combination under key", "computer", R"({"action":"key","window_id":"win32:1a","key":"ctrl+s"})",
       R"({"action":"key","key":"ctrl+s"})",
       {allowed("key", "key ctrl+s"), done(R"({"action":"key","action_id":"$ID","key":"ctrl+s"})")}, {},
       {{"press_keys", 1}}},
      {"a text that is no string is not replaced by key", "computer",
       R"({"action":"key","window_id":"win32:1a","text":5,"key":"ctrl+s"})",
       "error: text (key combo) is required for key action", {}},
      {"a blocked combination is the backend's refusal", "computer",
       R"({"action":"key","window_id":"win32:1a","text":"alt+tab"})",
       "error: alt+tab is blocked; activate a granted window instead", {allowed("key", "key alt+tab")}},

      {"zoom before any screenshot", "computer", R"({"action":"zoom","region":[0,0,10,10]})",
       "error: zoom requires a prior screenshot in this run", {}},
      {"zoom without a region", "computer", R"({"action":"zoom"})", "error: region is required", {}},

      {"an action in another case", "computer", R"({"action":"Screenshot","window_id":"win32:1a"})",
       "error: unsupported computer action: Screenshot", {}, {}, {{"capture_window", 0}}},
      {"an empty action", "computer", R"({"action":""})", "error: unsupported computer action: ", {}},
      {"no action", "computer", R"({"window_id":"win32:1a"})", "error: action is required", {}},
      {"a desktop that takes no input and gives no reason", "computer", R"({"action":"screenshot"})",
       "error: computer use is unavailable on this desktop",
       {R"(computer desktop desktop_unavailable {"error":"computer use is unavailable on this desktop"})"},
       [](ComputerDesktop& d) { d.backend->answer_desktop_status(computer::DesktopStatus{false, std::nullopt}); }},
      {"a desktop whose state cannot be read", "computer", R"({"action":"screenshot"})", "error: no session",
       {R"(computer desktop desktop_unavailable {"error":"no session"})"},
       [](ComputerDesktop& d) { d.backend->answer_desktop_status(std::unexpected(std::string("no session"))); }},
      {"a screenshot of a window without a grant", "computer", R"({"action":"screenshot","window_id":"win32:3c"})",
       "error: denied by policy (no_application_grant:capture_window): denied (no_application_grant:capture_window): "
       "$APPS/other",
       {R"(computer win32:3c denied {"reason":"denied (no_application_grant:capture_window): $APPS/other",)"
        R"("rule":"no_application_grant:capture_window"})"},
       {}, {{"capture_window", 0}}},
      {"a locked desktop", "computer", R"({"action":"screenshot"})", "error: " + std::string(computer::texts::kDesktopLocked),
       {"computer desktop desktop_unavailable {\"error\":\"" + std::string(computer::texts::kDesktopLocked) + "\"}"},
       [](ComputerDesktop& d) { d.desktop->set_locked(true); }},
  };
  // The factory is passed instead of a finished tool, because the tool has to be built on the
  // backend and state of the desktop that the case runs on.
  test_support::run_tool_cases(cases, make_tool);
}

// Pins names, descriptions, schemas and order as exact text. These strings are what a model is
// told about the tools, so a change of wording is a change of behaviour and has to be made here as
// well.
TEST(ComputerTool, Definitions) {
  ComputerDesktop d;
  // The registry is given a backend but no state, so d.state plays no part here and the native
  // size is the default one.
  const auto registry = ToolRegistry::fill(d.backend, std::make_shared<LinuxSandboxRunner>());
  std::vector<std::string> got;
  for (const auto& tool : registry.tools()) {
    const auto def = tool->definition();
    // Tools that do not control the computer are skipped, so adding one to the registry leaves
    // this list alone.
    if (!is_computer_tool(def.name)) continue;
    std::string line = def.name + " | " + def.description + " | " + base::json::to_string(def.parameters);
    // The suffix is added only when a native part exists. A tool that gained or lost one would
    // therefore no longer match its expected line.
    if (def.native) {
      line += fmt::format(" | {} {}x{} zoom={}", def.native->type, def.native->display_width_px,
                          def.native->display_height_px, def.native->enable_zoom);
    }
    got.push_back(line);
  }
  // Shared by the activate and capture tools. The accessibility tree's schema is written out
  // separately because its window_id carries no description.
  const std::string window_id_only =
      R"({"additionalProperties":false,"properties":{"window_id":{"description":"Opaque window_id returned by )"
      R"(computer_windows","type":"string"}},"required":["window_id"],"type":"object"})";
  // In the last entry only the action is required and extra properties are allowed, so the schema
  // does not promise that a click brings a coordinate or a drag its start. The tool has to check
  // those itself, and it also takes input the schema does not list, such as the "key" field or a
  // fractional coordinate in the cases above.
  const std::vector<std::string> want = {
      "computer_windows | List visible windows belonging to applications explicitly granted for this run. Other "
      "windows are not revealed. | "
      R"({"additionalProperties":false,"properties":{},"type":"object"})",
      "computer_activate_window | Bring one window returned by computer_windows to the foreground. The executable "
      "identity is revalidated immediately before the action. | " +
          window_id_only,
      "computer_capture_window | Capture the pixels of one window returned by computer_windows. The image is "
      "transient, scoped to the granted executable, and its digest is audited. | " +
          window_id_only,
      "computer_accessibility_tree | Return a bounded Windows UI Automation control tree for one granted window. "
      "Password element names/values are suppressed. | "
      R"({"additionalProperties":false,"properties":{"window_id":{"type":"string"}},"required":["window_id"],)"
      R"("type":"object"})",
      "computer_invoke_control | Invoke one invokable control from computer_accessibility_tree. The target is "
      "revalidated immediately before the action. | "
      R"({"additionalProperties":false,"properties":{"node_path":{"description":"Snapshot-local node_path",)"
      R"("type":"string"},"window_id":{"type":"string"}},"required":["window_id","node_path"],"type":"object"})",
      "computer_click_control | Move the real Windows pointer to the center of one UIA control and left-click it. "
      "The target is revalidated immediately before the click. | "
      R"({"additionalProperties":false,"properties":{"node_path":{"type":"string"},"window_id":{"type":"string"}},)"
      R"("required":["window_id","node_path"],"type":"object"})",
      "computer_type_text | Focus one non-password UIA control and type text using real Windows Unicode keyboard "
      "input. Audit stores only text length and digest. | "
      R"({"additionalProperties":false,"properties":{"node_path":{"type":"string"},"text":{"maxLength":1000,)"
      R"("type":"string"},"window_id":{"type":"string"}},"required":["window_id","node_path","text"],)"
      R"("type":"object"})",
      "computer | Anthropic computer-use actions against the active granted Windows application window. Prefer "
      "computer_accessibility_* when the UI tree is dense; use this tool for screenshot-driven click/type/scroll/key. "
      "Coordinates are relative to the last screenshot of that window. | "
      R"({"additionalProperties":true,"properties":{"action":{"enum":["screenshot","left_click","right_click",)"
      R"("middle_click","double_click","triple_click","mouse_move","left_click_drag","type","key","scroll","wait",)"
      R"("zoom"],"type":"string"},"coordinate":{"description":"Image-space [x, y] from the last screenshot",)"
      R"("items":{"type":"integer"},"maxItems":2,"minItems":2,"type":"array"},"duration":{"type":"number"},)"
      R"("region":{"description":"Zoom region [x1,y1,x2,y2] in image space","items":{"type":"integer"},)"
      R"("maxItems":4,"minItems":4,"type":"array"},"scroll_amount":{"type":"integer"},"scroll_direction":)"
      R"({"enum":["up","down","left","right"],"type":"string"},"start_coordinate":{"items":{"type":"integer"},)"
      R"("maxItems":2,"minItems":2,"type":"array"},"text":{"type":"string"},"window_id":{"description":)"
      R"("Optional. Defaults to the last activated/captured granted window.","type":"string"}},)"
      R"("required":["action"],"type":"object"} | computer_20251124 1280x720 zoom=true)",
  };
  // Comparing whole vectors also catches a tool that is missing, added or moved.
  EXPECT_EQ(got, want);
}

// The stop check must come first of all, before the arguments are examined. The misspelled
// "Screenshot", a drag without its start and a zoom without a region would each earn another error
// otherwise, yet all of them must report the stop.
TEST(ComputerTool, StoppedBeforeTheDesktopIsAsked) {
  for (const auto* action : {"screenshot", "left_click", "right_click", "middle_click", "double_click",
                             "triple_click", "mouse_move", "left_click_drag", "type", "key", "scroll", "wait",
                             "zoom", "Screenshot"}) {
    // There are two ways to stop: the run's own cancellation token and the flag in the shared
    // state. Both must give the same message.
    for (const bool cancelled : {false, true}) {
      // A new desktop for each of the 28 combinations, so that no stop, cancellation, call count
      // or record carries over to the next.
      ComputerDesktop d;
      // Supplies an active window and a picture, so a refusal cannot come from the lack of either.
      captured_at_half_size(d);
      if (cancelled) {
        d.context.cancel.cancel();
      } else {
        d.state->stop();
      }
      ComputerTool tool(d.backend, d.state);
      auto r = d.call(tool, Object{{"action", action}, {"coordinate", base::json::Array{1, 1}}, {"text", "a"}});
      ASSERT_FALSE(r) << action;
      EXPECT_EQ(r.error(), "computer actions are stopped") << action;
      // Zero calls in total means that not even the desktop's status was asked for.
      EXPECT_EQ(d.backend->total_calls(), 0u) << action;
      // A call refused by a stop leaves no audit record, unlike one refused for a missing grant.
      EXPECT_TRUE(d.records().empty()) << action;
    }
  }
}

// The duration is held between 0.1 and 30 seconds, so 0 waits 100 ms and 100 waits 30 s. One that
// is not a number, such as the string "2", counts as 1 second instead of being parsed or refused.
TEST(ComputerTool, WaitsOnTheRuntimesClock) {
  struct Case {
    std::string args;
    std::chrono::milliseconds waited;
    std::string result;
  };
  const Case cases[] = {
      {R"({"action":"wait","duration":0})", 100ms, R"({"waited":0.1})"},
      {R"({"action":"wait","duration":100})", 30s, R"({"waited":30.0})"},
      {R"({"action":"wait","duration":"2"})", 1s, R"({"waited":1.0})"},
      {R"({"action":"wait","duration":2.5})", 2500ms, R"({"waited":2.5})"},
  };
  for (const auto& c : cases) {
    ComputerDesktop d;
    auto clock = std::make_shared<base::rt::ManualClock>();
    // The runtime is built on the manual clock instead of using the desktop's own, so the sleeps
    // take no real time and the elapsed time can be compared exactly.
    auto runtime = base::rt::Runtime::current_thread(clock);
    ComputerTool tool(d.backend, d.state);
    auto r = runtime.block_on(tool.call(d.context, *base::json::parse(c.args)));
    // There are two layers of result: the outer one says whether the runtime finished the task,
    // the inner one whether the tool succeeded. Both have to be checked before the value is read.
    ASSERT_TRUE(r && *r) << c.args;
    EXPECT_EQ(base::json::to_string(**r), c.result);
    EXPECT_EQ(clock->elapsed(), c.waited) << c.args;
    ASSERT_EQ(d.records().size(), 1u);
    // A wait needs no window, and none is active here, so the record names the action in place of
    // a window id.
    EXPECT_EQ(d.records()[0].event.target, "wait");
    // The record must hold the duration after limiting, not the one asked for. It is cut out of
    // the expected reply: {"waited": is 10 characters long and the closing brace one more, so
    // {"waited":0.1}, 14 characters, yields the 3 characters 0.1.
    EXPECT_EQ(base::json::to_string(d.records()[0].event.detail),
              R"({"action":"wait","duration":)" + std::string(c.result.substr(10, c.result.size() - 11)) + "}");
  }

  // A run cancelled during the wait ends it at once.
  ComputerDesktop d;
  auto clock = std::make_shared<base::rt::ManualClock>();
  auto runtime = base::rt::Runtime::current_thread(clock);
  ComputerTool tool(d.backend, d.state);
  // The token is taken by value, so the coroutine keeps its own copy while it sleeps. Copies share
  // one cancellation, which is how cancelling this one reaches the run's context.
  const auto cancel_later = [](base::rt::CancellationToken token) -> base::rt::Task<void> {
    co_await base::rt::sleep(2s);
    token.cancel();
  };
  // The canceller is spawned before the wait is awaited, so both sleeps run on the same clock. The
  // lambda captures by reference and must outlive its coroutine, so it is a named variable and not
  // a temporary.
  const auto wait_cancelled = [&]() -> base::rt::Task<ToolResult> {
    auto canceller = base::rt::spawn(cancel_later(d.context.cancel));
    co_return co_await tool.call(d.context, *base::json::parse(R"({"action":"wait","duration":20})"));
  };
  auto r = runtime.block_on(wait_cancelled());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  // The message differs from that of a call refused at the start, which tells an interrupted wait
  // from one that never began.
  EXPECT_EQ(r->error(), "computer action cancelled");
  // Two seconds and not 20: the sleep itself is woken by the cancellation, instead of the token
  // being looked at after it ends.
  EXPECT_EQ(clock->elapsed(), 2s);
  // The record of a wait is written after it completes, so an interrupted one leaves none.
  EXPECT_TRUE(d.records().empty());
}

// A zoom replaces the remembered picture with the chosen part, so later coordinates count from
// that part's corner and no longer from the window's.
TEST(ComputerTool, ZoomNarrowsThePictureThatLaterPointsReferTo) {
  ComputerDesktop d;
  ComputerTool tool(d.backend, d.state);
  // Zoom works on a remembered picture, so one has to be taken first. This one is 800 x 600 at
  // screen (100, 50), one image pixel to one screen pixel.
  ASSERT_TRUE(d.call(tool, Object{{"action", "screenshot"}, {"window_id", "win32:1a"}}));
  // The corners are given in the wrong order and one lies outside the picture. Sorted and limited
  // to it, x runs from 0 to 400 and y from 100 to 300, which gives a picture of 400 x 200.
  auto r = d.call(tool, *base::json::parse(R"({"action":"zoom","region":[400,300,-5,100]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test_support::normalized(d, base::json::to_string(*r)),
            R"({"_image_base64":"$PNG","action":"zoom","height":200,"media_type":"image/png","sha256":"$SHA",)"
            R"("width":400})");
  // The record keeps the region as it was sent, -5 included, next to the size that came out of it.
  EXPECT_EQ(test_support::normalized(d, d.audit_lines().back()),
            R"(computer win32:1a ok {"action":"zoom","height":200,"region":[400,300,-5,100],"retained":false,)"
            R"("sha256":"$SHA","width":400})");
  // The size offered to the model follows the zoomed picture, in step with the coordinates it is
  // now expected to send.
  EXPECT_EQ(tool.definition().native->display_width_px, 400u);
  EXPECT_EQ(tool.definition().native->display_height_px, 200u);
  // Image (0, 0) of the zoomed picture is the region's corner on the screen.
  ASSERT_TRUE(d.call(tool, *base::json::parse(R"({"action":"mouse_move","coordinate":[0,0]})")));
  // The region begins at image (0, 100) of the full picture, so its corner on the screen is (100 +
  // 0, 50 + 100) = (100, 150).
  EXPECT_EQ(test_support::normalized(d, d.audit_lines().back()),
            R"(computer win32:1a ok {"action":"mouse_move","image_coordinate":[0,0],"screen_coordinate":[100,150]})");

  // The remembered window lost its grant: refused without a record.
  const auto before = d.records().size();
  // The picture stays remembered while the grant goes away, so the refusal below can only come
  // from checking the grant anew at the time of the zoom.
  d.context.grants.applications.clear();
  r = d.call(tool, *base::json::parse(R"({"action":"zoom","region":[0,0,10,10]})"));
  ASSERT_FALSE(r);
  // Zooming is judged by the same rule as capturing a window. The message is the bare denial,
  // without the "denied by policy" prefix that a refused screenshot or click carries.
  EXPECT_EQ(test_support::normalized(d, r.error()), "denied (no_application_grant:capture_window): $APPS/editor");
  EXPECT_EQ(d.records().size(), before);
}

// The state belongs to the registry, not to a run: what one run captured or activated, the next one finds.
TEST(ComputerTool, StateCarriesFromOneRunToTheNext) {
  ComputerDesktop d;
  // The registry is handed no state, so its tools use one of their own and not d.state. The test
  // reaches it through computer_control().
  const auto registry = ToolRegistry::fill(d.backend, std::make_shared<LinuxSandboxRunner>());
  const auto capture = registry.find("computer_capture_window");
  const auto computer = registry.find("computer");
  ASSERT_TRUE(capture && computer);
  // Checked before the capture, so that the 800 seen later is known to come from it.
  EXPECT_EQ(computer->definition().native->display_width_px, kDefaultDisplayWidth);
  ASSERT_TRUE(d.call(*capture, Object{{"window_id", "win32:1a"}}));

  // The copy keeps the grants, which the click still needs, and changes the actor so that it
  // counts as another run. The token has to be replaced as well, because a copied one would still
  // be tied to the first run's cancellation.
  auto second_run = d.context;
  second_run.actor = audit::Actor::agent(base::text::Uuid::new_v4());
  second_run.cancel = base::rt::CancellationToken();
  // No window_id is given: both the target and the mapping of the point come from the capture that
  // another tool made in the first run.
  auto r = d.runtime.block_on(computer->call(second_run, *base::json::parse(R"({"action":"left_click","coordinate":[7,8]})")));
  ASSERT_TRUE(r && *r) << (r ? r->error() : "");
  EXPECT_EQ(base::json::to_string(**r), R"({"action":"left_click","clicked":true,"coordinate":[7,8]})");
  EXPECT_EQ(computer->definition().native->display_width_px, 800u);
  // The control object reports the same window and picture size that the tools use, since it reads
  // the same state.
  EXPECT_EQ(registry.computer_control()->current_target(), (ComputerTarget{"win32:1a", 800, 600}));

  // The kill switch reaches every computer tool of the registry through the same state.
  EXPECT_FALSE(registry.computer_control()->stop());
  // A wait touches no window and sends no input, yet the stop refuses it too.
  r = d.runtime.block_on(computer->call(second_run, *base::json::parse(R"({"action":"wait"})")));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(), "computer actions are stopped");
  // The capture tool obeys the same flag but words its refusal differently, so callers cannot rely
  // on one message for all the tools.
  EXPECT_EQ(d.call(*capture, Object{{"window_id", "win32:1a"}}).error(),
            "computer observation is stopped by the kill switch");
  EXPECT_TRUE(registry.computer_control()->resume());
  // After resuming, the same call works again with the same registry, so a stop does not need the
  // tools to be rebuilt.
  EXPECT_TRUE(d.call(*capture, Object{{"window_id", "win32:1a"}}));
  // The records of both runs, made under different actors and with a stop in between, must still
  // form one unbroken audit chain.
  EXPECT_TRUE(d.chain_verifies());
}

}  // namespace
}  // namespace edge::tools::computer_tools
