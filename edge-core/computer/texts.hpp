// Every text of the computer backend, in one place so that tests can pin them. They reach the model and the
// audit log unchanged.
#pragma once

#include <string_view>

namespace edge::computer::texts {

// The desktop and the call guard.
inline constexpr std::string_view kCannotVerifyDesktop =
    "Cannot verify the interactive desktop. Unlock the computer and complete any security prompt manually, then "
    "try again. ";
// Ends at its full stop, whereas kCannotVerifyDesktop keeps a trailing space so that more text can
// follow directly.
inline constexpr std::string_view kDesktopLocked =
    "Computer use is unavailable while the screen is locked. Unlock it, then try again.";
inline constexpr std::string_view kUnavailableOnDesktop = "computer use is unavailable on this desktop";
inline constexpr std::string_view kRestoreWarning = "could not restore computer-use thread DPI awareness";
// A target name for log records, not a message: anything that filters on it depends on the exact
// spelling.
inline constexpr std::string_view kLogTarget = "velmor_edge::computer";

// Window identity, listing and activation.
inline constexpr std::string_view kWindowIdPrefix = "win32:";
inline constexpr std::string_view kInvalidWindowId = "invalid window id";
inline constexpr std::string_view kWindowGone = "window no longer exists";
inline constexpr std::string_view kNoTitle = "window has no observable title";
// A fragment: it ends in a space so that the words for the pending step can follow without a
// separator.
inline constexpr std::string_view kChangedBefore = "window identity changed before ";
inline constexpr std::string_view kActivationRefused = "the window manager refused foreground activation";

// Capture and zoom.
inline constexpr std::string_view kProtected = "window content is protected from capture";
inline constexpr std::string_view kInvalidCaptureBounds = "window has invalid capture bounds";
inline constexpr std::string_view kPixelLimit = "window capture exceeds pixel limit";
// Complete as it stands, unlike kChangedBefore; nothing has to be appended.
inline constexpr std::string_view kChangedDuringCapture = "window identity changed during capture";
// The four PNG prefixes that end in a colon and a space take the library's text directly, so a
// caller that adds its own separator would double it. png.hpp documents the same spellings as the
// errors of encode and decode, so a change here has to be made there too.
inline constexpr std::string_view kPngHeader = "PNG header: ";
inline constexpr std::string_view kPngPixels = "PNG pixels: ";
inline constexpr std::string_view kPngDecode = "PNG decode: ";
// Has no trailing colon because no decoder text follows it.
inline constexpr std::string_view kPngOutputSize = "PNG output buffer size is unavailable";
inline constexpr std::string_view kPngFrame = "PNG frame: ";
// Completed by a colour type's name; with the one color_type_name gives for an indexed image it
// ends in "zoom: Indexed".
inline constexpr std::string_view kZoomColorType = "unsupported PNG color type for zoom: ";
inline constexpr std::string_view kZoomBufferMismatch = "PNG pixel buffer does not match capture dimensions";
inline constexpr std::string_view kZoomTooSmall = "zoom region is too small";
inline constexpr std::string_view kCaptureGeometry = "capture geometry is invalid";
// "coordinate ({x}, {y}) is outside capture bounds {width}x{height}"
inline constexpr std::string_view kOutsideCapture = "coordinate ({}, {}) is outside capture bounds {}x{}";

// Pointer and keyboard input.
// "coordinate ({x}, {y}) is outside the granted window bounds"
inline constexpr std::string_view kOutsideWindow = "coordinate ({}, {}) is outside the granted window bounds";
inline constexpr std::string_view kInvalidVirtualDesktop = "invalid virtual desktop bounds";
inline constexpr std::string_view kChangedDuringClick = "window identity changed during click";
// Typing and key presses have separate texts for the same condition, so the reader can tell which
// kind of input was refused.
inline constexpr std::string_view kNotForegroundTyping = "granted window is not foreground for typing";
inline constexpr std::string_view kNotForegroundKeys = "granted window is not foreground for key press";
inline constexpr std::string_view kEmptyCombo = "key combination is empty";
inline constexpr std::string_view kAltTabBlocked = "alt+tab is blocked; activate a granted window instead";
inline constexpr std::string_view kSuperBlocked = "Super (Windows) key combinations are blocked";
// A format string, not a prefix: appending to it would leave the braces in the output. Filled with
// F30 it reads "unsupported function key: F30".
inline constexpr std::string_view kUnsupportedFunctionKey = "unsupported function key: {}";
// Takes exactly one argument, like kUnsupportedFunctionKey; changing the number of placeholders
// means changing the callers that fill them.
inline constexpr std::string_view kUnsupportedKeyToken = "unsupported key token: {}";

// The accessibility operations, on a backend without an accessibility bus.
inline constexpr std::string_view kAccessibilityUnavailable = "accessibility is not available on this desktop";

// The accessibility tree and the actions on its controls.
inline constexpr std::string_view kProtectedName = "[protected]";
// Has no placeholder, so the control type behind it cannot be recovered from the text.
inline constexpr std::string_view kUnknownControlType = "unknown";
inline constexpr std::string_view kInvalidNodePath = "invalid UIA node path";
inline constexpr std::string_view kTargetGone = "UIA target no longer exists";
inline constexpr std::string_view kIdentityChangedDuringUia = "window identity changed during UI Automation operation";
// Speaks of the control, where kIdentityChangedDuringUia speaks of its window; keeping them apart
// shows which of the two went stale.
inline constexpr std::string_view kTargetChanged = "UIA target changed before the action";
inline constexpr std::string_view kNotActionable = "UIA target is not currently actionable";
inline constexpr std::string_view kInvalidBounds = "UIA target has invalid bounds";
// The three password texts differ only in the kind of action: pointer, keyboard, or actions in
// general. Merging them would hide from the reader which one was denied.
inline constexpr std::string_view kPointerOnPassword = "pointer actions on password elements are denied";
inline constexpr std::string_view kKeyboardOnPassword = "keyboard actions on password elements are denied";
inline constexpr std::string_view kActionOnPassword = "actions on password elements are denied";
inline constexpr std::string_view kNotFocusable = "UIA target is not keyboard-focusable";
inline constexpr std::string_view kNotInvokable = "UIA target is not currently invokable";
// Prefixes of failed accessibility calls: "<prefix>: <description> (0x<code, 8 upper-case hex digits>)".
inline constexpr std::string_view kElementFromHandle = "ElementFromHandle";
// Unlike the PNG prefixes, these names hold no colon; the surrounding format supplies it together
// with the description and code. With code 5, kUiaInvoke gives "UIA Invoke: <description>
// (0x00000005)".
inline constexpr std::string_view kInvokePattern = "InvokePattern";
inline constexpr std::string_view kUiaInvoke = "UIA Invoke";
inline constexpr std::string_view kUiaSetFocus = "UIA SetFocus";
// The descriptions of a window without an accessible element.
inline constexpr std::string_view kNoAccessibleApplication = "no application on the accessibility bus has process {}";
// The escaped quotes belong to the text and mark where the title begins and ends, so an empty
// title still shows as "".
inline constexpr std::string_view kNoAccessibleWindow = "the application has no accessible window titled \"{}\"";
inline constexpr std::string_view kNoInvokeAction = "the element offers no action";

}  // namespace edge::computer::texts
