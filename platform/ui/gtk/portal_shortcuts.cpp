/*
 * Registers global keyboard shortcuts through the desktop portal over D-Bus, and picks between
 * that and the X11 way by session kind. Registering connects to the portal, creates a session for
 * the one combination, binds the shortcut in it and keeps the keys the portal says it bound. From
 * then on the portal's signals drive things: presses and releases go to the caller's handler,
 * while changed keys, closed sessions and a vanished portal update the stored bindings.
 * Registration calls and signal handlers may run on different threads, so they share the bindings
 * under a mutex.
 */
#include "platform/ui/gtk/portal_shortcuts.hpp"

#include "platform/ui/gtk/shortcuts.hpp"

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>

#include <X11/Xlib.h>
#undef min
#undef max

namespace platform::ui::gtk {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// A request's or a session's token: an object path element.
std::string token_of(std::string_view text) {
  // Letters are lowered and anything else becomes an underscore: "Ctrl+Alt+K" gives
  // "velmor_ctrl_alt_k". The same accelerator text gives the same token each time. The casts to
  // unsigned char matter, as the cctype functions are undefined for negative values.
  std::string out = "velmor_";
  for (const char c : text)
    out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                                       : '_';
  return out;
}

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. A null
// error is accepted.
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The one shortcut of a session, as the portal is asked to bind it: (id, {description, preferred_trigger}).
GVariant* shortcut_list(const std::string& trigger) {
  // The result is a floating reference, which the builder or g_variant_new call it is passed to
  // takes over, so callers don't unref it. Adding props to the list also ends that builder.
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(std::string(kPortalShortcutDescription).c_str()));
  g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(sa{sv})", std::string(kPortalShortcutId).c_str(), &props);
  return g_variant_builder_end(&list);
}

// Our shortcut's trigger description in a list of the portal's, a(sa{sv}): none when it is not in the list, empty
// when the portal gave no description.
std::optional<std::string> our_trigger(GVariant* shortcuts) {
  // The type is checked first because the iteration format below must match the list's element
  // type.
  if (!shortcuts || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) return std::nullopt;
  std::optional<std::string> found;
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* id = nullptr;
  GVariant* props = nullptr;
  // The id is borrowed from the list, but "@a{sv}" hands out a new reference to props on each
  // pass, hence the unref in the loop. If our id comes up twice, the first entry wins.
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
    if (!found && std::string_view(id) == kPortalShortcutId) {
      const char* description = nullptr;
      found = g_variant_lookup(props, "trigger_description", "&s", &description) ? std::string(description)
                                                                                 : std::string();
    }
    g_variant_unref(props);
  }
  return found;
}

struct Binding {
  std::string session;  // the session's object path
  std::string trigger;  // the portal's description of the keys it bound
  guint closed = 0;     // the subscription to the session's Closed signal
};

// Each accelerator has a session of its own, and all of them bind the same shortcut id. The
// session path is therefore what tells the combinations apart when a signal arrives. The signal
// subscriptions carry a bare pointer to this object, so they have to be ended before it goes away.
class PortalShortcuts final : public GlobalShortcuts {
 public:
  PortalShortcuts(ShortcutHandler handler, PortalOptions options)
      : handler_(std::move(handler)), options_(std::move(options)) {}

  // Without a bus nothing was ever subscribed or bound. The sessions are closed without waiting
  // for replies, so destruction does not block for the answer limit on each one. Holding mutex_
  // here works because release takes no lock itself.
  ~PortalShortcuts() override {
    std::lock_guard lock(mutex_);
    if (!bus_) return;
    for (auto& [_, binding] : bound_) release(binding, false);
    for (const guint s : {activated_, deactivated_, changed_})
      if (s) g_dbus_connection_signal_unsubscribe(bus_, s);
    if (watch_) g_bus_unwatch_name(watch_);
    g_object_unref(bus_);
  }

  // Success means the portal bound something, not necessarily the keys asked for. If it answers
  // with "Ctrl+Alt+J" for "Ctrl+Alt+K", this returns no error, is_registered stays false and
  // unavailable_reason names the other keys.
  std::expected<void, std::string> register_shortcut(std::string_view accelerator) override {
    const auto trigger = preferred_trigger(accelerator);
    if (!trigger) return std::unexpected("not a key combination: " + std::string(accelerator));
    // Held through all the portal calls below. mutex_ is not held here, since is_registered,
    // connect and take lock it themselves and it is not recursive.
    std::lock_guard calls(calls_);
    if (is_registered(accelerator)) return std::unexpected(std::string(accelerator) + " is already registered");
    if (auto connected = connect(); !connected) return connected;
    // Bound to other keys before: asked again, in a session of its own.
    if (auto old = take(accelerator)) release(*old, true);
    // The session token depends on the accelerator alone, so the old session is closed, with its
    // reply waited for, before a new one asks for the same token. If binding fails now, the old
    // binding is already gone.
    auto bound = bind(std::string(accelerator), *trigger);
    if (!bound) return std::unexpected(bound.error());
    // Locked only once the portal has answered: the signal handlers need mutex_ too and would
    // otherwise stall the main loop for as long as the portal takes.
    std::lock_guard lock(mutex_);
    lost_.erase(std::string(accelerator));
    bound_.insert_or_assign(std::string(accelerator), std::move(*bound));
    return {};
  }

  std::expected<void, std::string> unregister_shortcut(std::string_view accelerator) override {
    std::lock_guard calls(calls_);
    // Out of bound_ before the session is closed, so a press arriving in between finds no
    // accelerator and is dropped. A combination in lost_ counts as not registered here and stays
    // in lost_.
    auto binding = take(accelerator);
    if (!binding) return std::unexpected(std::string(accelerator) + " is not registered");
    release(*binding, true);
    return {};
  }

  bool is_registered(std::string_view accelerator) const override {
    std::lock_guard lock(mutex_);
    const auto it = bound_.find(accelerator);
    // Being in bound_ is not enough: the keys the portal reported must be the same combination.
    return it != bound_.end() && trigger_names(it->second.trigger, accelerator);
  }

  std::optional<std::string> unavailable_reason(std::string_view accelerator) const override {
    std::lock_guard lock(mutex_);
    if (const auto it = bound_.find(accelerator); it != bound_.end()) {
      if (trigger_names(it->second.trigger, accelerator)) return std::nullopt;
      if (it->second.trigger.empty()) return std::string(portal_text::kBoundUnnamed);
      // The format is not checked at compile time, so kBoundInstead must stay valid for exactly
      // this one string argument, or fmt throws.
      return fmt::format(fmt::runtime(portal_text::kBoundInstead), it->second.trigger);
    }
    if (lost_.contains(std::string(accelerator))) return std::string(portal_text::kPortalGone);
    return std::nullopt;
  }

 private:
  // The bus, the portal's unique name and the signals of its shortcuts; the portal is asked for its version
  // first, and any failure of that question means there is no such portal here.
  std::expected<void, std::string> connect() {
    {
      std::lock_guard lock(mutex_);
      // An empty owner_ means there is no known portal, either because none was found yet or
      // because on_vanished cleared it. The bus connection itself is kept and used again.
      if (bus_ && !owner_.empty()) return {};
    }
    GError* error = nullptr;
    // Read without mutex_: only this method sets bus_, and its caller holds calls_.
    if (!bus_) {
      GDBusConnection* bus =
          options_.bus_address.empty()
              ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
              : g_dbus_connection_new_for_address_sync(
                    options_.bus_address.c_str(),
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error);
      // Either way of connecting gives us a reference, which the destructor drops. The message bus
      // flag makes GLib say hello to the bus, which is what gives a private connection the unique
      // name needed below.
      if (!bus) return std::unexpected(std::string(portal_text::kNoPortal) + " (" + error_text(error) + ")");
      std::lock_guard lock(mutex_);
      bus_ = bus;
    }
    // This call may also start the portal by D-Bus activation. GetNameOwner does not start
    // anything, so it has to come second.
    GVariant* version = g_dbus_connection_call_sync(
        bus_, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, limit_ms(),
        nullptr, &error);
    if (!version) {
      g_error_free(error);
      return std::unexpected(std::string(portal_text::kNoPortal));
    }
    g_variant_unref(version);
    GVariant* owner = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", kPortal), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, limit_ms(), nullptr, &error);
    if (!owner) {
      g_error_free(error);
      return std::unexpected(std::string(portal_text::kNoPortal));
    }
    std::lock_guard lock(mutex_);
    const char* name = nullptr;
    g_variant_get(owner, "(&s)", &name);
    // The name points into the owner variant and must be copied before the unref.
    owner_ = name;
    g_variant_unref(owner);
    // A unique name of ":1.42" loses its colon and becomes "1_42", the form used in request object
    // paths.
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;
    for (auto& c : sender)
      if (c == '.') c = '_';
    sender_ = sender;
    // Only the portal's own signals count: any client of the bus could send one by these names. Subscribed
    // here, outside any context of ours, so that they are handled on the default main loop.
    for (const guint s : {activated_, deactivated_, changed_})
      if (s) g_dbus_connection_signal_unsubscribe(bus_, s);
    // The filters contain owner_, so it must be set by now. A portal that restarts has a new
    // unique name, which is why the old subscriptions are dropped and made again on each
    // connection.
    activated_ = subscribe("Activated", &PortalShortcuts::on_activated);
    deactivated_ = subscribe("Deactivated", &PortalShortcuts::on_deactivated);
    changed_ = subscribe("ShortcutsChanged", &PortalShortcuts::on_changed);
    // The watch is on the well-known name and outlives restarts of the portal, so one is enough.
    if (!watch_)
      watch_ = g_bus_watch_name_on_connection(bus_, kPortal, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                              &PortalShortcuts::on_vanished, this, nullptr);
    return {};
  }

  guint subscribe(const char* signal, GDBusSignalCallback callback) {
    return g_dbus_connection_signal_subscribe(bus_, owner_.c_str(), kInterface, signal, kPortalPath, nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
  }

  int limit_ms() const { return static_cast<int>(options_.answer_limit.count()); }

  // Unique within this object: "velmor1", "velmor2" and so on, so no two requests share a response
  // path.
  std::string next_token() { return "velmor" + std::to_string(++requests_); }

  // One request of the portal: the call, then its Response signal on the request's object path, waited for on a
  // context of our own (so this works from any thread, and before the main loop runs). The response code and the
  // results, or the failure's text.
  std::expected<std::pair<guint32, GVariant*>, std::string> request(const char* method, GVariant* parameters,
                                                                     const std::string& token) {
    struct Answer {
      bool done = false;
      // Meaningful only once done is set; the response overwrites it.
      guint32 code = 2;
      GVariant* results = nullptr;
    } answer;
    // With sender_ "1_42" and token "velmor3" the path ends in "request/1_42/velmor3". It is
    // worked out ahead of the call so the subscription is in place even if the response comes
    // before the call returns.
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender_ + "/" + token;
    GMainContext* context = g_main_context_new();
    // GLib delivers a signal to the context that was the thread's default when it was subscribed.
    // Pushing ours first makes the response arrive in the loop below, and leaves the main loop's
    // other handlers alone.
    g_main_context_push_thread_default(context);
    const auto on_response = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data) {
      auto* a = static_cast<Answer*>(data);
      // Two subscriptions may be active; a second response would overwrite the results and leak
      // the first ones.
      if (a->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
      g_variant_get(parameters, "(u@a{sv})", &a->code, &a->results);
      a->done = true;
    };
    std::vector<guint> subscriptions{g_dbus_connection_signal_subscribe(
        bus_, owner_.c_str(), kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response,
        &answer, nullptr)};
    GError* error = nullptr;
    GVariant* handle = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, kInterface, method, parameters,
                                                   G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, limit_ms(), nullptr,
                                                   &error);
    std::optional<std::string> failed;
    if (!handle) {
      failed = error_text(error);
    } else {
      // A portal older than request tokens names another path.
      const char* named = nullptr;
      // Borrowed from the handle, which must therefore live until the second subscription is made.
      g_variant_get(handle, "(&o)", &named);
      if (path != named)
        subscriptions.push_back(g_dbus_connection_signal_subscribe(bus_, owner_.c_str(), kRequest, "Response", named,
                                                                   nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response,
                                                                   &answer, nullptr));
      g_variant_unref(handle);
      bool late = false;
      // The timer sits on the same context, so it wakes the blocking iteration when no response
      // comes. It starts after the call has returned, so a request can take up to twice the answer
      // limit: once for the call, once for the response.
      GSource* timer = g_timeout_source_new(static_cast<guint>(options_.answer_limit.count()));
      g_source_set_callback(
          timer,
          [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &late, nullptr);
      g_source_attach(timer, context);
      while (!answer.done && !late) g_main_context_iteration(context, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
      if (!answer.done) failed = std::string(portal_text::kNoAnswer);
    }
    // The callback writes into answer on this stack frame, so the subscriptions must end before
    // returning. The context is not iterated again either.
    for (const guint s : subscriptions) g_dbus_connection_signal_unsubscribe(bus_, s);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (failed) {
      if (answer.results) g_variant_unref(answer.results);
      return std::unexpected(*failed);
    }
    // The caller owns the results and must unref them, whatever the code is.
    return std::pair{answer.code, answer.results};
  }

  static std::string refusal(guint32 code) {
    // Zero is success and is not passed here. One means the user declined; any other code is
    // reported as a refusal.
    return std::string(code == 1 ? portal_text::kDeclined : portal_text::kRefused);
  }

  // A new session holding the combination's shortcut, bound. The shortcut goes into the session's options too:
  // KDE's portal binds only what it finds there, and the others ignore a key they do not know.
  std::expected<Binding, std::string> bind(const std::string& accelerator, const std::string& trigger) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // The token in the options and the one given to request must be the same, because request
    // derives the path it listens on from it.
    const std::string create_token = next_token();
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(create_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token_of(accelerator).c_str()));
    g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(trigger));
    auto created = request("CreateSession", g_variant_new("(a{sv})", &options), create_token);
    if (!created) return std::unexpected(created.error());
    auto [code, results] = *created;
    std::string session;
    if (results) {
      // The portal interface documents an object path here; portals have answered with a string.
      if (GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr)) {
        if (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH))
          session = g_variant_get_string(handle, nullptr);
        g_variant_unref(handle);
      }
      g_variant_unref(results);
    }
    // Checked only after the results are released, so a refusal does not leak them.
    if (code != 0) return std::unexpected(refusal(code));
    // Also catches a missing handle, which left the session empty. The "o" format below accepts
    // nothing but a valid object path.
    if (!g_variant_is_object_path(session.c_str())) return std::unexpected(std::string(portal_text::kRefused));
    // From here on a session exists at the portal, so every failure below has to close it.
    Binding binding{session, {}, 0};

    GVariantBuilder bind_options;
    g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
    const std::string bind_token = next_token();
    g_variant_builder_add(&bind_options, "{sv}", "handle_token", g_variant_new_string(bind_token.c_str()));
    auto answered = request("BindShortcuts",
                            g_variant_new("(o@a(sa{sv})sa{sv})", session.c_str(), shortcut_list(trigger), "",
                                          &bind_options),
                            bind_token);
    // None means our shortcut is missing from the answer, which is a failure even with code zero.
    // An empty string is a success: bound, but without saying to which keys.
    std::optional<std::string> trigger_bound;
    std::optional<std::string> failed;
    if (!answered) {
      failed = answered.error();
    } else {
      auto [bind_code, bound] = *answered;
      if (bound) {
        if (GVariant* list = g_variant_lookup_value(bound, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
          trigger_bound = our_trigger(list);
          g_variant_unref(list);
        }
        g_variant_unref(bound);
      }
      if (bind_code != 0) failed = refusal(bind_code);
      else if (!trigger_bound) failed = std::string(portal_text::kNothingBound);
    }
    if (failed) {
      release(binding, true);
      return std::unexpected(*failed);
    }
    binding.trigger = *trigger_bound;
    // request has already popped its temporary context, so this signal goes to the calling
    // thread's usual default context and keeps working after the return.
    binding.closed = g_dbus_connection_signal_subscribe(bus_, owner_.c_str(), kSession, "Closed", session.c_str(),
                                                        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcuts::on_closed,
                                                        this, nullptr);
    return binding;
  }

  // Moves the binding out under the lock, so the caller can close its session without holding
  // mutex_ during a blocking call.
  std::optional<Binding> take(std::string_view accelerator) {
    std::lock_guard lock(mutex_);
    const auto it = bound_.find(accelerator);
    if (it == bound_.end()) return std::nullopt;
    Binding binding = std::move(it->second);
    bound_.erase(it);
    return binding;
  }

  // Closes the session, which lets go of its shortcut; waited for unless told otherwise.
  void release(const Binding& binding, bool wait) {
    // Unsubscribed first, so that a closing we ask for is not reported to on_closed as a lost
    // session.
    if (binding.closed) g_dbus_connection_signal_unsubscribe(bus_, binding.closed);
    if (wait) {
      // Errors are ignored: the caller has dropped the binding either way, and the session may
      // already be gone.
      GVariant* done = g_dbus_connection_call_sync(bus_, kPortal, binding.session.c_str(), kSession, "Close", nullptr,
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, limit_ms(), nullptr, nullptr);
      if (done) g_variant_unref(done);
    } else {
      g_dbus_connection_call(bus_, kPortal, binding.session.c_str(), kSession, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
  }

  // The combination whose session this is; empty when none of ours.
  std::string accelerator_of(std::string_view session) const {
    // Returns a copy, since the map may change as soon as the lock is released.
    std::lock_guard lock(mutex_);
    for (const auto& [accelerator, binding] : bound_)
      if (binding.session == session) return accelerator;
    return {};
  }

  void report(GVariant* parameters, ShortcutState state) {
    const char* session = nullptr;
    const char* id = nullptr;
    // g_variant_get requires a matching type, so anything of another shape is dropped first. The
    // strings it yields are borrowed from parameters.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (std::string_view(id) != kPortalShortcutId) return;
    const std::string accelerator = accelerator_of(session);
    // Called without mutex_, so the handler may call is_registered or unavailable_reason. An
    // unknown session, such as one just unregistered, is ignored.
    if (!accelerator.empty() && handler_) handler_(accelerator, state);
  }

  static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer self) {
    static_cast<PortalShortcuts*>(self)->report(parameters, ShortcutState::pressed);
  }
  static void on_deactivated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer self) {
    static_cast<PortalShortcuts*>(self)->report(parameters, ShortcutState::released);
  }

  // The user gave the shortcut other keys in the desktop's settings.
  static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
    const char* session = nullptr;
    GVariant* list = nullptr;
    g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &list);
    const auto trigger = our_trigger(list);
    g_variant_unref(list);
    // A list without our shortcut leaves the stored keys as they were.
    if (!trigger) return;
    // Only the description changes, yet that is enough to turn is_registered on or off, as it
    // compares the keys on each call.
    std::lock_guard lock(self->mutex_);
    for (auto& [_, binding] : self->bound_)
      if (binding.session == session) binding.trigger = *trigger;
  }

  // The portal ended the session: its shortcut is gone.
  static void on_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    std::lock_guard lock(self->mutex_);
    for (auto it = self->bound_.begin(); it != self->bound_.end(); ++it) {
      if (it->second.session != path) continue;
      g_dbus_connection_signal_unsubscribe(self->bus_, it->second.closed);
      // The key is copied into lost_ before the erase destroys it. The erase also invalidates the
      // iterator, so the loop must end here.
      self->lost_.insert(it->first);
      self->bound_.erase(it);
      return;
    }
  }

  // The portal left the bus, and every session with it; a portal that comes back is asked again at the next
  // registration.
  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    std::lock_guard lock(self->mutex_);
    for (auto& [accelerator, binding] : self->bound_) {
      if (binding.closed) g_dbus_connection_signal_unsubscribe(self->bus_, binding.closed);
      self->lost_.insert(accelerator);
    }
    self->bound_.clear();
    // Makes the next connect look the portal up again and replace the subscriptions bound to the
    // old unique name. The name watch stays.
    self->owner_.clear();
  }

  ShortcutHandler handler_;
  PortalOptions options_;
  std::mutex calls_;  // one registration or release at a time
  // Guards the bindings, the lost set and the connection's state against the signal handlers.
  // Where both mutexes are needed, calls_ is taken first.
  mutable std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
  std::string owner_;   // the portal's unique name
  std::string sender_;  // ours, as request paths spell it
  // Zero means not subscribed.
  guint activated_ = 0, deactivated_ = 0, changed_ = 0, watch_ = 0;
  std::atomic<unsigned> requests_{0};
  // Keyed by the accelerator text as the caller wrote it, so unregistering needs the same
  // spelling.
  std::map<std::string, Binding, std::less<>> bound_;
  // Combinations whose session ended without our asking. Registering one again removes it, so no
  // accelerator is here and in bound_ at once.
  std::set<std::string, std::less<>> lost_;
};

}  // namespace

// Control, Mod1 and the keysym XK_k give "CTRL+ALT+k". No X display is needed: XKeysymToString
// looks in Xlib's own tables, and its result must not be freed. Text that does not parse, or a
// keysym without a name, gives nothing.
std::optional<std::string> preferred_trigger(std::string_view accelerator) {
  const auto chord = parse_chord(accelerator);
  if (!chord) return std::nullopt;
  std::string out;
  if (chord->modifiers & ControlMask) out += "CTRL+";
  if (chord->modifiers & Mod1Mask) out += "ALT+";
  if (chord->modifiers & ShiftMask) out += "SHIFT+";
  const char* name = XKeysymToString(chord->keysym);
  if (!name) return std::nullopt;
  return out + name;
}

// Compares parsed chords, so differences in spelling that parse_chord evens out don't matter. The
// first test is needed because two texts that both fail to parse would otherwise compare equal.
bool trigger_names(std::string_view description, std::string_view accelerator) {
  const auto described = parse_chord(description);
  return described && described == parse_chord(accelerator);
}

std::unique_ptr<GlobalShortcuts> make_portal_shortcuts(ShortcutHandler handler, PortalOptions options) {
  return std::make_unique<PortalShortcuts>(std::move(handler), std::move(options));
}

// Any kind other than wayland gets the X11 shortcuts. The portal is used here with its default
// options.
std::unique_ptr<GlobalShortcuts> make_session_shortcuts(ShortcutHandler handler, SessionKind kind) {
  if (kind == SessionKind::wayland) return make_portal_shortcuts(std::move(handler));
  return make_x11_shortcuts(std::move(handler));
}

}  // namespace platform::ui::gtk
