/*
 * Lists applications and reads or drives their elements over AT-SPI2, through a libatspi opened at
 * run time. applications() takes the process-wide lock, makes the connection on first use and
 * wraps the children of the registry's desktop; child_at() leads down from there. An element owns
 * one reference to its library object and holds the lock for the length of a call, its destructor
 * included. The order matters: lock first, then bus(), and library calls only once bus() has
 * reported no failure.
 */
#include "platform/computer/atspi_accessibility.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "base/sys/library.hpp"

namespace platform::computer {

namespace {

// libatspi, and the GLib and D-Bus libraries it brings, are opened when the bus is first wanted, not at
// start-up (see base/sys/library.hpp).
#define VELMOR_ATSPI_SYMBOLS(F) \
  F(library, atspi_accessible_get_accessible_id) \
  F(library, atspi_accessible_get_action_iface) \
  F(library, atspi_accessible_get_child_at_index) \
  F(library, atspi_accessible_get_child_count) \
  F(library, atspi_accessible_get_component_iface) \
  F(library, atspi_accessible_get_name) \
  F(library, atspi_accessible_get_process_id) \
  F(library, atspi_accessible_get_role_name) \
  F(library, atspi_accessible_get_state_set) \
  F(library, atspi_action_do_action) \
  F(library, atspi_action_get_n_actions) \
  F(library, atspi_component_get_extents) \
  F(library, atspi_component_grab_focus) \
  F(library, atspi_get_desktop) \
  F(library, atspi_init) \
  F(library, atspi_set_main_context) \
  F(library, atspi_state_set_contains) \
  F(library, g_error_free) \
  F(library, g_free) \
  F(library, g_main_context_new) \
  F(library, g_object_unref)

// The library's functions as pointers, one member per name in the list above; a further library
// call needs its name added there before atspi() offers it.
struct Atspi {
  VELMOR_ATSPI_SYMBOLS(VELMOR_LIBRARY_MEMBER)
};

std::expected<Atspi, std::string> open_atspi() {
  // Static because the table is used long after this function returns, so the library it points
  // into has to stay as well.
  static base::sys::Library library("libatspi.so.0");
  Atspi table;
  VELMOR_ATSPI_SYMBOLS(VELMOR_LIBRARY_BIND)
  return table;
}

const std::expected<Atspi, std::string>& atspi_library() {
  static const std::expected<Atspi, std::string> opened = open_atspi();
  return opened;
}

// Only once the bus is connected: connecting checks `atspi_library()` first.
const Atspi& atspi() { return *atspi_library(); }

// The client library keeps process-wide tables without locks of its own: every call into it, releases
// included, holds this lock.
std::mutex& bus_lock() {
  // Allocated and never freed, so an element released while static objects are destroyed at exit
  // still finds a working mutex. It is not recursive: a thread that holds it must not call an
  // element's method or drop an element's last reference.
  static auto* mu = new std::mutex;
  return *mu;
}

// The connection, made once. Kept for the life of the process.
struct Bus {
  std::optional<Error> failure;
  AtspiAccessible* desktop = nullptr;
};

// Called with the lock held.
Bus& bus() {
  // The lambda runs on the first call alone and its outcome stands: after a failure, later calls
  // find the same `failure` and no reconnection is tried. When `failure` is empty, `desktop` is
  // not null.
  static Bus* b = [] {
    auto* out = new Bus;
    // Has to come first: atspi() dereferences the expected without a check, so it may be used only
    // past this point.
    if (const auto& library = atspi_library(); !library) {
      out->failure = Error{"atspi_init", library.error(), 0};
      return out;
    }
    if (atspi().atspi_init() != 0) {
      out->failure = Error{"atspi_init", "the accessibility bus could not be reached", 0};
      return out;
    }
    // Our own main context, which nothing iterates: the library's connection must not be dispatched by
    // whatever else in the process runs the default one.
    atspi().atspi_set_main_context(atspi().g_main_context_new());
    out->desktop = atspi().atspi_get_desktop(0);
    if (!out->desktop) out->failure = Error{"atspi_get_desktop", "the accessibility registry did not answer", 0};
    // Reads stay live without a cache mask of ours: the library answers from its cache only while a main loop
    // of its own runs, which never happens here. What it does keep it needs for the signals it handles while a
    // call waits; without it those handlers would call the bus again from inside the dispatch and hang.
    return out;
  }();
  return *b;
}

// Turns a library failure into an Error and frees `error`, which the caller must not touch
// afterwards. Without a GError, as when a call just returns null or a negative count, the result
// carries `fallback` and code 0. Needs the lock and an opened library.
Error take_error(const char* function, GError* error, const char* fallback) {
  if (!error) return Error{function, fallback, 0};
  Error out{function, error->message ? error->message : fallback, error->code};
  atspi().g_error_free(error);
  return out;
}

// Copies the text and frees the library's buffer; null becomes an empty string, and g_free accepts
// null.
std::string take_string(gchar* text) {
  std::string out = text ? text : "";
  atspi().g_free(text);
  return out;
}

// `object_` is never null, because child_at() and applications() check before they wrap. The
// methods do not call one another, since each takes the non-recursive lock.
class AtspiElement final : public AccessibleElement {
 public:
  // Takes the reference.
  explicit AtspiElement(AtspiAccessible* object) : object_(object) {}
  ~AtspiElement() override {
    std::lock_guard lock(bus_lock());
    atspi().g_object_unref(object_);
  }
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;

  Result<std::uint32_t> process_id() override {
    std::lock_guard lock(bus_lock());
    GError* error = nullptr;
    const guint pid = atspi().atspi_accessible_get_process_id(object_, &error);
    if (error) return std::unexpected(take_error("atspi_accessible_get_process_id", error, ""));
    return pid;
  }

  Result<std::size_t> child_count() override {
    std::lock_guard lock(bus_lock());
    GError* error = nullptr;
    const gint count = atspi().atspi_accessible_get_child_count(object_, &error);
    // The sign is tested as well as the error: cast unchecked, -1 would become the largest size_t
    // and send a caller's loop far past the last child.
    if (error || count < 0) {
      return std::unexpected(take_error("atspi_accessible_get_child_count", error, "the element cannot be read"));
    }
    return static_cast<std::size_t>(count);
  }

  Result<ElementPtr> child_at(std::size_t index) override {
    std::lock_guard lock(bus_lock());
    // The library takes a signed int: 2147483648 would turn negative in the cast below, so
    // anything above 2147483647 is answered here without asking the application.
    if (index > static_cast<std::size_t>(G_MAXINT)) return std::unexpected(Error{"atspi_accessible_get_child_at_index", "no such child", 0});
    GError* error = nullptr;
    AtspiAccessible* child = atspi().atspi_accessible_get_child_at_index(object_, static_cast<gint>(index), &error);
    if (!child) return std::unexpected(take_error("atspi_accessible_get_child_at_index", error, "no such child"));
    if (error) atspi().g_error_free(error);
    return std::make_shared<AtspiElement>(child);
  }

  Result<std::string> name() override {
    std::lock_guard lock(bus_lock());
    GError* error = nullptr;
    gchar* text = atspi().atspi_accessible_get_name(object_, &error);
    // Only a GError counts as failure. A null name without one comes back as an empty string;
    // accessible_id() works the same way.
    if (error) {
      atspi().g_free(text);
      return std::unexpected(take_error("atspi_accessible_get_name", error, ""));
    }
    return take_string(text);
  }

  Result<std::string> accessible_id() override {
    std::lock_guard lock(bus_lock());
    GError* error = nullptr;
    gchar* text = atspi().atspi_accessible_get_accessible_id(object_, &error);
    if (error) {
      atspi().g_free(text);
      return std::unexpected(take_error("atspi_accessible_get_accessible_id", error, ""));
    }
    return take_string(text);
  }

  Result<std::string> role() override {
    std::lock_guard lock(bus_lock());
    GError* error = nullptr;
    gchar* text = atspi().atspi_accessible_get_role_name(object_, &error);
    // Unlike a name, a missing role is an error: to a caller comparing with kPasswordText, an
    // empty string would look like an ordinary element.
    if (error || !text) {
      atspi().g_free(text);
      return std::unexpected(take_error("atspi_accessible_get_role_name", error, "the role cannot be read"));
    }
    return take_string(text);
  }

  Result<Rect> extents() override {
    std::lock_guard lock(bus_lock());
    AtspiComponent* component = atspi().atspi_accessible_get_component_iface(object_);
    if (!component) {
      return std::unexpected(Error{"atspi_accessible_get_component_iface", "the element has no extents", 0});
    }
    GError* error = nullptr;
    AtspiRect* r = atspi().atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    atspi().g_object_unref(component);
    if (error || !r) {
      atspi().g_free(r);
      return std::unexpected(take_error("atspi_component_get_extents", error, "the extents cannot be read"));
    }
    // The sums are made in 64 bits and then brought into range. With x = 100 and width 50, right
    // is 150; with x = 2147483600 and width 100, the sum 2147483700 is cut to 2147483647 instead
    // of overflowing.
    const auto clamp = [](gint64 v) {
      return static_cast<std::int32_t>(std::clamp<gint64>(v, INT32_MIN, INT32_MAX));
    };
    const Rect out{r->x, r->y, clamp(gint64{r->x} + r->width), clamp(gint64{r->y} + r->height)};
    atspi().g_free(r);
    return out;
  }

  Result<AccessibleStates> states() override {
    std::lock_guard lock(bus_lock());
    AtspiStateSet* set = atspi().atspi_accessible_get_state_set(object_);
    if (!set) return std::unexpected(Error{"atspi_accessible_get_state_set", "the states cannot be read", 0});
    // Read before the set is released, judged after it. The flags of a defunct element describe
    // nothing that still exists, so the caller gets an error rather than four booleans.
    const bool defunct = atspi().atspi_state_set_contains(set, ATSPI_STATE_DEFUNCT);
    AccessibleStates out{atspi().atspi_state_set_contains(set, ATSPI_STATE_ENABLED) != FALSE,
                         atspi().atspi_state_set_contains(set, ATSPI_STATE_SHOWING) != FALSE,
                         atspi().atspi_state_set_contains(set, ATSPI_STATE_VISIBLE) != FALSE,
                         atspi().atspi_state_set_contains(set, ATSPI_STATE_FOCUSABLE) != FALSE};
    atspi().g_object_unref(set);
    if (defunct) return std::unexpected(Error{"atspi_accessible_get_state_set", "the element no longer exists", 0});
    return out;
  }

  Result<std::size_t> action_count() override {
    std::lock_guard lock(bus_lock());
    AtspiAction* action = atspi().atspi_accessible_get_action_iface(object_);
    // A missing Action interface is a valid answer of 0 here, whereas do_action() treats the same
    // null as an error.
    if (!action) return 0;
    GError* error = nullptr;
    const gint n = atspi().atspi_action_get_n_actions(action, &error);
    atspi().g_object_unref(action);
    if (error || n < 0) return std::unexpected(take_error("atspi_action_get_n_actions", error, "the actions cannot be read"));
    return static_cast<std::size_t>(n);
  }

  Result<void> do_action(std::size_t index) override {
    std::lock_guard lock(bus_lock());
    AtspiAction* action = atspi().atspi_accessible_get_action_iface(object_);
    if (!action) return std::unexpected(Error{"atspi_accessible_get_action_iface", "the element offers no action", 0});
    GError* error = nullptr;
    const gboolean done = atspi().atspi_action_do_action(action, static_cast<gint>(index), &error);
    atspi().g_object_unref(action);
    if (!done || error) return std::unexpected(take_error("atspi_action_do_action", error, "the application refused the action"));
    return {};
  }

  Result<void> grab_focus() override {
    std::lock_guard lock(bus_lock());
    AtspiComponent* component = atspi().atspi_accessible_get_component_iface(object_);
    if (!component) {
      return std::unexpected(Error{"atspi_accessible_get_component_iface", "the element cannot take the focus", 0});
    }
    GError* error = nullptr;
    const gboolean done = atspi().atspi_component_grab_focus(component, &error);
    atspi().g_object_unref(component);
    if (!done || error) return std::unexpected(take_error("atspi_component_grab_focus", error, "the application refused the focus"));
    return {};
  }

 private:
  AtspiAccessible* object_;
};

class AtspiAccessibility final : public Accessibility {
 public:
  Result<std::vector<ElementPtr>> applications() override {
    // Raw references are gathered under the lock and wrapped after it is released: an AtspiElement
    // destroyed inside the block would wait for the lock its own thread holds.
    std::vector<AtspiAccessible*> apps;
    {
      std::lock_guard lock(bus_lock());
      auto& b = bus();
      if (b.failure) return std::unexpected(*b.failure);
      GError* error = nullptr;
      const gint count = atspi().atspi_accessible_get_child_count(b.desktop, &error);
      if (error || count < 0) {
        return std::unexpected(take_error("atspi_accessible_get_child_count", error, "the registry cannot be read"));
      }
      // An application may leave between the count and its turn; it is skipped and the rest are
      // still listed. With a count of 3 and a failure at index 1, the result has 2 entries.
      for (gint i = 0; i < count; ++i) {
        AtspiAccessible* app = atspi().atspi_accessible_get_child_at_index(b.desktop, i, &error);
        if (error) {
          atspi().g_error_free(error);
          // GLib expects the error pointer to be null when it is passed to the next call.
          error = nullptr;
        }
        if (app) apps.push_back(app);
      }
    }
    std::vector<ElementPtr> out;
    out.reserve(apps.size());
    for (auto* app : apps) out.push_back(std::make_shared<AtspiElement>(app));
    return out;
  }
};

}  // namespace

// Does not touch the bus: loading and connecting wait for the first applications() call, which is
// also where their failure shows up.
std::shared_ptr<Accessibility> open_atspi_accessibility() { return std::make_shared<AtspiAccessibility>(); }

}  // namespace platform::computer
