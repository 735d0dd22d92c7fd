/*
 * Drives a desktop over the X protocol: it lists and describes windows, captures pixels, moves the
 * focus and injects input. A primitive that needs the server locks the object, connects if no live
 * display is open, traps X errors and calls Xlib through function tables filled at run time. When
 * the connection breaks, the exit handler sets a flag and the next connect() opens a new one.
 * Typing may borrow spare key codes, which outlive the call until a background thread gives them
 * back. Window manager properties are preferred for stacking, focus and activation, with plain X
 * requests where no manager runs.
 */
#include "platform/computer/x11_desktop.hpp"

#include <gio/gio.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/sys/library.hpp"
#include "base/text/utf8.hpp"

// Xlib last: its headers define macros such as None, Bool and Status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>

namespace platform::computer {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "velmor_edge::desktop";
// How long the window manager gets to carry out an activation or a restore.
constexpr auto kSettleTimeout = 300ms;
// The pause between two looks at the state, which allows at most about 60 looks within
// kSettleTimeout.
constexpr auto kSettlePoll = 5ms;
// How long a client gets to read a remapped key code before the mapping changes again. Clients look a key up
// when they get to its event, which on a busy machine can be long after it was sent.
constexpr auto kRemapSettle = 1000ms;
// The longest title read, in 32-bit units.
constexpr long kMaxPropertyUnits = 1 << 18;

// --- The X libraries ------------------------------------------------------------------------------------------
//
// Opened when the display is first connected, so that the node's commands that never touch the desktop do not
// load them at start-up (see base/sys/library.hpp). The D-Bus client library that asks logind whether the
// session is locked is opened the same way, on its first question.

#define VELMOR_X11_SYMBOLS(F) \
  F(x11, XOpenDisplay) \
  F(x11, XCloseDisplay) \
  F(x11, XFree) \
  F(x11, XSync) \
  F(x11, XQueryTree) \
  F(x11, XChangeKeyboardMapping) \
  F(x11, Xutf8TextPropertyToTextList) \
  F(x11, XTranslateCoordinates) \
  F(x11, XSetInputFocus) \
  F(x11, XSetIOErrorHandler) \
  F(x11, XSetIOErrorExitHandler) \
  F(x11, XSetErrorHandler) \
  F(x11, XSendEvent) \
  F(x11, XRaiseWindow) \
  F(x11, XMapWindow) \
  F(x11, XKeysymToKeycode) \
  F(x11, XInternAtom) \
  F(x11, XGetWindowProperty) \
  F(x11, XGetWindowAttributes) \
  F(x11, XGetKeyboardMapping) \
  F(x11, XGetInputFocus) \
  F(x11, XGetImage) \
  F(x11, XGetErrorText) \
  F(x11, XFreeStringList) \
  F(x11, XDisplayKeycodes) \
  F(xext, XShmQueryExtension) \
  F(xext, XShmGetImage) \
  F(xext, XShmDetach) \
  F(xext, XShmCreateImage) \
  F(xext, XShmAttach) \
  F(xtst, XTestQueryExtension) \
  F(xtst, XTestFakeMotionEvent) \
  F(xtst, XTestFakeKeyEvent) \
  F(xtst, XTestFakeButtonEvent) \
  F(xres, XResQueryVersion) \
  F(xres, XResQueryExtension) \
  F(xres, XResQueryClientIds) \
  F(xres, XResGetClientPid) \
  F(xres, XResGetClientIdType) \
  F(xres, XResClientIdsDestroy) \
  F(xss, XScreenSaverQueryInfo) \
  F(xss, XScreenSaverQueryExtension) \
  F(xss, XScreenSaverAllocInfo)

struct XLibraries {
  VELMOR_X11_SYMBOLS(VELMOR_LIBRARY_MEMBER)
};

// The Library objects are static so that they outlive this call, as the table returned here holds
// the functions taken from them.
std::expected<XLibraries, std::string> open_x_libraries() {
  static base::sys::Library x11("libX11.so.6"), xext("libXext.so.6"), xtst("libXtst.so.6"), xres("libXRes.so.1"),
      xss("libXss.so.1");
  XLibraries table;
  VELMOR_X11_SYMBOLS(VELMOR_LIBRARY_BIND)
  return table;
}

// The static is initialised once, even when several threads arrive together. A failure is kept as
// well: a library that could not be opened is not tried again in this process, and later calls to
// connect() report the same message.
const std::expected<XLibraries, std::string>& x_libraries() {
  static const std::expected<XLibraries, std::string> opened = open_x_libraries();
  return opened;
}

// Only on a connected display: connecting checks `x_libraries()` first.
const XLibraries& x11() { return *x_libraries(); }

#define VELMOR_GIO_SYMBOLS(F) \
  F(gio, g_bus_get_sync) \
  F(gio, g_dbus_connection_call_sync) \
  F(gio, g_variant_new) \
  F(gio, g_variant_get) \
  F(gio, g_variant_unref) \
  F(gio, g_variant_is_of_type) \
  F(gio, g_variant_get_boolean) \
  F(gio, g_clear_error) \
  F(gio, g_object_unref)

struct GioLibrary {
  VELMOR_GIO_SYMBOLS(VELMOR_LIBRARY_MEMBER)
};

std::expected<GioLibrary, std::string> open_gio() {
  static base::sys::Library gio("libgio-2.0.so.0");
  GioLibrary table;
  VELMOR_GIO_SYMBOLS(VELMOR_LIBRARY_BIND)
  return table;
}

// Works like x_libraries(): the first caller loads the library, and its outcome, good or bad,
// stays for the life of the process.
const std::expected<GioLibrary, std::string>& gio_library() {
  static const std::expected<GioLibrary, std::string> opened = open_gio();
  return opened;
}

// Dereferences without a check, so gio_library() must have been found to hold a table first, as
// logind_session_locked does.
const GioLibrary& gio() { return *gio_library(); }

// --- Error trapping ------------------------------------------------------------------------------------------
//
// X errors arrive asynchronously; every primitive holds a trap while it talks to the server and synchronises
// before it reads the trap. The handlers are process-wide, so they pass on whatever is not ours.

struct Trap {
  bool caught = false;
  XErrorEvent event{};
};

// Xlib runs the error handler on the thread that is reading from the connection, so a trap for
// each thread keeps errors apart when several desktops are used at once.
thread_local Trap* t_trap = nullptr;

// Guards the list of displays and the one-time installation of the handlers.
std::mutex g_handlers_mu;
std::vector<Display*> g_displays;  // ours
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io = nullptr;
bool g_handlers_installed = false;

bool is_ours(Display* display) {
  std::lock_guard lock(g_handlers_mu);
  return std::find(g_displays.begin(), g_displays.end(), display) != g_displays.end();
}

// An open trap on this thread takes the error, then errors on our own displays are dropped, and
// the rest goes to the handler that was there before. Returning 0 lets the program go on, whereas
// Xlib's default handler would end the process.
int on_x_error(Display* display, XErrorEvent* event) {
  if (t_trap) {
    // The first error is kept, since later ones are often just its consequences.
    if (!t_trap->caught) {
      t_trap->caught = true;
      t_trap->event = *event;
    }
    return 0;
  }
  if (is_ours(display)) return 0;
  return g_previous_error ? g_previous_error(display, event) : 0;
}

// Must not fall through to Xlib's default for our displays, as that one ends the process when a
// connection is lost.
int on_io_error(Display* display) {
  if (is_ours(display)) return 0;  // the exit handler below marks the connection as broken
  return g_previous_io ? g_previous_io(display) : 0;
}

void install_handlers(Display* display) {
  std::lock_guard lock(g_handlers_mu);
  // Installing twice would store on_x_error as its own predecessor, and an error on a foreign
  // display would then call it without end.
  if (!g_handlers_installed) {
    g_previous_error = x11().XSetErrorHandler(on_x_error);
    g_previous_io = x11().XSetIOErrorHandler(on_io_error);
    g_handlers_installed = true;
  }
  g_displays.push_back(display);
}

// Collects the X errors of one stretch of requests on this thread. Traps nest like a stack: a
// helper's trap takes over while it is open, and the outer one comes back when it closes. Copying
// is forbidden because t_trap points at the member trap_.
class TrapScope {
 public:
  explicit TrapScope(Display* display) : display_(display), outer_(t_trap) { t_trap = &trap_; }
  ~TrapScope() { t_trap = outer_; }
  TrapScope(const TrapScope&) = delete;
  TrapScope& operator=(const TrapScope&) = delete;

  // Waits for the server to answer every request so far; the first error among them, if any.
  std::optional<Error> check(std::string_view function) {
    x11().XSync(display_, False);
    if (!trap_.caught) return std::nullopt;
    return error(function);
  }
  // Does not synchronise, so it suits the moment after a request that waited for its reply, such
  // as XGetWindowProperty, whose error has arrived by then.
  bool caught() const { return trap_.caught; }
  // Has meaning only once an error was caught; before that the event is all zero.
  Error error(std::string_view function) const {
    char text[256] = {};
    x11().XGetErrorText(display_, trap_.event.error_code, text, sizeof text);
    return Error{std::string(function), text, trap_.event.error_code};
  }

 private:
  Display* display_;
  Trap* outer_;
  Trap trap_;
};

// For failures that come without an X error event, such as a missing extension or a refused
// request.
Error plain_error(std::string_view function, std::string_view message, std::int64_t code = 0) {
  return Error{std::string(function), std::string(message), code};
}

// Latin-1 text as UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Latin-1 values equal the first 256 Unicode code points. Reading the bytes as unsigned keeps
  // 0xE9 from turning negative; it comes out as C3 A9.
  for (const unsigned char c : bytes) base::text::append_utf8(out, c);
  return out;
}

// The keysym that types a character, or none for control characters that have no key.
std::optional<KeySym> keysym_for_char(char32_t cp) {
  switch (cp) {
    case '\n':
    // Line feed and carriage return both give Return, so text with CR LF line ends presses it
    // twice.
    case '\r': return XK_Return;
    case '\t': return XK_Tab;
    case '\b': return XK_BackSpace;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  // The remaining control characters have no keysym; send_key skips them without an error.
  if (cp < 0x20 || (cp >= 0x80 && cp < 0xA0)) return std::nullopt;
  if (cp < 0x100) return static_cast<KeySym>(cp);
  // Beyond Latin-1 a keysym is the code point with 0x01000000 added: U+20AC becomes 0x010020AC.
  // Below 0x100 the two numbers are the same.
  return static_cast<KeySym>(0x01000000 | cp);
}

// The keysym of each virtual key that a combination can name.
std::optional<KeySym> keysym_for_virtual_key(std::uint16_t vk) {
  // Letters map to the lower-case keysym, the one a key gives without Shift: 'C' (67) becomes XK_a
  // + 2, which is XK_c. A caller that wants the capital holds Shift itself.
  if (vk >= 'A' && vk <= 'Z') return static_cast<KeySym>(XK_a + (vk - 'A'));
  if (vk >= '0' && vk <= '9') return static_cast<KeySym>(XK_0 + (vk - '0'));
  // The codes 112 to 123 are F1 to F12, so 116 gives XK_F1 + 4, which is XK_F5.
  if (vk >= 112 && vk <= 123) return static_cast<KeySym>(XK_F1 + (vk - 112));
  switch (vk) {
    case 8: return XK_BackSpace;
    case 9: return XK_Tab;
    case 13: return XK_Return;
    case 16: return XK_Shift_L;
    case 17: return XK_Control_L;
    case 18: return XK_Alt_L;
    case 27: return XK_Escape;
    case 32: return XK_space;
    case 33: return XK_Prior;
    case 34: return XK_Next;
    case 35: return XK_End;
    case 36: return XK_Home;
    case 37: return XK_Left;
    case 38: return XK_Up;
    case 39: return XK_Right;
    case 40: return XK_Down;
    case 46: return XK_Delete;
    case 91: return XK_Super_L;
    default: return std::nullopt;
  }
}

// An absolute coordinate back from 0..65535: the smallest pixel that normalises to it, so that a point
// normalised and then injected lands on the same pixel.
std::int32_t denormalize(std::int32_t n, std::int32_t origin, std::int64_t size) {
  // Adding 65534 before the division rounds up. On a screen 1920 wide, pixel 1 normalises to 34
  // (65535 / 1919, rounded down); 34 * 1919 / 65535 is just under 1 and rounds up to 1 again. The
  // ends fit too: 0 gives the first pixel and 65535 gives 1919.
  const std::int64_t v = std::clamp<std::int64_t>(n, 0, 65535);
  return static_cast<std::int32_t>(origin + (v * (size - 1) + 65534) / 65535);
}

// Asks logind in two steps: the session id gives an object path, and that object's LockedHint
// gives the answer. Whenever there is no answer (no session id, no library, no bus, a timeout, an
// unexpected type) the session counts as unlocked, so a system without logind still accepts input.
// The two calls wait at most 250 ms each.
bool logind_session_locked() {
  const char* session = std::getenv("XDG_SESSION_ID");
  if (!session || !*session) return false;
  if (!gio_library()) return false;  // no D-Bus client library: nobody to ask, as without a system bus
  GError* error = nullptr;
  GDBusConnection* bus = gio().g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    gio().g_clear_error(&error);
    return false;
  }
  bool locked = false;
  GVariant* path_reply = gio().g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
      gio().g_variant_new("(s)", session), reinterpret_cast<const GVariantType*>("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 250, nullptr, &error);
  if (path_reply) {
    const gchar* path = nullptr;
    // The "&" makes `path` point into path_reply instead of copying it, so the reply has to stay
    // alive until the second call is done.
    gio().g_variant_get(path_reply, "(&o)", &path);
    GVariant* reply = gio().g_dbus_connection_call_sync(
        bus, "org.freedesktop.login1", path, "org.freedesktop.DBus.Properties", "Get",
        gio().g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), reinterpret_cast<const GVariantType*>("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 250, nullptr, &error);
    if (reply) {
      GVariant* value = nullptr;
      gio().g_variant_get(reply, "(v)", &value);
      // The type is checked first because g_variant_get_boolean may only be used on a boolean.
      locked = gio().g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && gio().g_variant_get_boolean(value);
      gio().g_variant_unref(value);
      gio().g_variant_unref(reply);
    }
    gio().g_variant_unref(path_reply);
  }
  gio().g_clear_error(&error);
  gio().g_object_unref(bus);
  return locked;
}

// Declared ahead of the class because connect() registers it; its body needs the complete class.
void exit_handler(Display*, void* data);

// The Desktop on a live X display. Primitives that use the connection take mu_ and call connect()
// before anything else; the private helpers expect both to have happened. The mutex is not
// recursive, so a helper must not call a public primitive that locks.
class X11Desktop final : public Desktop {
 public:
  // Opens nothing yet: the first primitive that needs the display connects.
  explicit X11Desktop(std::string name) : name_(std::move(name)) {}
  ~X11Desktop() override {
    std::unique_lock lock(mu_);
    stopping_ = true;
    restore_wake_.notify_all();
    if (restorer_.joinable()) {
      // The restorer needs mu_ to wake up and see stopping_, so joining it with the lock held
      // would wait forever.
      lock.unlock();
      restorer_.join();
      lock.lock();
    }
    drop_shared_image();
    if (dpy_ && !broken_) {
      // Borrowed key codes must go back before the connection closes, and this can wait up to
      // kRemapSettle for their last use to age.
      restore_keys();
      x11().XCloseDisplay(dpy_);
    }
    // The display leaves the list after it is closed, so that an error arriving during the close
    // is still recognised as ours.
    if (dpy_) {
      std::lock_guard handlers(g_handlers_mu);
      std::erase(g_displays, dpy_);
    }
  }

  // Sets the flag without locking: Xlib reports the loss from inside a call whose caller already
  // holds mu_, and locking it again would block forever. The next connect() acts on the flag.
  void mark_broken() { broken_ = true; }

  Result<bool> receives_input() override {
    std::unique_lock lock(mu_);
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    if (!has_screensaver_) return std::unexpected(plain_error("XScreenSaverQueryInfo", "the display has no MIT-SCREEN-SAVER extension"));
    XScreenSaverInfo* info = x11().XScreenSaverAllocInfo();
    if (!info) return std::unexpected(plain_error("XScreenSaverQueryInfo", "out of memory", ENOMEM));
    TrapScope trap(dpy_);
    const Status status = x11().XScreenSaverQueryInfo(dpy_, root_, info);
    const int state = info->state;
    // Released before the checks below, so that the error returns do not leak it.
    x11().XFree(info);
    if (auto e = trap.check("XScreenSaverQueryInfo")) return std::unexpected(*e);
    if (!status) return std::unexpected(plain_error("XScreenSaverQueryInfo", "the server gave no screen saver state"));
    // An active screen saver settles the matter, and logind need not be asked.
    if (state == ScreenSaverOn) return false;
    // The D-Bus calls can take up to half a second and use no X state, so other primitives may go
    // on meanwhile.
    lock.unlock();
    return !logind_session_locked();
  }

  // X has no calling-thread context to switch, so the scope is empty; the real work happens in
  // leave_call.
  Result<CallScope> enter_call() override { return CallScope{}; }

  // Borrowed key codes are given back once the clients have had time to read them (see restore_later).
  bool leave_call(const CallScope&) override {
    std::lock_guard lock(mu_);
    // A surrogate half or a pressed character left over from this call must not combine with the
    // first key of the next one.
    pending_high_.reset();
    held_char_.reset();
    if (!remapped_.empty()) restore_later();
    return true;
  }

  Result<std::vector<WindowHandle>> top_level_windows() override {
    std::lock_guard lock(mu_);
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    TrapScope trap(dpy_);
    std::vector<WindowHandle> out;
    if (window_manager_running()) {
      auto list = window_list(atom_client_list_stacking_);
      // _NET_CLIENT_LIST is ordered by age instead of stacking, so this fallback reversed gives
      // the newest window first, which only approximates topmost first.
      if (!list || list->empty()) list = window_list(atom_client_list_);
      if (list) {
        out.assign(list->rbegin(), list->rend());  // listed bottom to top
        return out;
      }
    }
    // Without a window manager's list the children of the root are taken. XQueryTree returns them
    // bottom to top, hence the loop from the end.
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    const Status ok = x11().XQueryTree(dpy_, root_, &root_return, &parent, &children, &count);
    if (auto e = trap.check("XQueryTree")) {
      if (children) x11().XFree(children);
      return std::unexpected(*e);
    }
    if (!ok) return std::unexpected(plain_error("XQueryTree", "the server refused the query"));
    for (unsigned int i = count; i > 0; --i) out.push_back(children[i - 1]);
    if (children) x11().XFree(children);
    return out;
  }

  bool window_exists(WindowHandle window) override {
    std::lock_guard lock(mu_);
    // A display that cannot be reached reads the same as a missing window; the bool leaves no room
    // for the reason.
    if (!connect()) return false;
    XWindowAttributes attrs;
    return read_attributes(window, attrs).has_value();
  }

  bool window_visible(WindowHandle window) override {
    std::lock_guard lock(mu_);
    if (!connect()) return false;
    XWindowAttributes attrs;
    // IsViewable requires the window and its ancestors to be mapped. A window that is merely
    // covered by others still counts as visible.
    return read_attributes(window, attrs) && attrs.map_state == IsViewable;
  }

  Result<std::string> window_title(WindowHandle window) override {
    std::lock_guard lock(mu_);
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    TrapScope trap(dpy_);
    // The UTF-8 name of newer clients comes first, then the older WM_NAME, whose bytes are decoded
    // by their declared type. A window with neither has an empty title, which is not an error.
    auto name = property(window, atom_net_wm_name_, atom_utf8_string_);
    if (trap.caught()) return std::unexpected(trap.error("XGetWindowProperty"));
    if (name && name->type == atom_utf8_string_ && !name->bytes.empty()) return base::text::decode_lossy(name->bytes);
    auto legacy = property(window, XA_WM_NAME, AnyPropertyType);
    if (auto e = trap.check("XGetWindowProperty")) return std::unexpected(*e);
    if (!legacy || legacy->bytes.empty() || legacy->format != 8) return std::string();
    if (legacy->type == XA_STRING) return latin1_to_utf8(legacy->bytes);
    if (legacy->type == atom_compound_text_) {
      XTextProperty text{reinterpret_cast<unsigned char*>(legacy->bytes.data()), legacy->type, 8,
                         legacy->bytes.size()};
      char** list = nullptr;
      int count = 0;
      // Negative results are failures, while a positive one counts the characters that could not
      // be converted, so >= Success accepts a partly converted title.
      if (x11().Xutf8TextPropertyToTextList(dpy_, &text, &list, &count) >= Success && list) {
        std::string joined;
        for (int i = 0; i < count; ++i) joined += list[i];
        x11().XFreeStringList(list);
        return base::text::decode_lossy(joined);
      }
    }
    return base::text::decode_lossy(legacy->bytes);
  }

  Result<std::uint32_t> window_process_id(WindowHandle window) override {
    std::lock_guard lock(mu_);
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    TrapScope trap(dpy_);
    std::optional<Error> failure;
    if (has_xres_) {
      // The server is asked first because it knows the process behind a local connection, while
      // _NET_WM_PID is whatever the client wrote there.
      XResClientIdSpec spec{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
      long count = 0;
      XResClientIdValue* ids = nullptr;
      const Status status = x11().XResQueryClientIds(dpy_, 1, &spec, &count, &ids);
      if (auto e = trap.check("XResQueryClientIds")) {
        failure = e;
      } else if (status != Success) {
        failure = plain_error("XResQueryClientIds", "the server refused the query", status);
      }
      pid_t pid = -1;
      for (long i = 0; ids && i < count; ++i) {
        if (x11().XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) pid = x11().XResGetClientPid(&ids[i]);
      }
      if (ids) x11().XResClientIdsDestroy(count, ids);
      // The ids are released before this return, and the number itself was copied out of them
      // earlier.
      if (pid > 0) return static_cast<std::uint32_t>(pid);
      if (failure && failure->code == BadWindow) return std::unexpected(*failure);
    }
    // The server cannot tell (a client from another machine, or no X-Resource): the client's own word.
    auto claimed = property(window, atom_net_wm_pid_, XA_CARDINAL);
    if (auto e = trap.check("XGetWindowProperty")) return std::unexpected(*e);
    if (claimed && claimed->format == 32 && claimed->items >= 1) {
      const auto pid = static_cast<std::uint32_t>(claimed->longs()[0]);
      if (pid != 0) return pid;
    }
    if (failure) return std::unexpected(*failure);
    return std::unexpected(plain_error("XResQueryClientIds", "the window's client has no process id"));
  }

  // Reads the /proc link without the lock or the display. It fails when the process has ended or
  // when its link may not be read, for example for a process of another user.
  Result<std::filesystem::path> process_executable(std::uint32_t process_id) override {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", process_id), ec);
    if (ec) return std::unexpected(Error{"readlink", ec.message(), ec.value()});
    return target;
  }

  Result<Rect> window_rect(WindowHandle window) override {
    std::lock_guard lock(mu_);
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    return rect_of(window);
  }

  Result<std::uint32_t> display_affinity(WindowHandle window) override {
    std::lock_guard lock(mu_);
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    TrapScope trap(dpy_);
    auto value = property(window, atom_exclude_, XA_CARDINAL);
    if (auto e = trap.check("XGetWindowProperty")) return std::unexpected(*e);
    // A window without the property has no restriction, so 0 is a normal answer and not an error.
    if (!value || value->format != 32 || value->items < 1) return 0u;
    return static_cast<std::uint32_t>(value->longs()[0]);
  }

  // Reads the root window, so the result shows what is on screen in that area, including other
  // windows lying on top; the handle is not used. The area is cut to the screen first, because the
  // server refuses a request that reaches outside it, and out.area tells the caller which part was
  // really read.
  Result<ScreenPixels> grab(WindowHandle, const Rect& area) override {
    std::lock_guard lock(mu_);
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    const Rect screen = screen_rect();
    ScreenPixels out;
    out.area = Rect{std::max(area.left, screen.left), std::max(area.top, screen.top),
                    std::min(area.right, screen.right), std::min(area.bottom, screen.bottom)};
    if (out.area.width() <= 0 || out.area.height() <= 0) {
      // Nothing of the area is on screen: an empty rect at its corner and no pixels, returned as
      // success.
      out.area = Rect{area.left, area.top, area.left, area.top};
      return out;
    }
    const auto w = static_cast<unsigned int>(out.area.width());
    const auto h = static_cast<unsigned int>(out.area.height());
    XImage* image = shared_image(w, h);
    bool shared = image != nullptr;
    if (shared) {
      TrapScope trap(dpy_);
      if (!x11().XShmGetImage(dpy_, root_, image, out.area.left, out.area.top, AllPlanes) || trap.check("XShmGetImage")) {
        // The server cannot reach the segment after all: read through the socket from now on.
        drop_shared_image();
        // Stays off until the next connect() asks the server again, so later grabs do not repeat
        // the failed attempt.
        has_shm_ = false;
        shared = false;
      }
    }
    if (!shared) {
      TrapScope trap(dpy_);
      image = x11().XGetImage(dpy_, root_, out.area.left, out.area.top, w, h, AllPlanes, ZPixmap);
      if (auto e = trap.check("XGetImage")) {
        if (image) XDestroyImage(image);
        return std::unexpected(*e);
      }
      if (!image) return std::unexpected(plain_error("XGetImage", "the server returned no image"));
    }
    copy_pixels(*image, w, h, out.bgrx);
    // A shared image belongs to the cache and is reused; only one from XGetImage is ours to
    // destroy.
    if (!shared) XDestroyImage(image);
    return out;
  }

  void restore_window(WindowHandle window) override {
    std::lock_guard lock(mu_);
    if (!connect()) return;
    TrapScope trap(dpy_);
    // A window that is not minimised is left alone. One that has vanished also ends here, since
    // its state cannot be read.
    if (!iconic(window)) return;
    // Mapping an iconic window is how a client asks the window manager to bring it back. The
    // manager answers in its own time, hence the wait; running out of time is not reported.
    x11().XMapWindow(dpy_, static_cast<Window>(window));
    if (trap.check("XMapWindow")) return;
    settle([&] {
      XWindowAttributes attrs;
      return read_attributes(window, attrs) && attrs.map_state == IsViewable;
    });
  }

  std::optional<WindowHandle> foreground_window() override {
    std::lock_guard lock(mu_);
    if (!connect()) return std::nullopt;
    return active_window();
  }

  // With a window manager, true means that the request was sent. The manager may still refuse it,
  // so callers have to read foreground_window() to learn the outcome.
  bool request_foreground(WindowHandle window) override {
    std::lock_guard lock(mu_);
    if (!connect()) return false;
    if (!window_manager_running()) return focus_directly(window);
    if (!send_activation(window, 1)) return false;
    settle([&] { return active_window() == window; });
    return true;
  }

  // Sets the focus itself instead of asking the manager, then gives the manager time to publish
  // the new active window. True again says that the server accepted the requests.
  bool force_foreground(WindowHandle window) override {
    std::lock_guard lock(mu_);
    if (!connect()) return false;
    if (!focus_directly(window)) return false;
    if (window_manager_running()) settle([&] { return active_window() == window; });
    return true;
  }

  void switch_to_window(WindowHandle window) override {
    std::lock_guard lock(mu_);
    if (!connect()) return;
    if (!window_manager_running()) {
      focus_directly(window);
      return;
    }
    // Source 2 presents the request as coming from a pager, that is, from the user, which managers
    // tend to honour where they would refuse an application.
    if (send_activation(window, 2)) settle([&] { return active_window() == window; });
  }

  Result<Rect> virtual_screen() override {
    std::lock_guard lock(mu_);
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    return screen_rect();
  }

  Result<void> send_input(std::span<const InputEvent> events) override {
    std::lock_guard lock(mu_);
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    if (!has_xtest_) return std::unexpected(plain_error("XTestQueryExtension", "the display has no XTEST extension"));
    // One trap spans the whole batch, since the fake events are sent without waiting for replies
    // and their errors show up at the check after the loop. When a step fails midway, the events
    // before it have already been sent.
    TrapScope trap(dpy_);
    const Rect screen = screen_rect();
    bool keymap_read = false;
    for (const auto& event : events) {
      if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
        if (auto ok = send_mouse(*mouse, screen); !ok) return ok;
        continue;
      }
      // The keymap is read at most once per batch and only if it holds a key event, which spares
      // pure mouse batches a round trip.
      if (!keymap_read) {
        read_keymap();
        keymap_read = true;
      }
      if (auto ok = send_key(std::get<KeyEvent>(event)); !ok) return ok;
    }
    if (auto e = trap.check("XTestFakeInput")) return std::unexpected(*e);
    return {};
  }

  // Sleeps without the lock, so the restorer and other callers can work in the meantime.
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  struct Property {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    std::string bytes;  // as Xlib returns them: 32-bit items are stored as longs
    // Only for format 32, and only up to `items` entries. Xlib stores each 32-bit item as a long,
    // which is eight bytes on 64-bit Linux.
    const long* longs() const { return reinterpret_cast<const long*>(bytes.data()); }
  };

  // How to type a symbol: the key code, and whether Shift must be down with it.
  struct KeyPlan {
    KeyCode code = 0;
    bool shift = false;
  };

  // Turns an image into tightly packed rows of blue, green, red and a fourth byte. When the
  // server's layout already matches, rows are copied whole; otherwise the channels are picked out
  // by their masks.
  static void copy_pixels(XImage& image, unsigned int w, unsigned int h, std::vector<std::uint8_t>& bgrx) {
    bgrx.resize(std::size_t{w} * h * 4);
    const bool native = image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xFF0000 &&
                        image.green_mask == 0xFF00 && image.blue_mask == 0xFF;
    for (unsigned int y = 0; y < h; ++y) {
      std::uint8_t* dst = bgrx.data() + std::size_t{y} * w * 4;
      if (native) {
        // Copied row by row because bytes_per_line may include padding after the w * 4 bytes of
        // pixels.
        std::memcpy(dst, image.data + std::size_t{y} * static_cast<std::size_t>(image.bytes_per_line),
                    std::size_t{w} * 4);
        continue;
      }
      for (unsigned int x = 0; x < w; ++x) {
        const unsigned long pixel = XGetPixel(&image, static_cast<int>(x), static_cast<int>(y));
        dst[x * 4 + 0] = channel(pixel, image.blue_mask);
        dst[x * 4 + 1] = channel(pixel, image.green_mask);
        dst[x * 4 + 2] = channel(pixel, image.red_mask);
        dst[x * 4 + 3] = 0;
      }
    }
  }

  // An image of w x h in a memory segment shared with the server, kept for the next grab of the same size:
  // reading a screen through the socket costs several copies of every byte. Nothing when the server offers
  // no shared memory or the segment cannot be made.
  XImage* shared_image(unsigned int w, unsigned int h) {
    if (!has_shm_) return nullptr;
    // Only an exact match is reused, since the image's size decides how much the server writes
    // into the segment.
    if (shm_image_ && static_cast<unsigned int>(shm_image_->width) == w &&
        static_cast<unsigned int>(shm_image_->height) == h) {
      return shm_image_;
    }
    drop_shared_image();
    const int screen = DefaultScreen(dpy_);
    XImage* image = x11().XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), static_cast<unsigned int>(DefaultDepth(dpy_, screen)),
                                    ZPixmap, nullptr, &shm_info_, w, h);
    if (!image) return nullptr;
    const std::size_t size = static_cast<std::size_t>(image->bytes_per_line) * h;
    shm_info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) {
      XDestroyImage(image);
      return nullptr;
    }
    void* address = shmat(shm_info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      // Without this the segment would outlive the process, because System V segments stay until
      // they are removed.
      shmctl(shm_info_.shmid, IPC_RMID, nullptr);
      XDestroyImage(image);
      return nullptr;
    }
    shm_info_.shmaddr = image->data = static_cast<char*>(address);
    shm_info_.readOnly = False;
    TrapScope trap(dpy_);
    // XShmAttach sends a request without waiting, so whether the server could attach is known only
    // after the check synchronises. The removal mark below has to come after that, or the server
    // might find the segment already gone.
    const bool attached = x11().XShmAttach(dpy_, &shm_info_) && !trap.check("XShmAttach");
    // Marked for removal now, so that the segment goes away with the last process that has it attached.
    shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(address);
      // The pixels live in the segment that was just detached, so the image must not keep a
      // pointer to them when it is destroyed.
      image->data = nullptr;
      XDestroyImage(image);
      has_shm_ = false;
      return nullptr;
    }
    shm_image_ = image;
    return image;
  }

  void drop_shared_image() {
    if (!shm_image_) return;
    // On a live connection the server lets go first, and XSync makes sure it has before the memory
    // is detached here. On a broken one nothing may be sent, and only the local side is cleaned
    // up.
    if (dpy_ && !broken_) {
      x11().XShmDetach(dpy_, &shm_info_);
      x11().XSync(dpy_, False);
    }
    shmdt(shm_info_.shmaddr);
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
  }

  // Scales one colour channel to 0..255. With mask 0xF800 the shift is 11 and the maximum 31, so
  // 31 becomes 255 and 16 becomes 131.
  static std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    // __builtin_ctzl is undefined for 0, and the division below would have a zero maximum.
    if (mask == 0) return 0;
    const int shift = __builtin_ctzl(mask);
    const unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
  }

  // Makes sure there is a live display, opening one on first use or after a break. On failure dpy_
  // stays null, so the next primitive tries again. Extensions and atoms are looked up anew each
  // time, because a new connection may lead to a different server.
  Result<void> connect() {
    if (dpy_ && !broken_) return {};
    if (dpy_) {
      // Xlib cannot close a connection whose socket failed; it is left behind.
      std::lock_guard handlers(g_handlers_mu);
      std::erase(g_displays, dpy_);
      // Runs while broken_ is still set, so that nothing is sent over the dead connection.
      drop_shared_image();
      dpy_ = nullptr;
      remapped_.clear();
    }
    broken_ = false;
    const char* name = name_.empty() ? nullptr : name_.c_str();
    if (const auto& libraries = x_libraries(); !libraries)
      return std::unexpected(plain_error("XOpenDisplay", libraries.error()));
    Display* display = x11().XOpenDisplay(name);
    if (!display) {
      const char* shown = name ? name : std::getenv("DISPLAY");
      return std::unexpected(plain_error(
          "XOpenDisplay", fmt::format("cannot open display \"{}\"", shown ? shown : "")));
    }
    install_handlers(display);
    x11().XSetIOErrorExitHandler(display, exit_handler, this);
    dpy_ = display;
    root_ = DefaultRootWindow(display);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    has_screensaver_ = x11().XScreenSaverQueryExtension(display, &event_base, &error_base);
    has_xtest_ = x11().XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
    has_shm_ = x11().XShmQueryExtension(display);
    // Asking for a client's process id needs version 1.2 of X-Resource; an older server is treated
    // as having none.
    has_xres_ = x11().XResQueryExtension(display, &event_base, &error_base) &&
                x11().XResQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 2));
    // With False the server creates a missing atom, so the ids are usable even when no client has
    // used the name yet; the property is then simply absent.
    const auto atom = [&](const char* n) { return x11().XInternAtom(display, n, False); };
    atom_client_list_stacking_ = atom("_NET_CLIENT_LIST_STACKING");
    atom_client_list_ = atom("_NET_CLIENT_LIST");
    atom_active_window_ = atom("_NET_ACTIVE_WINDOW");
    atom_supporting_wm_check_ = atom("_NET_SUPPORTING_WM_CHECK");
    atom_net_wm_name_ = atom("_NET_WM_NAME");
    atom_net_wm_pid_ = atom("_NET_WM_PID");
    atom_net_wm_state_ = atom("_NET_WM_STATE");
    atom_net_wm_state_hidden_ = atom("_NET_WM_STATE_HIDDEN");
    atom_frame_extents_ = atom("_NET_FRAME_EXTENTS");
    atom_wm_state_ = atom("WM_STATE");
    atom_utf8_string_ = atom("UTF8_STRING");
    atom_compound_text_ = atom("COMPOUND_TEXT");
    atom_exclude_ = atom(kCaptureExclusionProperty);
    return {};
  }

  // Reads a property; nothing when it is absent or of another type. Errors are left in the caller's trap.
  std::optional<Property> property(WindowHandle window, Atom name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = x11().XGetWindowProperty(dpy_, static_cast<Window>(window), name, 0, kMaxPropertyUnits, False, type,
                                          &actual, &format, &items, &after, &data);
    // Type 0 means that the property does not exist. One of another type does get through,
    // carrying its real type and no items, so callers must check type, format or item count before
    // they read.
    if (status != Success || actual == 0) {
      if (data) x11().XFree(data);
      return std::nullopt;
    }
    Property p;
    p.type = actual;
    p.format = format;
    p.items = items;
    // Sizes follow Xlib's storage and not the wire: two items of format 32 take 16 bytes where
    // long has eight.
    const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    if (data) {
      p.bytes.assign(reinterpret_cast<const char*>(data), items * unit);
      x11().XFree(data);
    }
    return p;
  }

  // A property of windows (on the root when no window is given).
  std::optional<std::vector<Window>> window_list(Atom name, Window window = 0) {
    auto p = property(window ? window : root_, name, XA_WINDOW);
    if (!p || p->format != 32) return std::nullopt;
    std::vector<Window> out;
    for (unsigned long i = 0; i < p->items; ++i) out.push_back(static_cast<Window>(p->longs()[i]));
    return out;
  }

  // The root names a check window, and that window must name itself. A manager that has exited may
  // leave the root property behind, but its window is gone or its id belongs to another client, so
  // the second look fails.
  bool window_manager_running() {
    TrapScope trap(dpy_);
    auto check = window_list(atom_supporting_wm_check_);
    if (!check || check->empty()) return false;
    const Window child = check->front();
    auto again = window_list(atom_supporting_wm_check_, child);
    trap.check("XGetWindowProperty");
    return !trap.caught() && again && !again->empty() && again->front() == child;
  }

  Result<void> read_attributes(WindowHandle window, XWindowAttributes& attrs) {
    // X ids fit in 32 bits. A wider handle would be cut down on its way to the server and could
    // name some other window.
    if (window == 0 || window > 0xFFFFFFFFu) return std::unexpected(plain_error("XGetWindowAttributes", "BadWindow (invalid Window parameter)", BadWindow));
    TrapScope trap(dpy_);
    const Status ok = x11().XGetWindowAttributes(dpy_, static_cast<Window>(window), &attrs);
    if (auto e = trap.check("XGetWindowAttributes")) return std::unexpected(*e);
    if (!ok) return std::unexpected(plain_error("XGetWindowAttributes", "the server refused the query"));
    return {};
  }

  Rect screen_rect() const {
    const int screen = DefaultScreen(dpy_);
    return Rect{0, 0, DisplayWidth(dpy_, screen), DisplayHeight(dpy_, screen)};
  }

  // Gives the window with its frame in root coordinates. A client area of 800 x 600 at (100, 130)
  // with extents 2, 2, 30, 2 yields left 98, top 100, right 902 and bottom 732. Without the
  // property the extents are 0 and the client area is returned.
  Result<Rect> rect_of(WindowHandle window) {
    XWindowAttributes attrs;
    if (auto ok = read_attributes(window, attrs); !ok) return std::unexpected(ok.error());
    TrapScope trap(dpy_);
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent, which is often the manager's frame,
    // so the corner is translated to the root.
    x11().XTranslateCoordinates(dpy_, static_cast<Window>(window), root_, 0, 0, &x, &y, &child);
    if (auto e = trap.check("XTranslateCoordinates")) return std::unexpected(*e);
    long left = 0, right = 0, top = 0, bottom = 0;
    if (auto extents = property(window, atom_frame_extents_, XA_CARDINAL);
        extents && extents->format == 32 && extents->items >= 4) {
      left = extents->longs()[0];
      right = extents->longs()[1];
      top = extents->longs()[2];
      bottom = extents->longs()[3];
    }
    // The frame is optional, so an error in reading it is waited for and then ignored.
    trap.check("XGetWindowProperty");
    const auto clamp = [](long v) {
      return static_cast<std::int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
    };
    return Rect{clamp(x - left), clamp(y - top), clamp(x + attrs.width + right), clamp(y + attrs.height + bottom)};
  }

  bool iconic(WindowHandle window) {
    // Two signs of a minimised window are tried: the older WM_STATE, then the hidden flag among
    // the _NET_WM_STATE atoms.
    if (auto state = property(window, atom_wm_state_, atom_wm_state_);
        state && state->format == 32 && state->items >= 1 && state->longs()[0] == IconicState) {
      return true;
    }
    if (auto states = property(window, atom_net_wm_state_, XA_ATOM); states && states->format == 32) {
      for (unsigned long i = 0; i < states->items; ++i) {
        if (static_cast<Atom>(states->longs()[i]) == atom_net_wm_state_hidden_) return true;
      }
    }
    return false;
  }

  // With a window manager its _NET_ACTIVE_WINDOW is the answer, where 0 means no active window.
  // Without one the answer is derived from the input focus.
  std::optional<WindowHandle> active_window() {
    TrapScope trap(dpy_);
    if (window_manager_running()) {
      auto active = window_list(atom_active_window_);
      trap.check("XGetWindowProperty");
      if (!active || active->empty() || active->front() == 0) return std::nullopt;
      return active->front();
    }
    Window focus = 0;
    int revert = 0;
    x11().XGetInputFocus(dpy_, &focus, &revert);
    // None and PointerRoot are special values rather than windows, and focus on the root belongs
    // to no top-level window.
    if (focus == None || focus == PointerRoot || focus == root_) return std::nullopt;
    // Without a window manager the top-level window is the root's child that holds the focus window.
    for (Window w = focus;;) {
      Window root_return = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      const Status ok = x11().XQueryTree(dpy_, w, &root_return, &parent, &children, &count);
      if (children) x11().XFree(children);
      // A window can vanish during the climb; the query then fails and there is no foreground to
      // report.
      if (trap.check("XQueryTree") || !ok) return std::nullopt;
      if (parent == root_) return w;
      w = parent;
    }
  }

  // _NET_ACTIVE_WINDOW with the source of the request: 1 an application, 2 a pager.
  bool send_activation(WindowHandle window, long source) {
    TrapScope trap(dpy_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(window);
    event.xclient.message_type = atom_active_window_;
    event.xclient.format = 32;
    event.xclient.data.l[0] = source;
    event.xclient.data.l[1] = CurrentTime;
    // The currently active window goes along so that the manager can weigh the request against it;
    // 0 means there is none.
    event.xclient.data.l[2] = static_cast<long>(active_window().value_or(0));
    // The message names the target window but goes to the root with these masks, which is where a
    // window manager listens for such requests.
    x11().XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    return !trap.check("XSendEvent");
  }

  bool focus_directly(WindowHandle window) {
    TrapScope trap(dpy_);
    x11().XRaiseWindow(dpy_, static_cast<Window>(window));
    // The server refuses focus for a window that is not viewable, so this fails for a minimised
    // one unless it is restored first.
    x11().XSetInputFocus(dpy_, static_cast<Window>(window), RevertToParent, CurrentTime);
    return !trap.check("XSetInputFocus");
  }

  template <typename Done>
  void settle(Done&& done) {
    // The condition is tested before the first sleep, so a change that is already complete costs
    // no wait. Callers keep mu_ throughout, and a timeout is not reported.
    const auto until = Clock::now() + kSettleTimeout;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(kSettlePoll);
  }

  // --- Input ----------------------------------------------------------------------------------------------

  Result<void> fake_button(unsigned int button, bool press) {
    if (!x11().XTestFakeButtonEvent(dpy_, button, press ? True : False, CurrentTime)) {
      return std::unexpected(plain_error("XTestFakeButtonEvent", "the server refused the event"));
    }
    return {};
  }

  Result<void> fake_key(KeyCode code, bool press) {
    if (!x11().XTestFakeKeyEvent(dpy_, code, press ? True : False, CurrentTime)) {
      return std::unexpected(plain_error("XTestFakeKeyEvent", "the server refused the event"));
    }
    return {};
  }

  Result<void> send_mouse(const MouseEvent& event, const Rect& screen) {
    namespace in = input;
    // Only absolute moves are carried out; a relative one is ignored. The pointer moves before the
    // buttons are handled, so an event with both clicks at the new place.
    if ((event.flags & in::kMove) && (event.flags & in::kAbsolute)) {
      const int x = denormalize(event.dx, screen.left, screen.width());
      const int y = denormalize(event.dy, screen.top, screen.height());
      if (!x11().XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime)) {
        return std::unexpected(plain_error("XTestFakeMotionEvent", "the server refused the event"));
      }
    }
    // X numbers the buttons 1 left, 2 middle and 3 right. Down stands before up for each button,
    // so an event with both flags makes a full click.
    const std::pair<std::uint32_t, std::pair<unsigned int, bool>> buttons[] = {
        {in::kLeftDown, {1, true}},   {in::kLeftUp, {1, false}},   {in::kRightDown, {3, true}},
        {in::kRightUp, {3, false}},   {in::kMiddleDown, {2, true}}, {in::kMiddleUp, {2, false}},
    };
    for (const auto& [flag, action] : buttons) {
      if (event.flags & flag) {
        if (auto ok = fake_button(action.first, action.second); !ok) return ok;
      }
    }
    if (event.flags & (in::kWheel | in::kHorizontalWheel)) {
      const bool vertical = event.flags & in::kWheel;
      // X has no wheel events: one notch is a press and release of button 4 (up), 5 (down), 6
      // (left) or 7 (right). If both wheel flags are set, the vertical one wins.
      const unsigned int button = vertical ? (event.mouse_data > 0 ? 4 : 5) : (event.mouse_data > 0 ? 7 : 6);
      // Three times kWheelDelta gives three clicks; less than one notch still gives one, so a
      // small scroll is not lost.
      const std::int64_t notches = std::max<std::int64_t>(std::abs(std::int64_t{event.mouse_data}) / in::kWheelDelta, 1);
      for (std::int64_t i = 0; i < notches; ++i) {
        if (auto ok = fake_button(button, true); !ok) return ok;
        if (auto ok = fake_button(button, false); !ok) return ok;
      }
    }
    return {};
  }

  // Read again for each batch with keys, because the user or another client can change the layout
  // between calls.
  void read_keymap() {
    x11().XDisplayKeycodes(dpy_, &min_keycode_, &max_keycode_);
    int per = 0;
    KeySym* syms = x11().XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_keycode_), max_keycode_ - min_keycode_ + 1, &per);
    // A flat table with `per` symbols for each code. With a lowest code of 8 and 7 symbols per
    // code, those of code 38 start at (38 - 8) * 7 = 210.
    keymap_.assign(syms, syms + static_cast<std::size_t>(per) * static_cast<std::size_t>(max_keycode_ - min_keycode_ + 1));
    keysyms_per_code_ = per;
    if (syms) x11().XFree(syms);
  }

  // Looks at the first two symbols of each code, the plain one and the one with Shift. Characters
  // that need another modifier or a second layout are not found here, and key_for borrows a spare
  // code for them.
  std::optional<KeyPlan> find_key(KeySym sym) const {
    if (keysyms_per_code_ <= 0) return std::nullopt;
    for (int code = min_keycode_; code <= max_keycode_; ++code) {
      const KeySym* s = keymap_.data() + static_cast<std::size_t>(code - min_keycode_) * static_cast<std::size_t>(keysyms_per_code_);
      if (s[0] == sym) return KeyPlan{static_cast<KeyCode>(code), false};
      if (keysyms_per_code_ > 1 && s[1] == sym) return KeyPlan{static_cast<KeyCode>(code), true};
    }
    return std::nullopt;
  }

  // A key code that types `sym`: one of the keyboard's, or a spare one mapped to it until the call ends.
  Result<KeyPlan> key_for(KeySym sym) {
    // Borrowed codes come before the keymap, because a freshly read map lists them too; finding
    // them there would skip the update of `used`, and the code could be given back too early.
    if (auto it = std::find_if(remapped_.begin(), remapped_.end(), [&](const auto& r) { return r.second.sym == sym; });
        it != remapped_.end()) {
      it->second.used = Clock::now();
      return KeyPlan{it->first, false};
    }
    if (auto plan = find_key(sym)) return *plan;
    // The spare code used longest ago, among the codes without symbols and those mapped before.
    std::optional<KeyCode> spare;
    Clock::time_point oldest = Clock::time_point::max();
    for (int code = max_keycode_; code >= min_keycode_; --code) {
      const auto kc = static_cast<KeyCode>(code);
      if (auto it = remapped_.find(kc); it != remapped_.end()) {
        if (it->second.used < oldest) {
          oldest = it->second.used;
          spare = kc;
        }
        continue;
      }
      const KeySym* s = keymap_.data() + static_cast<std::size_t>(code - min_keycode_) * static_cast<std::size_t>(keysyms_per_code_);
      if (std::all_of(s, s + keysyms_per_code_, [](KeySym k) { return k == NoSymbol; })) {
        spare = kc;
        // A free code beats every borrowed one, since taking it needs no waiting, so the search
        // stops here.
        oldest = Clock::time_point::min();
        break;
      }
    }
    if (!spare) return std::unexpected(plain_error("XChangeKeyboardMapping", "no spare key code is left to type the character"));
    if (auto it = remapped_.find(*spare); it != remapped_.end()) {
      // A client may not have read the code's previous meaning yet.
      const auto ready = it->second.used + kRemapSettle;
      if (Clock::now() < ready) std::this_thread::sleep_until(ready);
    }
    // The same symbol with and without Shift, so that a Shift key being held does not change the
    // character.
    KeySym syms[2] = {sym, sym};
    x11().XChangeKeyboardMapping(dpy_, *spare, 2, syms, 1);
    // Waits until the server has made the change, so that the time stored next is not earlier than
    // the change itself.
    x11().XSync(dpy_, False);
    remapped_[*spare] = Remap{sym, Clock::now()};
    return KeyPlan{*spare, false};
  }

  // With nothing borrowed this is the smallest time point; the callers check for that case first.
  Clock::time_point last_remap_use() const {
    Clock::time_point last = Clock::time_point::min();
    for (const auto& [code, remap] : remapped_) last = std::max(last, remap.used);
    return last;
  }

  // Restores the keyboard map on a thread of its own once no borrowed code has been used for kRemapSettle, so
  // that a call does not wait for it; a later call that types again simply keeps the codes longer.
  void restore_later() {
    // The thread starts with the first borrowed code and is then kept, sleeping on the condition
    // while there is nothing to restore.
    if (!restorer_.joinable()) {
      restorer_ = std::thread([this] {
        std::unique_lock lock(mu_);
        while (!stopping_) {
          if (remapped_.empty()) {
            restore_wake_.wait(lock);
            continue;
          }
          const auto due = last_remap_use() + kRemapSettle;
          if (Clock::now() < due) {
            // Waiting releases mu_, so calls go on. On waking the due time is computed again,
            // which is how later typing pushes the restore back and why an early wake-up does no
            // harm.
            restore_wake_.wait_until(lock, due);
            continue;
          }
          if (dpy_ && !broken_) restore_keys();
          // Needed when the connection is broken and restore_keys() was skipped: entries that stay
          // past their time would make the loop spin.
          remapped_.clear();
        }
      });
    }
    restore_wake_.notify_all();
  }

  // Maps borrowed codes back to no symbol, which is what they had when key_for chose them. The
  // restorer arrives after the wait is over, while the destructor may have to sleep here.
  void restore_keys() {
    if (remapped_.empty()) return;
    const auto ready = last_remap_use() + kRemapSettle;
    if (Clock::now() < ready) std::this_thread::sleep_until(ready);
    TrapScope trap(dpy_);
    for (const auto& [code, remap] : remapped_) {
      KeySym none = NoSymbol;
      x11().XChangeKeyboardMapping(dpy_, code, 1, &none, 1);
    }
    if (auto e = trap.check("XChangeKeyboardMapping")) {
      base::log::warn(kLogTarget, "could not restore the keyboard map", {{"error", e->message}});
    }
    remapped_.clear();
  }

  // Shift goes down before the key and comes up after it, so the client sees it held for the whole
  // stroke. The code for Shift is 0 when the keyboard has none, and the key is then sent alone.
  Result<void> press_plan(const KeyPlan& plan, bool press) {
    const KeyCode shift = x11().XKeysymToKeycode(dpy_, XK_Shift_L);
    if (press) {
      if (plan.shift && shift) {
        if (auto ok = fake_key(shift, true); !ok) return ok;
      }
      return fake_key(plan.code, true);
    }
    if (auto ok = fake_key(plan.code, false); !ok) return ok;
    if (plan.shift && shift) return fake_key(shift, false);
    return {};
  }

  Result<void> send_key(const KeyEvent& event) {
    const bool release = event.flags & input::kKeyUp;
    if (!(event.flags & input::kUnicode)) {
      auto sym = keysym_for_virtual_key(event.virtual_key);
      // A virtual key without a keysym is skipped and reported as success.
      if (!sym) return {};
      auto plan = key_for(*sym);
      if (!plan) return std::unexpected(plan.error());
      // A key is pressed as itself: Shift is the caller's to hold.
      return fake_key(plan->code, !release);
    }
    const char16_t unit = static_cast<char16_t>(event.scan_code);
    char32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The high half of a pair: typed together with the low half that follows.
      if (!release) pending_high_ = unit;
      return {};
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!pending_high_) return {};
      // The halves D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The high half is
      // kept until the low half is released, because press and release arrive as separate events.
      cp = 0x10000 + ((static_cast<char32_t>(*pending_high_) - 0xD800) << 10) + (unit - 0xDC00);
      if (release) pending_high_.reset();
    } else {
      pending_high_.reset();
    }
    if (release) {
      // The release uses the plan stored at the press and does not look the character up again, so
      // the same code and Shift come up that went down. Without a stored press there is nothing to
      // release.
      if (!held_char_) return {};
      auto plan = *held_char_;
      held_char_.reset();
      return press_plan(plan, false);
    }
    auto sym = keysym_for_char(cp);
    if (!sym) return {};
    auto plan = key_for(*sym);
    if (!plan) return std::unexpected(plan.error());
    held_char_ = *plan;
    return press_plan(*plan, true);
  }

  // What a borrowed code types now and when it was last needed; `used` decides both which code is
  // reused first and when the codes are given back.
  struct Remap {
    KeySym sym = NoSymbol;
    Clock::time_point used;
  };

  // Guards the members below, and through them the connection, between callers and the restorer
  // thread.
  std::mutex mu_;
  std::condition_variable restore_wake_;
  std::thread restorer_;
  bool stopping_ = false;
  std::string name_;
  Display* dpy_ = nullptr;
  // Set when Xlib reports a lost connection. From then on dpy_ must not be used or closed;
  // connect() replaces it.
  bool broken_ = false;
  Window root_ = 0;
  bool has_screensaver_ = false;
  bool has_xtest_ = false;
  bool has_xres_ = false;
  bool has_shm_ = false;
  // Describes the segment behind shm_image_ and must stay in place while attached, as the image
  // and the detach request refer to it.
  XShmSegmentInfo shm_info_{};
  XImage* shm_image_ = nullptr;
  Atom atom_client_list_stacking_ = 0, atom_client_list_ = 0, atom_active_window_ = 0,
       atom_supporting_wm_check_ = 0, atom_net_wm_name_ = 0, atom_net_wm_pid_ = 0, atom_net_wm_state_ = 0,
       atom_net_wm_state_hidden_ = 0, atom_frame_extents_ = 0, atom_wm_state_ = 0, atom_utf8_string_ = 0,
       atom_compound_text_ = 0, atom_exclude_ = 0;
  int min_keycode_ = 8, max_keycode_ = 8, keysyms_per_code_ = 0;
  // The server's key symbols as of the latest read_keymap(); changes made by key_for do not appear
  // in it until the next read.
  std::vector<KeySym> keymap_;
  std::map<KeyCode, Remap> remapped_;
  std::optional<char16_t> pending_high_;
  // The character key currently down, from its press to its release; a new press replaces it.
  std::optional<KeyPlan> held_char_;
};

// Xlib calls this instead of ending the process when the connection is lost; `data` is the desktop
// that connect() registered. It returns normally, so the interrupted call goes back to its
// primitive.
void exit_handler(Display*, void* data) {
  auto* desktop = static_cast<X11Desktop*>(data);
  desktop->mark_broken();
  base::log::warn(kLogTarget, "the connection to the X display broke; it is opened again on the next call");
}

}  // namespace

// Succeeds even when no display can be reached; the error appears on the first primitive that
// connects. An empty name means the display from the DISPLAY variable.
std::shared_ptr<Desktop> open_x11_desktop(std::string display) {
  return std::make_shared<X11Desktop>(std::move(display));
}

}  // namespace platform::computer
