#include "platform/ui/gtk/tray.hpp"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace platform::ui::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// Both the Menu property and the menu server use this path; if they differed, a host would look
// for the menu where nothing is exported.
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kNoTrayHost = "no program on this desktop shows tray icons";

// Whether a system tray owns the XEmbed selection of the display's default screen. Asked on a connection of its
// own, so that any thread may ask.
bool xembed_tray_runs() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  // Each screen has its own selection: screen 0 gives _NET_SYSTEM_TRAY_S0.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  // False creates the atom if no client has named it yet, so the query below runs either way and a
  // missing tray shows as a selection without an owner.
  const Atom selection = XInternAtom(display, name.c_str(), False);
  const bool owned = XGetSelectionOwner(display, selection) != 0;
  XCloseDisplay(display);
  return owned;
}

// GDBus checks calls and property reads against this description before they reach the handlers,
// so the types here must match what property() builds and what on_call unpacks. A signal or
// property added in the code needs its entry here too.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Shared by the trays of the process, so that two of them get different bus names.
std::atomic<int> item_counter{1};

// Must be owned by a shared_ptr: later() takes a weak reference to it, and without an owner that
// reference is empty and updates are dropped. The GLib callbacks get the plain pointer instead,
// which the destructor has to account for.
class GtkTray final : public TrayIcon, public std::enable_shared_from_this<GtkTray> {
 public:
  GtkTray(TrayOptions options, std::function<void(std::function<void()>)> post)
      : options_(std::move(options)), post_(std::move(post)) {}

  // Also cleans up after a start() that stopped halfway, hence a test on each handle. The name
  // watch goes first, since its callbacks use this object, and the connection is released only
  // after the object exported on it is unregistered.
  ~GtkTray() override {
    if (watch_) g_bus_unwatch_name(watch_);
    if (owner_) g_bus_unown_name(owner_);
    if (bus_ && registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (server_) g_object_unref(server_);
    if (root_) g_object_unref(root_);
    if (bus_) g_object_unref(bus_);
    if (info_) g_dbus_node_info_unref(info_);
    if (status_icon_) g_object_unref(status_icon_);
    if (popup_) gtk_widget_destroy(popup_);
    if (pixbuf_) g_object_unref(pixbuf_);
  }

  // Runs on the thread of the GTK main loop, as it creates widgets and the bus callbacks arrive
  // through that thread's main context. The object and menu are in place before the name is
  // requested and the watcher is told, so a host that asks at once finds both. An error return
  // leaves the undoing to the destructor.
  std::expected<void, std::string> start() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) return fail("no session bus", error);
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!info_) return fail("bad item description", error);
    // No setter, as the properties are declared read-only.
    static const GDBusInterfaceVTable vtable = {&GtkTray::on_call, &GtkTray::on_get, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, kItemPath, info_->interfaces[0], &vtable, this, nullptr,
                                                      &error);
    if (!registration_) return fail("cannot export the tray item", error);
    GdkDisplay* display = gdk_display_get_default();
    x11_ = display && GDK_IS_X11_DISPLAY(display);
    build_menu();
    // Process 4242 gives org.kde.StatusNotifierItem-4242-1 for its first tray and -2 for its
    // second.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(item_counter++);
    owner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                          nullptr, nullptr);
    // Until a watcher answers, the XEmbed icon; whenever one appears, the item registers with it.
    show_fallback(true);
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &GtkTray::watcher_appeared, &GtkTray::watcher_vanished, this, nullptr);
    return {};
  }

  const std::string& id() const override { return options_.id; }

  std::expected<void, std::string> set_tooltip(std::string tooltip) override {
    // The signal carries no text; hosts answer it by reading ToolTip again, so options_ has to
    // change before the signal goes out.
    later([tooltip = std::move(tooltip)](GtkTray& t) {
      t.options_.tooltip = tooltip;
      t.emit("NewToolTip");
      if (t.status_icon_) t.set_fallback_tooltip();
    });
    return {};
  }
  std::expected<void, std::string> set_item_text(std::string_view item_id, std::string text) override {
    // The id is checked at once on the caller's thread, the change is made later; success
    // therefore means accepted, not yet visible.
    if (!has_item(item_id)) return std::unexpected("no menu entry " + std::string(item_id));
    later([id = std::string(item_id), text = std::move(text)](GtkTray& t) {
      for (auto& e : t.options_.menu)
        if (e.id == id) e.text = text;
      // The D-Bus menu is updated in place, and the library passes the property change on to the
      // host. The GTK popup is built anew from options_ instead.
      if (auto it = t.items_.find(id); it != t.items_.end())
        dbusmenu_menuitem_property_set(it->second, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
      t.rebuild_popup();
    });
    return {};
  }
  std::expected<void, std::string> set_item_enabled(std::string_view item_id, bool enabled) override {
    if (!has_item(item_id)) return std::unexpected("no menu entry " + std::string(item_id));
    later([id = std::string(item_id), enabled](GtkTray& t) {
      for (auto& e : t.options_.menu)
        if (e.id == id) e.enabled = enabled;
      if (auto it = t.items_.find(id); it != t.items_.end())
        dbusmenu_menuitem_property_set_bool(it->second, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
      t.rebuild_popup();
    });
    return {};
  }

 private:
  // Takes ownership of `error`: its message is copied into the result before it is freed. A null
  // error leaves just `what`.
  static std::expected<void, std::string> fail(const char* what, GError* error) {
    std::string text = what;
    if (error) {
      text += std::string(": ") + error->message;
      g_error_free(error);
    }
    return std::unexpected(text);
  }

  bool has_item(std::string_view id) const {
    for (const auto& e : options_.menu)  // ids never change after creation
      if (!e.is_separator() && e.id == id) return true;
    return false;
  }

  template <class F>
  void later(F f) {
    // The task may run after the tray is gone, and then does nothing. While it runs, the locked
    // pointer keeps the tray alive, so the destructor can run at the end of the task, on the
    // thread that runs it.
    std::weak_ptr<GtkTray> weak = weak_from_this();
    post_([weak, f = std::move(f)] {
      if (auto t = weak.lock()) f(*t);
    });
  }

  // Broadcast to all listeners and without arguments, so it suits NewTitle, NewIcon and NewToolTip
  // but not NewStatus, which is declared with a string.
  void emit(const char* signal) {
    if (bus_) g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
  }

  // ---- the item ----

  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    const auto& icon = options_.icon;
    if (icon.width && icon.height && icon.rgba.size() >= std::size_t{icon.width} * icon.height * 4) {
      // ARGB32 in network byte order.
      std::vector<std::uint8_t> argb(std::size_t{icon.width} * icon.height * 4);
      for (std::size_t i = 0; i < argb.size(); i += 4) {
        // Alpha moves from last to first: the RGBA bytes 10 20 30 FF become FF 10 20 30.
        argb[i] = icon.rgba[i + 3];
        argb[i + 1] = icon.rgba[i];
        argb[i + 2] = icon.rgba[i + 1];
        argb[i + 3] = icon.rgba[i + 2];
      }
      // The variant copies the bytes, so argb may go out of scope; the @ in the format below adds
      // the finished variant as it is.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height),
                            bytes);
    }
    return g_variant_builder_end(&list);
  }

  // Returns a new floating variant that GDBus takes over, or null for an unknown name, which
  // on_get turns into a D-Bus error.
  GVariant* property(const char* name) const {
    const std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(options_.id.c_str());
    if (p == "Title") return g_variant_new_string("Velmor Desktop");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("");
    if (p == "IconPixmap") return pixmaps();
    if (p == "ToolTip") {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      // The fields are icon name, icon image, title and description; the tooltip goes in as the
      // title and the rest stay empty. g_variant_new finishes the builder passed to it.
      return g_variant_new("(sa(iiay)ss)", "", &none, options_.tooltip.c_str(), "");
    }
    // False tells hosts that a left click is to be sent as Activate rather than open the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                          gpointer self) {
    GVariant* value = static_cast<GtkTray*>(self)->property(name);
    // GDBus requires the error to be set whenever a getter returns null.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    if (std::string_view(method) == "Activate") {
      gint32 x = 0, y = 0;
      // The argument types were already checked against the description, so the unpacking needs no
      // test of its own.
      g_variant_get(parameters, "(ii)", &x, &y);
      t->left_click({x, y});
    }
    // The host shows the exported menu itself on a right click; the others have nothing to do.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void left_click(Position at) {
    if (!options_.on_event) return;
    TrayEvent event;
    // Both routes report a finished click, so a single event with the button up is sent and no
    // press precedes it.
    event.kind = TrayEvent::Kind::click;
    event.button = MouseButton::left;
    event.state = ButtonState::up;
    event.position = at;
    options_.on_event(event);
  }

  // A StatusNotifierWatcher takes the item, or an XEmbed tray takes the stand-in; on a display that is not X11
  // only the watcher counts.
  std::optional<std::string> unavailable_reason() const override {
    // The watcher flag is tested first, so the extra X connection is opened only when no watcher
    // is known and the display is X11.
    if (watcher_.load() || (x11_ && xembed_tray_runs())) return std::nullopt;
    return std::string(kNoTrayHost);
  }

  void register_with(GDBusConnection* bus) {
    // Sent without waiting, and the reply is not looked at. The watcher gets only the bus name;
    // hosts then look for the item under the conventional path in kItemPath.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }

  static void watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    t->watcher_ = true;
    t->register_with(bus);
    t->show_fallback(false);
  }
  // GLib also calls this soon after start() if nobody owns the name, so show_fallback(true) has to
  // bear being repeated.
  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    t->watcher_ = false;
    t->show_fallback(true);
  }

  // ---- the menu ----

  void build_menu() {
    root_ = dbusmenu_menuitem_new();
    for (const auto& entry : options_.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (entry.is_separator()) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        // The item owns its copy of the id and frees it when it is destroyed, so the callback need
        // not search options_.
        g_object_set_data_full(G_OBJECT(item), "velmor-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&GtkTray::item_activated), this);
        items_[entry.id] = item;
      }
      dbusmenu_menuitem_child_append(root_, item);
      // The root took its own reference on appending; giving up ours leaves the root as owner, and
      // the pointers in items_ are valid as long as it holds the item.
      g_object_unref(item);
    }
    server_ = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(server_, root_);
  }

  static void item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmor-id"));
    auto* t = static_cast<GtkTray*>(self);
    if (id && t->options_.on_menu) t->options_.on_menu(id);
  }

  // ---- the XEmbed stand-in ----

  void show_fallback(bool visible) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!visible) {
      if (status_icon_) gtk_status_icon_set_visible(status_icon_, FALSE);
      return;
    }
    if (!status_icon_) {
      const auto& icon = options_.icon;
      if (icon.width && icon.height && icon.rgba.size() >= std::size_t{icon.width} * icon.height * 4) {
        // The bytes are copied here and the pixbuf keeps a reference to the copy, so ours can go
        // right after. GdkPixbuf takes RGBA as it is, without the reordering in pixmaps(); a row
        // of a 24-pixel icon is 96 bytes.
        GBytes* bytes = g_bytes_new(icon.rgba.data(), std::size_t{icon.width} * icon.height * 4);
        pixbuf_ = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                            static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        g_bytes_unref(bytes);
      }
      // Without a usable image an empty icon is created, so clicks and tooltip still have
      // something to attach to.
      status_icon_ = pixbuf_ ? gtk_status_icon_new_from_pixbuf(pixbuf_) : gtk_status_icon_new();
      gtk_status_icon_set_title(status_icon_, "Velmor Desktop");
      g_signal_connect(status_icon_, "activate", G_CALLBACK(&GtkTray::fallback_activate), this);
      g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(&GtkTray::fallback_popup), this);
      set_fallback_tooltip();
    }
    gtk_status_icon_set_visible(status_icon_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void set_fallback_tooltip() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(status_icon_, options_.tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // The signal carries no coordinates, so the event has a default position, unlike an Activate
  // call from a host.
  static void fallback_activate(GtkStatusIcon*, gpointer self) { static_cast<GtkTray*>(self)->left_click({}); }

  static void fallback_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    // Ensures that a menu exists at the first opening and that it shows the current texts and
    // states.
    t->rebuild_popup();
    // A null event makes GTK use the one being handled.
    gtk_menu_popup_at_pointer(GTK_MENU(t->popup_), nullptr);
  }

  void rebuild_popup() {
    // Without a status icon nothing could open the popup. Changes are not lost, as they are in
    // options_ already.
    if (!status_icon_) return;
    if (popup_) gtk_widget_destroy(popup_);
    popup_ = gtk_menu_new();
    for (const auto& entry : options_.menu) {
      GtkWidget* item = entry.is_separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
      if (!entry.is_separator()) {
        gtk_widget_set_sensitive(item, entry.enabled);
        g_object_set_data_full(G_OBJECT(item), "velmor-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(&GtkTray::popup_activated), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(popup_), item);
    }
    // GTK 3 widgets start hidden, so the entries must be shown before the menu pops up.
    gtk_widget_show_all(popup_);
  }

  static void popup_activated(GtkMenuItem* item, gpointer self) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmor-id"));
    auto* t = static_cast<GtkTray*>(self);
    if (id && t->options_.on_menu) t->options_.on_menu(id);
  }

  // After construction the setters change this only inside tasks given to later(); the ids in the
  // menu stay fixed, which has_item relies on.
  TrayOptions options_;
  std::function<void(std::function<void()>)> post_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  // For these three handles zero means not acquired, which is what the destructor tests.
  guint registration_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  // Atomic because unavailable_reason() may read it on another thread than the one the watcher
  // callbacks run on.
  std::atomic<bool> watcher_{false};
  bool x11_ = false;
  std::string name_;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  // Borrowed pointers, kept alive by root_; separators are not listed.
  std::map<std::string, DbusmenuMenuitem*> items_;
  GtkStatusIcon* status_icon_ = nullptr;
  GdkPixbuf* pixbuf_ = nullptr;
  GtkWidget* popup_ = nullptr;
};

}  // namespace

// Call it on the GTK thread, as start() runs right here. If that fails, the only reference goes
// with this function and the destructor releases what was acquired.
std::expected<std::shared_ptr<TrayIcon>, std::string> make_tray(TrayOptions options,
                                                                 std::function<void(std::function<void()>)> post) {
  auto tray = std::make_shared<GtkTray>(std::move(options), std::move(post));
  if (auto started = tray->start(); !started) return std::unexpected(started.error());
  return tray;
}

}  // namespace platform::ui::gtk
