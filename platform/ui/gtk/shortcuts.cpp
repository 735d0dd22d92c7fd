/*
 * Grabs key combinations on the X root window and reports their presses and releases to a handler.
 * A registration parses the text into a key and modifiers, opens a connection of its own at first
 * use, and grabs the key once for each state of the lock keys; an error trap shows whether the
 * server agreed. A GLib watch on the connection then reads the events, matches them with the table
 * of grabs and calls the handler. One mutex guards the connection and the table, another the
 * process-wide map of traps.
 */
#include "platform/ui/gtk/shortcuts.hpp"

#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <glib.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // the per-connection error hook
#include <X11/Xproto.h>
#include <X11/keysym.h>
#undef min
#undef max

namespace platform::ui::gtk {
namespace {

// The modifiers that count when a press is compared with a grab. With NumLock on, Ctrl+Alt gives
// the state 0x1c, and masking with 0x0d leaves 0x0c, the grab's own value.
constexpr unsigned kChordMask = ControlMask | Mod1Mask | ShiftMask;
// NumLock is Mod2 under every keymap in use; CapsLock is Lock.
constexpr unsigned kLockVariants[] = {0, Mod2Mask, LockMask, Mod2Mask | LockMask};

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The error of the request being judged, on this connection only: the hook of a private extension record sees
// the connection's errors before the process-wide handler and keeps them from it.
struct ErrorTrap {
  int code = 0;
};
std::mutex trap_mutex;
// Xlib hands the hook nothing but the display, so this map leads from there to the trap of the
// object that owns the connection.
std::map<Display*, ErrorTrap*> traps;

// Returning 1 marks the error as dealt with; 0 passes it on to the process-wide handler. Only the
// first code is kept, since several of the four grabs may fail in a row.
int trap_error(Display* display, xError* error, XExtCodes*, int* ret) {
  std::lock_guard lock(trap_mutex);
  const auto it = traps.find(display);
  if (it == traps.end()) return 0;
  if (it->second->code == 0) it->second->code = error->errorCode;
  *ret = 0;
  return 1;
}

struct Grab {
  KeyCode code = 0;
  unsigned modifiers = 0;
  // True between a reported press and its release; it keeps repeats of a held key from being
  // reported as new presses.
  bool down = false;
};

class X11Shortcuts final : public GlobalShortcuts {
 public:
  X11Shortcuts(ShortcutHandler handler, std::string display) : handler_(std::move(handler)), name_(std::move(display)) {}
  ~X11Shortcuts() override {
    std::lock_guard lock(mutex_);
    // The watch goes first, as it holds a plain pointer to this object and reads from the display
    // that is closed below.
    if (watch_) g_source_remove(watch_);
    if (!display_) return;
    for (const auto& [_, grab] : grabs_) ungrab(grab);
    {
      std::lock_guard trap(trap_mutex);
      // Taken out before the display is freed, because a later connection could get the same
      // address and find a stale trap.
      traps.erase(display_);
    }
    XCloseDisplay(display_);
  }

  std::expected<void, std::string> register_shortcut(std::string_view accelerator) override {
    const auto chord = parse_chord(accelerator);
    if (!chord) return std::unexpected("not a key combination: " + std::string(accelerator));
    std::lock_guard lock(mutex_);
    if (grabs_.contains(std::string(accelerator)))
      return std::unexpected(std::string(accelerator) + " is already registered");
    if (auto opened = open(); !opened) return opened;
    const KeyCode code = XKeysymToKeycode(display_, chord->keysym);
    if (code == 0) return std::unexpected("no key of this keyboard makes " + std::string(accelerator));
    // The server acts on such a chord itself and never sends its press, though the grab would stand.
    if (switches_console(code, chord->modifiers)) return std::unexpected(std::string(text::kConsoleSwitch));
    const Grab grab{code, chord->modifiers, false};
    // Xlib only queues the grabs, and their errors come in during XSync. The code is therefore
    // cleared before them and read after it.
    trap_.code = 0;
    for (const unsigned extra : kLockVariants)
      XGrabKey(display_, code, grab.modifiers | extra, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    if (trap_.code != 0) {
      // Some variants may stand: let go of ours.
      const int code_seen = trap_.code;
      ungrab(grab);
      XSync(display_, False);
      trap_.code = 0;
      if (code_seen == BadAccess) return std::unexpected(std::string(text::kHeldElsewhere));
      return std::unexpected("the X server refused the key grab (error " + std::to_string(code_seen) + ")");
    }
    grabs_.emplace(std::string(accelerator), grab);
    return {};
  }

  std::expected<void, std::string> unregister_shortcut(std::string_view accelerator) override {
    std::lock_guard lock(mutex_);
    const auto it = grabs_.find(std::string(accelerator));
    if (it == grabs_.end()) return std::unexpected(std::string(accelerator) + " is not registered");
    ungrab(it->second);
    XSync(display_, False);
    trap_.code = 0;
    grabs_.erase(it);
    return {};
  }

  bool is_registered(std::string_view accelerator) const override {
    std::lock_guard lock(mutex_);
    // Entries are kept under the exact text they were registered with, so "ctrl+alt+k" does not
    // find "Ctrl+Alt+K".
    return grabs_.contains(std::string(accelerator));
  }

 private:
  // Called with mutex_ held, and does nothing once connected. An empty name makes Xlib use the
  // DISPLAY variable.
  std::expected<void, std::string> open() {
    if (display_) return {};
    display_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
    if (!display_) return std::unexpected(std::string("cannot open the X display for key grabs"));
    {
      // The trap is entered before the hook is installed, so the hook finds it from the first
      // error on.
      std::lock_guard trap(trap_mutex);
      traps[display_] = &trap_;
    }
    XExtCodes* codes = XAddExtension(display_);
    XESetError(display_, codes->extension, trap_error);
    root_ = DefaultRootWindow(display_);
    // A held combination repeats as presses alone, without the releases in between.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    watch_ = g_unix_fd_add(ConnectionNumber(display_), G_IO_IN, &X11Shortcuts::readable, this);
    return {};
  }

  // Whether the keymap gives the key, at the level its modifiers select in the first group, the action that
  // switches to another console (Ctrl+Alt+F1...F12 under the default keymap).
  bool switches_console(KeyCode code, unsigned modifiers) const {
    // A copy of the keymap made for this call, which has to be freed below. Without one the key
    // counts as not switching.
    XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask, XkbUseCoreKbd);
    if (!xkb) return false;
    bool switches = false;
    if (XkbKeyHasActions(xkb, code) && XkbKeyNumGroups(xkb, code) > 0) {
      const XkbKeyTypePtr type = XkbKeyKeyType(xkb, code, 0);
      // Stays 0 when no entry of the key's type matches. Modifiers that the type does not use are
      // masked out before the comparison.
      unsigned level = 0;
      for (int i = 0; i < type->map_count; ++i) {
        const XkbKTMapEntryRec& entry = type->map[i];
        if (entry.active && (modifiers & type->mods.mask) == entry.mods.mask) {
          level = entry.level;
          break;
        }
      }
      if (level < XkbKeyGroupWidth(xkb, code, 0)) {
        const XkbAction* action = XkbKeyActionEntry(xkb, code, level, 0);
        switches = action != nullptr && action->type == XkbSA_SwitchScreen;
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return switches;
  }

  void ungrab(const Grab& grab) {
    for (const unsigned extra : kLockVariants) XUngrabKey(display_, grab.code, grab.modifiers | extra, root_);
  }

  static gboolean readable(gint, GIOCondition, gpointer self) {
    static_cast<X11Shortcuts*>(self)->dispatch();
    return G_SOURCE_CONTINUE;
  }

  void dispatch() {
    // Filled under the lock and reported after it, because a handler that registers or unregisters
    // a shortcut takes the same mutex, which is not recursive.
    std::vector<std::pair<std::string, ShortcutState>> happened;
    {
      std::lock_guard lock(mutex_);
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        // Several combinations may share a key, as Ctrl+Alt+K and Ctrl+Shift+K do, so the whole
        // table is searched and the modifiers decide whose press it is.
        for (auto& [accelerator, grab] : grabs_) {
          if (event.xkey.keycode != grab.code) continue;
          // The modifiers may go up before the key: a release is the key's alone.
          if (event.type == KeyPress && !grab.down && (event.xkey.state & kChordMask) == grab.modifiers) {
            grab.down = true;
            happened.emplace_back(accelerator, ShortcutState::pressed);
          } else if (event.type == KeyRelease && grab.down) {
            grab.down = false;
            happened.emplace_back(accelerator, ShortcutState::released);
          }
        }
      }
    }
    for (const auto& [accelerator, state] : happened)
      if (handler_) handler_(accelerator, state);
  }

  ShortcutHandler handler_;
  std::string name_;
  mutable std::mutex mutex_;
  Display* display_ = nullptr;
  ::Window root_ = 0;
  guint watch_ = 0;
  ErrorTrap trap_;
  std::map<std::string, Grab> grabs_;
};

}  // namespace

// Takes the text apart at each plus. "Ctrl+Alt+K" sets two modifier bits, and then K, the part
// with no plus after it, must be the key. A repeated modifier ("Ctrl+Control+K"), an empty part or
// a text ending in a modifier ("Ctrl+Alt") gives none; a key alone is accepted with no modifiers.
std::optional<Chord> parse_chord(std::string_view accelerator) {
  Chord chord;
  bool key = false;
  while (true) {
    const auto plus = accelerator.find('+');
    const auto part = accelerator.substr(0, plus);
    const std::string name = lower(part);
    unsigned modifier = 0;
    if (name == "ctrl" || name == "control") modifier = ControlMask;
    else if (name == "alt") modifier = Mod1Mask;
    else if (name == "shift") modifier = ShiftMask;
    if (modifier != 0 && plus != std::string_view::npos) {
      if (chord.modifiers & modifier) return std::nullopt;
      chord.modifiers |= modifier;
    } else {
      if (key || part.empty() || plus != std::string_view::npos) return std::nullopt;
      KeySym sym = NoSymbol;
      if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0]))) {
        // Lower case gives the key's unshifted symbol; Shift is carried by the modifiers alone.
        sym = XStringToKeysym(lower(part).c_str());
      } else if ((part[0] == 'F' || part[0] == 'f') && part.size() <= 3) {
        // At most two characters follow the F, so the number cannot overflow. F12 gives XK_F1 +
        // 11, while F0 and F25 are refused.
        const std::string number(part.substr(1));
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
          const int n = std::stoi(number);
          if (n >= 1 && n <= 24) sym = XK_F1 + static_cast<KeySym>(n - 1);
        }
      }
      if (sym == NoSymbol) return std::nullopt;
      chord.keysym = sym;
      key = true;
    }
    if (plus == std::string_view::npos) break;
    accelerator.remove_prefix(plus + 1);
  }
  if (!key) return std::nullopt;
  return chord;
}

// Opens no connection yet: a display that cannot be reached shows up as an error of the first
// registration.
std::unique_ptr<GlobalShortcuts> make_x11_shortcuts(ShortcutHandler handler, std::string display) {
  return std::make_unique<X11Shortcuts>(std::move(handler), std::move(display));
}

}  // namespace platform::ui::gtk
