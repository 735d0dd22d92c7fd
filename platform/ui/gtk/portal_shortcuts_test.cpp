// The portal's global shortcuts against a stand-in of the desktop portal on a bus of the test's own (which starts
// no service by itself): what it is asked, how it answers, and a press it reports.
#include "platform/ui/gtk/portal_shortcuts.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/ui/gtk/test_loop.hpp"
#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace platform::ui::gtk {
namespace {

using namespace std::chrono_literals;
using testing::spin_until;

// A dbus-daemon with no service folders: a name nobody owns stays unowned.
class PrivateBus {
 public:
  // Starts the daemon and waits up to five seconds for its socket file. A failed start is not
  // thrown: it shows in started(), which a test has to check before it uses the address.
  PrivateBus() {
    const auto config = dir_ / "bus.conf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the daemon is spawned to read it.
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << (dir_ / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    platform::process::Command command;
    command.program = "dbus-daemon";
    // With --nofork the spawned process is the daemon itself, so child_ holds the bus and not a
    // parent that exits at once.
    command.args = {"--config-file=" + config.string(), "--nofork", "--nopidfile"};
    command.stdin_stream = platform::process::Stdio::null();
    command.stdout_stream = platform::process::Stdio::null();
    auto child = platform::process::Child::spawn(command);
    if (child) child_.emplace(std::move(*child));
    spin_until([&] { return std::filesystem::exists(dir_ / "bus"); }, 5s);
  }
  bool started() const { return child_ && std::filesystem::exists(dir_ / "bus"); }
  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

  // Opens a new connection at each call, so the portal, the code under test and a stranger each
  // have a unique name of their own. The caller owns the reference; null when the bus cannot be
  // reached, as no error is collected.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  // Declared before child_ and so destroyed after it: the folder with the socket outlives the
  // handle of the daemon that listens there.
  test_support::TempDir dir_;
  std::optional<platform::process::Child> child_;
};

// The order of the interfaces counts, because the code picks them by index: 0 is the portal's
// shortcuts, 1 is put on each session's path, 2 is all that a portal without shortcuts has.
constexpr const char* kShortcutsXml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
  <interface name="org.freedesktop.portal.Settings"><property name="version" type="u" access="read"/></interface>
</node>)xml";

// The desktop portal with only GlobalShortcuts, on a thread of its own. Every call is answered, and then its
// Response is sent on the request's path, as the real one does; how it binds is the test's choice.
class StandInPortal {
 public:
  // The first two name the keys reported as bound. `nothing` succeeds with an empty list,
  // `declined` gives the same empty list with code 1, `never_answers` returns the request's path
  // for a binding but sends no Response, and `no_interface` exports only the Settings interface.
  enum class Binds { as_asked, other_keys, nothing, declined, never_answers, no_interface };

  // The portal needs a thread and a context of its own because the code under test may block the
  // test's thread while it waits for an answer. `bus` is used only until ready_ is set, which the
  // constructor waits for.
  StandInPortal(const PrivateBus& bus, Binds binds) : binds_(binds) {
    thread_ = std::thread([this, &bus] {
      context_ = g_main_context_new();
      // Has to come before the object is registered: GDBus dispatches an object's calls on the
      // context that was the thread's default at its registration.
      g_main_context_push_thread_default(context_);
      connection_ = bus.connect();
      info_ = g_dbus_node_info_new_for_xml(kShortcutsXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&StandInPortal::on_call, &StandInPortal::on_get, nullptr, {}};
      const int which = binds_ == Binds::no_interface ? 2 : 0;
      g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop", info_->interfaces[which],
                                        &vtable, this, nullptr, nullptr);
      // The name is asked for after the object is in place, so a client that finds the name owned
      // also finds the interface behind it.
      GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
      loop_ = g_main_loop_new(context_, FALSE);
      {
        std::lock_guard lock(mutex_);
        // Set before the loop runs, which loses nothing: work handed over in between stays queued
        // in the context until the loop takes it.
        ready_ = true;
      }
      g_main_loop_run(loop_);
      g_object_unref(connection_);
      g_main_loop_unref(loop_);
      g_dbus_node_info_unref(info_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    spin_until([&] {
      std::lock_guard lock(mutex_);
      return ready_;
    });
  }
  ~StandInPortal() { leave(); }

  // What it was asked, one line a call.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The session created last. A Close does not clear it, so a test can still press the shortcut of
  // a closed session.
  std::string session() const {
    std::lock_guard lock(mutex_);
    return session_;
  }

  // A press of the shortcut in `session`: Activated, then Deactivated.
  void press(const std::string& session) {
    // The path is copied into the work, which runs later on the portal's thread, when the caller's
    // string may be gone.
    in_thread([this, session] {
      // Without a destination both signals are broadcast, so it is the session's path in the first
      // argument that says whose shortcut it was.
      for (const char* signal : {"Activated", "Deactivated"})
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.GlobalShortcuts", signal,
                                      g_variant_new("(osta{sv})", session.c_str(), "emergency-stop", 0ull, nullptr),
                                      nullptr);
    });
  }

  // Off the bus, with every session of its clients.
  void leave() {
    // Makes a second call harmless, such as the destructor's after a test has called leave(): the
    // thread has been joined and its context released, so nothing may be queued on it any more.
    if (!thread_.joinable()) return;
    // The quit is queued like other work of the same priority, so a press asked for earlier is
    // still sent first.
    in_thread([this] { g_main_loop_quit(loop_); });
    thread_.join();
  }

 private:
  // Runs the work on the portal's thread, without waiting for it. The function is moved to the
  // heap because it outlives this call, and GLib's destroy callback deletes it.
  void in_thread(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer w) -> gboolean {
          (*static_cast<std::function<void()>*>(w))();
          // Removing the source makes the work run once; the removal also triggers the callback
          // that frees it.
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer w) { delete static_cast<std::function<void()>*>(w); });
  }

  // The only properties in the XML are called `version`, so the name asked for need not be looked
  // at.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer) {
    return g_variant_new_uint32(1);
  }

  // Serves the portal's object and the objects of its sessions alike. A Close is answered at once;
  // the two other methods first return a request path and then send the outcome as a Response
  // signal on that path.
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInPortal*>(data);
    gchar* printed = g_variant_print(parameters, FALSE);
    {
      // Noted before any reply goes out, so once a client has its answer the call is sure to be in
      // the list.
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::string(method) + " " + printed);
    }
    g_free(printed);
    if (std::string_view(method) == "Close") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // A unique name such as ":1.42" becomes "1_42": the colon is dropped and dots turn into
    // underscores. A client can thus work out the request's path from its own name and token, and
    // listen there before it calls.
    std::string sender_part = sender + 1;
    for (auto& c : sender_part)
      if (c == '.') c = '_';
    // The options are the only argument of CreateSession, and the fourth of BindShortcuts, after
    // the session, the shortcuts and the parent window.
    GVariant* options = g_variant_get_child_value(parameters, std::string_view(method) == "CreateSession" ? 0 : 3);
    // A failed lookup leaves the variable alone, so a call without a token gets a path ending in
    // "t".
    const char* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    const std::string request = "/org/freedesktop/portal/desktop/request/" + sender_part + "/" + token;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    guint32 code = 0;
    if (std::string_view(method) == "CreateSession") {
      const char* session_token = "s";
      g_variant_lookup(options, "session_handle_token", "&s", &session_token);
      const std::string session = "/org/freedesktop/portal/desktop/session/" + sender_part + "/" + session_token;
      // The session object shares on_call, which puts its Close in the same list as the portal's
      // calls. Its interface has no properties, hence no getter.
      static const GDBusInterfaceVTable vtable = {&StandInPortal::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, session.c_str(), self->info_->interfaces[1], &vtable, self,
                                        nullptr, nullptr);
      {
        std::lock_guard lock(self->mutex_);
        self->session_ = session;
      }
      // As the desktop's portal answers: a string, not an object path.
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    } else {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
      if (self->binds_ == Binds::as_asked || self->binds_ == Binds::other_keys) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        // The description is fixed and not taken from the request, so `as_asked` is true only for
        // a test that asks for Ctrl+Alt+K.
        const char* trigger = self->binds_ == Binds::as_asked ? "Ctrl+Alt+K" : "Meta+S";
        g_variant_builder_add(&props, "{sv}", "trigger_description", g_variant_new_string(trigger));
        g_variant_builder_add(&list, "(sa{sv})", "emergency-stop", &props);
      }
      g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&list));
      // The list is empty here too; the code alone sets a refusal by the user apart from a binding
      // without keys.
      if (self->binds_ == Binds::declined) code = 1;
    }
    // Released only now because the tokens looked up with "&s" point into it, and both paths had
    // to be built from them first.
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    // Only the binding stays unanswered. CreateSession has had its Response, so the client holds a
    // session that it must close when its time is up. The builder is cleared by hand because no
    // signal consumes it here.
    if (self->binds_ == Binds::never_answers && std::string_view(method) == "BindShortcuts") {
      g_variant_builder_clear(&results);
      return;
    }
    // Sent after the method's reply on the same connection, so the client receives the request's
    // path before the outcome, and addressed to the caller alone.
    g_dbus_connection_emit_signal(connection, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", code, &results), nullptr);
    (void)path;
  }

  Binds binds_;
  // Started in the constructor's body and not in the initialiser list, as the thread uses members
  // declared below it.
  std::thread thread_;
  // This and the next three are set by the portal's thread before ready_; afterwards the test's
  // thread uses the context only to queue work.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  // Guards ready_, calls_ and session_, which the portal's thread writes and the test's thread
  // reads.
  mutable std::mutex mutex_;
  bool ready_ = false;
  std::vector<std::string> calls_;
  std::string session_;
};

// The handler keeps a pointer to this object, so it must stay in place and outlive the shortcuts;
// the tests declare it first. The events need no lock, since the handler runs on the main loop
// that the test itself spins.
struct Recorded {
  std::vector<std::pair<std::string, ShortcutState>> events;
  ShortcutHandler handler() {
    return [this](const std::string& accelerator, ShortcutState state) { events.emplace_back(accelerator, state); };
  }
};

// A letter is written in lower case while a function key keeps its capital, and an unknown
// modifier yields none. Descriptions are compared without regard to case or the order of
// modifiers, and an empty one names nothing.
TEST(PortalShortcuts, TriggersInTheShortcutsFormat) {
  EXPECT_EQ(preferred_trigger("Ctrl+Alt+K"), "CTRL+ALT+k");
  EXPECT_EQ(preferred_trigger("Ctrl+Shift+F12"), "CTRL+SHIFT+F12");
  EXPECT_EQ(preferred_trigger("Ctrl+Alt+F12"), "CTRL+ALT+F12");
  EXPECT_EQ(preferred_trigger("Ctrl+Hyper+K"), std::nullopt);
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"Ctrl+Alt+K", "Ctrl+Alt+K", true},   {"Alt+Ctrl+K", "Ctrl+Alt+K", true},
      {"CTRL+ALT+k", "Ctrl+Alt+K", true},   {"Ctrl+Shift+F12", "Ctrl+Shift+F12", true},
      {"Ctrl+Alt+F12", "Ctrl+Shift+F12", false}, {"Meta+S", "Ctrl+Alt+K", false},
      {"", "Ctrl+Alt+K", false},
  };
  for (const auto& [description, accelerator, names] : cases)
    EXPECT_EQ(trigger_names(description, accelerator), names) << description << " / " << accelerator;
}

TEST(PortalShortcuts, WithoutThePortalsInterfaceNothingIsRegistered) {
  PrivateBus bus;
  ASSERT_TRUE(bus.started());
  Recorded recorded;
  // No portal on the bus at all, then one without global shortcuts (as GNOME's and wlroots' are).
  for (const bool standin : {false, true}) {
    std::optional<StandInPortal> portal;
    if (standin) portal.emplace(bus, StandInPortal::Binds::no_interface);
    auto shortcuts = make_portal_shortcuts(recorded.handler(), {bus.address()});
    auto refused = shortcuts->register_shortcut("Ctrl+Alt+K");
    ASSERT_FALSE(refused) << standin;
    EXPECT_EQ(refused.error(), "this session offers no global shortcut portal");
    EXPECT_FALSE(shortcuts->is_registered("Ctrl+Alt+K"));
    // A refused registration leaves nothing behind: the reason is in the returned error alone.
    EXPECT_EQ(shortcuts->unavailable_reason("Ctrl+Alt+K"), std::nullopt);
    if (portal) {
      EXPECT_TRUE(portal->calls().empty());
    }
  }
}

TEST(PortalShortcuts, BoundAsAskedAPressIsReportedAndAReleaseClosesTheSession) {
  PrivateBus bus;
  ASSERT_TRUE(bus.started());
  StandInPortal portal(bus, StandInPortal::Binds::as_asked);
  Recorded recorded;
  auto shortcuts = make_portal_shortcuts(recorded.handler(), {bus.address()});
  ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+K"));
  EXPECT_TRUE(shortcuts->is_registered("Ctrl+Alt+K"));
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+Shift+F12"));
  EXPECT_EQ(shortcuts->unavailable_reason("Ctrl+Alt+K"), std::nullopt);
  const auto calls = portal.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The shortcut in the session's options too (for KDE's portal), under a token named after the combination.
  const std::string shortcut = "[('emergency-stop', {'description': <'Stop all agents on this computer'>, "
                               "'preferred_trigger': <'CTRL+ALT+k'>})]";
  // Request tokens count up from call to call, velmor1 and then velmor2, while the session's token
  // comes from the combination: lower case, with each plus turned into an underscore.
  EXPECT_EQ(calls[0], "CreateSession ({'handle_token': <'velmor1'>, 'session_handle_token': <'velmor_ctrl_alt_k'>, "
                      "'shortcuts': <" + shortcut + ">},)");
  EXPECT_EQ(calls[1], "BindShortcuts ('" + portal.session() + "', " + shortcut + ", '', {'handle_token': <'velmor2'>})");
  // Refused because the combination is bound as asked; one bound to other keys may be registered
  // again.
  EXPECT_FALSE(shortcuts->register_shortcut("Ctrl+Alt+K"));

  // The press comes through the main loop, under the combination.
  const std::string session = portal.session();
  portal.press(session);
  ASSERT_TRUE(spin_until([&] { return recorded.events.size() >= 2; }));
  EXPECT_EQ(recorded.events[0], (std::pair<std::string, ShortcutState>{"Ctrl+Alt+K", ShortcutState::pressed}));
  EXPECT_EQ(recorded.events[1], (std::pair<std::string, ShortcutState>{"Ctrl+Alt+K", ShortcutState::released}));

  // Another client of the bus saying the same is not the portal.
  recorded.events.clear();
  // Its signal matches the portal's in path, interface, member and arguments, so only the sender's
  // name can tell them apart.
  GDBusConnection* stranger = bus.connect();
  ASSERT_NE(stranger, nullptr);
  g_dbus_connection_emit_signal(stranger, nullptr, "/org/freedesktop/portal/desktop",
                                "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                g_variant_new("(osta{sv})", session.c_str(), "emergency-stop", 0ull, nullptr), nullptr);
  g_dbus_connection_flush_sync(stranger, nullptr, nullptr);
  // The condition is never met, so the main loop runs for the whole 300 ms and a signal wrongly
  // let through would have time to arrive.
  spin_until([] { return false; }, 300ms);
  EXPECT_TRUE(recorded.events.empty());
  g_object_unref(stranger);

  ASSERT_TRUE(shortcuts->unregister_shortcut("Ctrl+Alt+K"));
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+Alt+K"));
  // Checked without spinning the loop: the Close must have reached the portal by the time
  // unregister_shortcut returns.
  EXPECT_TRUE(portal.calls().back().starts_with("Close")) << portal.calls().back();
  EXPECT_FALSE(shortcuts->unregister_shortcut("Ctrl+Alt+K"));
  portal.press(session);
  spin_until([] { return false; }, 300ms);
  EXPECT_TRUE(recorded.events.empty());
}

TEST(PortalShortcuts, OtherKeysThanAskedAreNotTheCombinationButStillStop) {
  PrivateBus bus;
  ASSERT_TRUE(bus.started());
  StandInPortal portal(bus, StandInPortal::Binds::other_keys);
  Recorded recorded;
  auto shortcuts = make_portal_shortcuts(recorded.handler(), {bus.address()});
  // Registration succeeds although the keys differ, since the session exists and can stop the
  // agents; is_registered and the reason tell the difference.
  ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+K"));
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+Alt+K"));
  EXPECT_EQ(shortcuts->unavailable_reason("Ctrl+Alt+K"), "the desktop bound the stop to Meta+S instead");
  portal.press(portal.session());
  ASSERT_TRUE(spin_until([&] { return !recorded.events.empty(); }));
  EXPECT_EQ(recorded.events[0].first, "Ctrl+Alt+K");
  // Asked again: a session of its own once more, the old one closed first.
  ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+K"));
  const auto calls = portal.calls();
  // CreateSession, BindShortcuts, Close, CreateSession, BindShortcuts: the Close at index 2 shows
  // that the old session went before the new one was made.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(calls[2].starts_with("Close")) << calls[2];

  // The portal leaves the bus, and the stop with it.
  portal.leave();
  // A reason is there from the start, so the wait is for it to change and not just to exist.
  ASSERT_TRUE(spin_until([&] { return shortcuts->unavailable_reason("Ctrl+Alt+K").has_value() &&
                                      *shortcuts->unavailable_reason("Ctrl+Alt+K") != "the desktop bound the stop to Meta+S instead"; }));
  EXPECT_EQ(shortcuts->unavailable_reason("Ctrl+Alt+K"), "the desktop's shortcut portal stopped");
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+Alt+K"));
}

TEST(PortalShortcuts, ABindingRefusedOrUnansweredLeavesNoSession) {
  const std::pair<StandInPortal::Binds, std::string_view> cases[] = {
      {StandInPortal::Binds::nothing, "the desktop's shortcut portal bound no keys for it"},
      {StandInPortal::Binds::declined, "the desktop's shortcut portal was told not to bind it"},
      {StandInPortal::Binds::never_answers, "the desktop's shortcut portal did not answer in time"},
  };
  for (const auto& [binds, text] : cases) {
    PrivateBus bus;
    ASSERT_TRUE(bus.started());
    StandInPortal portal(bus, binds);
    Recorded recorded;
    // The short limit is for the portal that never answers; the default of ten seconds would hold
    // up the test.
    auto shortcuts = make_portal_shortcuts(recorded.handler(), {bus.address(), 500ms});
    auto refused = shortcuts->register_shortcut("Ctrl+Shift+F12");
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), text);
    EXPECT_FALSE(shortcuts->is_registered("Ctrl+Shift+F12"));
    const auto calls = portal.calls();
    // CreateSession, BindShortcuts and Close: the session exists before its binding fails, so each
    // kind of failure has to close it.
    ASSERT_EQ(calls.size(), 3u) << text;
    EXPECT_TRUE(calls[2].starts_with("Close")) << text;
  }
}

}  // namespace
}  // namespace platform::ui::gtk
