/*
 * Puts a WebKit view into a GTK toplevel that other threads can drive: operations are queued to
 * the main thread through on_main, and getters read a locked cache that the signal handlers
 * refresh. Building installs the bridge first, then makes the view and the window, connects the
 * signals and only then starts the first load. Calls from the page go through on_script_message to
 * the app's bridge and return through a reply object that hops back to the main thread. Targets of
 * the top document pass a navigation guard whose last verdict is remembered during a load.
 */
#include "platform/ui/gtk/web_window.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "platform/ui/gtk/application.hpp"
#include "platform/ui/gtk/bridge_scripts.hpp"

#include <atomic>
#include <cstring>
#include <utility>

namespace platform::ui::gtk {
namespace {

constexpr std::string_view kWindowGone = "the window is closed";
// What a page waiting for a call learns when its answer was dropped unsent.
constexpr std::string_view kNoAnswer = "the command ended without an answer";

// Releases a GObject on the main thread, whichever thread lets it go.
void unref_on_main(gpointer object) {
  // The idle source goes to the default main context, so the release happens on a later turn of
  // the loop, even when the caller is already on the main thread.
  g_idle_add(
      [](gpointer o) -> gboolean {
        g_object_unref(o);
        return G_SOURCE_REMOVE;
      },
      object);
}

// The opener handed to a pop-up's window: the opening page's view, which the pop-up's view is related to.
struct OpenerView {
  // A shared_ptr<void> carries no type, so opener_view compares this mark before it hands out the
  // view.
  static constexpr std::uint64_t kTag = 0x76656c6d6f72'7776ULL;
  std::uint64_t tag = kTag;
  WebKitWebView* view = nullptr;
};

// The handle holds a reference on the view, so the opener's view outlives its window for as long
// as a pop-up request keeps the handle. The deleter may run on any thread and therefore queues the
// release.
std::shared_ptr<void> opener_of(WebKitWebView* view) {
  auto* opener = new OpenerView{OpenerView::kTag, WEBKIT_WEB_VIEW(g_object_ref(view))};
  return std::shared_ptr<void>(opener, [](void* p) {
    auto* o = static_cast<OpenerView*>(p);
    unref_on_main(o->view);
    delete o;
  });
}

}  // namespace

// The result is borrowed: it is good only while the opener handle is held, and a caller that keeps
// it longer needs a reference of its own.
WebKitWebView* opener_view(const std::shared_ptr<void>& opener) {
  const auto* o = static_cast<const OpenerView*>(opener.get());
  return o && o->tag == OpenerView::kTag ? o->view : nullptr;
}

namespace {

// A missing property and one that is not a string both come back as empty text, so callers cannot
// tell them apart. The value and its text are both owned here and released before returning.
std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

// The page's answer to one bridge call; sent on the main thread, exactly once.
class ScriptReply final : public InvokeResponder {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ScriptReply() override {
    // The send takes references of its own, so the releases queued below cannot free the reply
    // before the answer has used it.
    if (!answered_) send(std::unexpected(std::string(kNoAnswer)));
    auto* reply = reply_;
    auto* context = context_;
    g_idle_add(
        [](gpointer r) -> gboolean {
          webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(r));
          return G_SOURCE_REMOVE;
        },
        reply);
    unref_on_main(context);
  }

  void reply(InvokeResult result) override {
    // The exchange lets the first answer win even when two threads answer at once; later ones are
    // dropped.
    if (answered_.exchange(true)) return;
    send(std::move(result));
  }

 private:
  void send(InvokeResult result) {
    // The queued closure may run after this object is gone, so it carries its own pair of
    // references and never touches the members.
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    auto* pending = new std::pair<InvokeResult, std::pair<WebKitScriptMessageReply*, JSCContext*>>(
        std::move(result), {reply, context});
    // On the main thread this can run the closure at once; from another thread it is queued there.
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          std::unique_ptr<std::pair<InvokeResult, std::pair<WebKitScriptMessageReply*, JSCContext*>>> item(
              static_cast<std::pair<InvokeResult, std::pair<WebKitScriptMessageReply*, JSCContext*>>*>(p));
          auto [r, c] = item->second;
          // A value resolves the page's promise with JSON text, while an error rejects it with the
          // message.
          if (item->first) {
            // The page side parses the text back into the value.
            const std::string text = base::json::to_string(*item->first);
            JSCValue* value = jsc_value_new_string(c, text.c_str());
            webkit_script_message_reply_return_value(r, value);
            g_object_unref(value);
          } else {
            webkit_script_message_reply_return_error_message(r, item->first.error().c_str());
          }
          // The unique_ptr frees only the pair; the two references taken in send are raw pointers
          // and have to be dropped by hand.
          webkit_script_message_reply_unref(r);
          g_object_unref(c);
          return G_SOURCE_REMOVE;
        },
        pending);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_ = false;
};

// Scripts run in the top frame only, at document start, before the page's own scripts, and just on
// addresses that match `allow`. A null `world` means the page's own script world. The list must
// end with a null pointer.
WebKitUserScript* user_script(const std::string& source, const std::string& allow, const char* world) {
  const char* allow_list[] = {allow.c_str(), nullptr};
  if (world)
    return webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow_list,
                                            nullptr);
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
}

}  // namespace

WebWindow::WebWindow(std::weak_ptr<GtkApp> app, WindowOptions options)
    : app_(std::move(app)), options_(std::move(options)) {}

WebWindow::~WebWindow() {
  // The last holder may be any thread; GTK objects are let go on the main one.
  if (view_) {
    // The handlers carry a bare `this`, so they must be gone before the object is. The queued
    // destroy below therefore no longer reaches on_destroyed.
    g_signal_handlers_disconnect_by_data(view_, this);
    unref_on_main(view_);
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    unref_on_main(content_);
  }
  // GTK itself keeps a toplevel alive until it is destroyed, so dropping our reference would leave
  // the window on screen. One that is already destroyed needs just the release.
  if (window_ && !destroyed_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_idle_add(
        [](gpointer w) -> gboolean {
          gtk_widget_destroy(GTK_WIDGET(w));
          g_object_unref(w);
          return G_SOURCE_REMOVE;
        },
        window_);
  } else if (window_) {
    unref_on_main(window_);
  }
}

std::expected<std::shared_ptr<WebWindow>, std::string> WebWindow::create(const std::shared_ptr<GtkApp>& app,
                                                                         WindowOptions options,
                                                                         WebKitWebContext* context,
                                                                         WebKitWebView* related) {
  // Building waits until a shared_ptr owns the object: the first load goes through on_main, whose
  // shared_from_this would throw inside the constructor.
  std::shared_ptr<WebWindow> window(new WebWindow(app, std::move(options)));
  window->build(context, related);
  return window;
}

void WebWindow::build(WebKitWebContext* context, WebKitWebView* related) {
  content_ = webkit_user_content_manager_new();
  // The bridge reaches documents of the local origin only; the page's own scripts (the global API ones) come
  // after the page world's call, in the order the context lists them.
  if (const std::string allow = bridge_allow_pattern(options_.local_origin); !allow.empty()) {
    const std::string world(kBridgeWorld);
    const std::string handler(kBridgeHandler);
    WebKitUserScript* scripts[] = {
        user_script(bridge_world_script(options_.local_origin), allow, world.c_str()),
        user_script(page_world_script(options_.local_origin), allow, nullptr),
    };
    for (auto* script : scripts) {
      webkit_user_content_manager_add_script(content_, script);
      // The content manager keeps its own reference, so ours is dropped right after adding.
      webkit_user_script_unref(script);
    }
    if (auto app = app_.lock()) {
      for (const auto& text : app->global_api_scripts()) {
        WebKitUserScript* script = user_script(origin_only(options_.local_origin, text), allow, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
      }
    }
    // The signal is connected before the handler is registered, so no message can arrive unheard.
    // Its detail after the two colons must be the registered handler name.
    g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       return static_cast<WebWindow*>(self)->on_script_message(value, reply);
                     }),
                     this);
    // Registered for the bridge's world alone: scripts of the page's own world do not see this
    // handler and have to go through the bridge script.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(),
                                                                           world.c_str());
  }

  // A related view takes its web context from the opener's view, so `context` is used just for
  // windows without one.
  if (related) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                         content_, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content_, nullptr));
  }
  // New widgets start with a floating reference. Sinking it makes it ours, so the view stays valid
  // after the window that contains it is destroyed.
  g_object_ref_sink(view_);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  auto* gwin = GTK_WINDOW(window_);
  gtk_window_set_title(gwin, options_.title.c_str());
  if (options_.inner_size)
    gtk_window_set_default_size(gwin, static_cast<gint>(options_.inner_size->width),
                                static_cast<gint>(options_.inner_size->height));
  // The minimum is requested for the view, so it bounds the page's area and not the decorated
  // frame.
  if (options_.min_inner_size)
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<gint>(options_.min_inner_size->width),
                                static_cast<gint>(options_.min_inner_size->height));
  if (options_.position) gtk_window_move(gwin, options_.position->x, options_.position->y);
  const auto& flags = options_.flags;
  gtk_window_set_resizable(gwin, flags.resizable);
  gtk_window_set_decorated(gwin, flags.decorations);
  gtk_window_set_keep_above(gwin, flags.always_on_top);
  gtk_window_set_skip_taskbar_hint(gwin, flags.skip_taskbar);
  // Out of the taskbar means out of the pager too.
  gtk_window_set_skip_pager_hint(gwin, flags.skip_taskbar);
  gtk_window_set_accept_focus(gwin, flags.focusable);
  // A window that cannot take focus must not ask for it when shown, so focus counts only together
  // with focusable.
  gtk_window_set_focus_on_map(gwin, flags.focus && flags.focusable);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // Fills the cache with what was asked for, so the getters have an answer before the first signal
  // comes.
  update([&](Cached& c) {
    c.title = options_.title;
    c.url = options_.content.html ? std::string(kAboutBlank) : options_.content.url;
  });
  // Must come before the first load and the first show, or their signals would be missed, the
  // guard's policy check among them.
  connect();
  refresh_geometry();

  // A pop-up's view loads the page that asked for it by itself and is shown when the engine says so.
  if (!options_.features) {
    load_first();
    if (flags.visible) gtk_widget_show(window_);
  }
}

// The handlers on the view and the window get `this` as their data, and the destructor disconnects
// by that same pointer. A handler added with other data would outlive the object.
void WebWindow::connect() {
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  gpointer self) -> gboolean {
                     return static_cast<WebWindow*>(self)->on_decide_policy(d, t);
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     static_cast<WebWindow*>(self)->on_load_changed(e);
                   }),
                   this);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* a, gpointer self) -> GtkWidget* {
                     return static_cast<WebWindow*>(self)->on_create(a);
                   }),
                   this);
  g_signal_connect(view_, "ready-to-show", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<WebWindow*>(self)->on_ready_to_show();
                   }),
                   this);
  // window.close() of the page.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     (void)static_cast<WebWindow*>(self)->close();
                   }),
                   this);
  // The page's title goes to the cache and to on_title but does not change the GTK window's title;
  // a program that wants that calls set_title.
  g_signal_connect(view_, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer self) {
                     auto* window = static_cast<WebWindow*>(self);
                     const char* t = webkit_web_view_get_title(v);
                     const std::string title = t ? t : "";
                     window->update([&](Cached& c) { c.title = title; });
                     if (window->options_.on_title) window->options_.on_title(*window, title);
                   }),
                   this);
  // A null address keeps the last known one in the cache.
  g_signal_connect(view_, "notify::uri", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer self) {
                     const char* u = webkit_web_view_get_uri(v);
                     if (u) static_cast<WebWindow*>(self)->update([&](Cached& c) { c.url = u; });
                   }),
                   this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<WebWindow*>(self)->on_delete();
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<WebWindow*>(self)->on_destroyed();
                   }),
                   this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<WebWindow*>(self)->refresh_geometry();
                     // FALSE lets GTK go on with its own handling of the event, which it needs to
                     // adopt the new size.
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GtkWidget* w, GParamSpec*, gpointer self) {
                     const bool active = gtk_window_is_active(GTK_WINDOW(w));
                     static_cast<WebWindow*>(self)->update([&](Cached& c) { c.focused = active; });
                   }),
                   this);
  const auto visibility = +[](GtkWidget* w, gpointer self) {
    const bool visible = gtk_widget_get_mapped(w);
    static_cast<WebWindow*>(self)->update([&](Cached& c) { c.visible = visible; });
  };
  // Connected to run after GTK's own handling, so the mapped flag already shows the new state.
  g_signal_connect_after(window_, "map", G_CALLBACK(visibility), this);
  g_signal_connect_after(window_, "unmap", G_CALLBACK(visibility), this);
}

void WebWindow::load_first() {
  if (options_.content.html) {
    // Reported as about:blank, and judged as that by the guard, once for the whole load.
    judged_.reset();
    if (allowed(std::string(kAboutBlank))) webkit_web_view_load_html(view_, options_.content.html->c_str(), nullptr);
    return;
  }
  (void)navigate(options_.content.url);
}

// Asks the guard about a target, unless the answer is known. For example, navigate("A") asks once
// and notes A in approved_; when A's response arrives, the note is used up, the verdict goes to
// judged_ and the guard is not asked again. A redirect to B matches neither, so B is asked about,
// and B's response then finds its verdict in judged_. Without a guard, every target passes.
bool WebWindow::allowed(const std::string& url) {
  if (judged_ && judged_->first == url) return judged_->second;
  if (approved_ && *approved_ == url) {
    approved_.reset();
    judged_ = {url, true};
    return true;
  }
  const bool verdict = options_.on_navigation ? options_.on_navigation(url) : true;
  judged_ = {url, verdict};
  return verdict;
}

void WebWindow::on_load_changed(WebKitLoadEvent event) {
  const char* uri = webkit_web_view_get_uri(view_);
  const std::string url = uri ? uri : "";
  if (event == WEBKIT_LOAD_STARTED) {
    if (options_.on_page_load) options_.on_page_load(*this, url, PageLoadEvent::started);
  } else if (event == WEBKIT_LOAD_REDIRECTED) {
    // Each server redirect of the top document's load is a target of its own; one the guard refuses ends the
    // load, even where a later redirect would lead somewhere it allows.
    if (!allowed(url)) webkit_web_view_stop_loading(view_);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // A load the guard stopped leaves the page where it was: nothing finished.
    const bool refused = judged_ && !judged_->second;
    judged_.reset();
    if (!refused && options_.on_page_load) options_.on_page_load(*this, url, PageLoadEvent::finished);
  }
}

bool WebWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // A navigation's action does not say which frame navigates; only the response of the top document's own
  // resource is marked as such. The guard judges that one, before anything of it is shown: a refused target
  // leaves the window on its page. Frames inside the page go their own way.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  // FALSE leaves the decision to WebKit's default; TRUE says it was made here, by the ignore
  // below.
  if (allowed(uri ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// WebKit loads the pop-up into the view returned here, which must be related to this one; the
// opener in the features carries that relation to whoever builds the window. Null means that no
// pop-up opens.
GtkWidget* WebWindow::on_create(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!options_.on_new_window) return nullptr;
  NewWindowFeatures features;
  features.opener = opener_of(view_);
  auto created = options_.on_new_window(uri ? uri : "", features);
  // Only a window of this backend has a view to return. The local handle ends with this function,
  // so another holder must keep the pop-up alive.
  auto* popup = dynamic_cast<WebWindow*>(created.get());
  if (!popup) return nullptr;
  return GTK_WIDGET(popup->view_);
}

void WebWindow::on_ready_to_show() {
  // What the page asked of its pop-up: the position when it gave one, the size unless the window has its own.
  WebKitWindowProperties* properties = webkit_web_view_get_window_properties(view_);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(properties, &geometry);
  auto* gwin = GTK_WINDOW(window_);
  // Zero for both coordinates counts as no position given. With a geometry of 0, 0, 400, 300 and
  // no options set, the window becomes 400 by 300 and is not moved.
  if (!options_.position && (geometry.x != 0 || geometry.y != 0)) gtk_window_move(gwin, geometry.x, geometry.y);
  if (!options_.inner_size && geometry.width > 0 && geometry.height > 0)
    gtk_window_resize(gwin, geometry.width, geometry.height);
  if (options_.flags.visible) gtk_widget_show(window_);
}

// Handles a message from the bridge script: an object with the page's address, the command and its
// arguments as JSON text. FALSE leaves the message unhandled, when the app is gone or the value is
// no object.
bool WebWindow::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto app = app_.lock();
  if (!app || !jsc_value_is_object(value)) return FALSE;
  BridgeCall call;
  call.window_label = options_.label;
  call.webview_label = options_.label;
  call.local_origin = options_.local_origin;
  call.page_url = string_property(value, "url");
  call.command = string_property(value, "cmd");
  // Made before the arguments are parsed, so each path from here on answers the page, if only
  // through the responder's destructor.
  auto responder = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
  auto args = base::json::parse(string_property(value, "args"));
  // Malformed arguments are answered here and never reach the bridge. TRUE is still right, because
  // the reply has been taken over.
  if (!args) {
    responder->reply(std::unexpected(invalid_args("args", call.command, args.error().to_string())));
    return TRUE;
  }
  call.args = std::move(*args);
  app->bridge().call(std::move(call), std::move(responder));
  return TRUE;
}

// TRUE stops the close and keeps the window; FALSE lets GTK destroy it. With the app gone, nobody
// can object and the window closes.
bool WebWindow::on_delete() {
  auto app = app_.lock();
  if (app && !app->close_requested(options_.label)) return TRUE;
  return FALSE;
}

void WebWindow::on_destroyed() {
  // Set first, so that operations still queued in on_main and late geometry updates leave the dead
  // widget alone.
  destroyed_ = true;
  update([](Cached& c) { c.visible = false; });
  // Stays last: if the app held the final reference, this object ends with the call.
  if (auto app = app_.lock()) app->forget_window(options_.label);
}

// GTK measures in logical pixels and the cache holds physical ones. At scale 2, a window of 800 by
// 600 at 100, 50 is stored as 1600 by 1200 at 200, 100.
void WebWindow::refresh_geometry() {
  if (destroyed_) return;
  auto* gwin = GTK_WINDOW(window_);
  gint w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(gwin, &w, &h);
  gtk_window_get_position(gwin, &x, &y);
  const int scale = gtk_widget_get_scale_factor(window_);
  update([&](Cached& c) {
    c.size = {static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
    c.position = {x * scale, y * scale};
    c.scale = scale;
  });
}

// The change runs with the mutex held, and the mutex is not recursive: a change that called a
// getter or update again would deadlock. Callbacks to the program therefore belong outside it.
void WebWindow::update(const std::function<void(Cached&)>& change) {
  std::lock_guard lock(mutex_);
  change(cached_);
}

// This and the other cached getters copy under the lock, so they work from any thread. They show
// what was last recorded, not an operation that is still queued.
std::string WebWindow::url() const {
  std::lock_guard lock(mutex_);
  return cached_.url;
}
std::string WebWindow::title() const {
  std::lock_guard lock(mutex_);
  return cached_.title;
}
Size WebWindow::inner_size() const {
  std::lock_guard lock(mutex_);
  return cached_.size;
}
Position WebWindow::outer_position() const {
  std::lock_guard lock(mutex_);
  return cached_.position;
}
bool WebWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return cached_.visible;
}
bool WebWindow::is_focused() const {
  std::lock_guard lock(mutex_);
  return cached_.focused;
}
double WebWindow::scale_factor() const {
  std::lock_guard lock(mutex_);
  return cached_.scale;
}

// Success means the operation was queued, not that it has run. The captured shared pointer keeps
// the object alive until then.
std::expected<void, std::string> WebWindow::on_main(std::function<void(WebWindow&)> op) {
  auto app = app_.lock();
  if (!app) return std::unexpected(std::string(kWindowGone));
  if (destroyed_) return std::unexpected(std::string(kWindowGone));
  app->post([self = shared_from_this(), op = std::move(op)] {
    // Checked again because the window can be destroyed between the call and its turn on the main
    // thread; the operation is then dropped without an error.
    if (!self->destroyed_) op(*self);
  });
  return {};
}

std::expected<void, std::string> WebWindow::navigate(std::string url) {
  return on_main([url = std::move(url)](WebWindow& w) {
    // The program's own navigation is judged here, before the load starts.
    w.judged_.reset();
    // A refused target ends here without a load, and the caller, who already has a success, is not
    // told.
    if (!w.allowed(url)) return;
    // The note spares the guard a second question when the response arrives; judged_ is cleared so
    // that the load starts with no verdict of its own.
    w.approved_ = url;
    w.judged_.reset();
    webkit_web_view_load_uri(w.view_, url.c_str());
  });
}

std::expected<void, std::string> WebWindow::evaluate_script(std::string script) {
  return on_main([script = std::move(script)](WebWindow& w) {
    // No callback is given, so the script's result and any exception it throws are discarded. It
    // runs in the page's own world.
    webkit_web_view_evaluate_javascript(w.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

std::expected<void, std::string> WebWindow::set_title(std::string title) {
  return on_main([title = std::move(title)](WebWindow& w) {
    gtk_window_set_title(GTK_WINDOW(w.window_), title.c_str());
    w.update([&](Cached& c) { c.title = title; });
  });
}

// Turns physical pixels into GTK's logical ones, the reverse of refresh_geometry: a width of 1600
// at scale 2 asks for 800. The division is whole, so 1601 asks for 800 too. The cache follows with
// the configure event.
std::expected<void, std::string> WebWindow::set_size(Size physical) {
  return on_main([physical](WebWindow& w) {
    const int scale = gtk_widget_get_scale_factor(w.window_);
    gtk_window_resize(GTK_WINDOW(w.window_), static_cast<gint>(physical.width) / scale,
                      static_cast<gint>(physical.height) / scale);
  });
}

std::expected<void, std::string> WebWindow::set_position(Position physical) {
  return on_main([physical](WebWindow& w) {
    const int scale = gtk_widget_get_scale_factor(w.window_);
    gtk_window_move(GTK_WINDOW(w.window_), physical.x / scale, physical.y / scale);
  });
}

std::expected<void, std::string> WebWindow::show() {
  // The cached visibility is not set here; it changes when the map signal arrives.
  return on_main([](WebWindow& w) { gtk_widget_show(w.window_); });
}

std::expected<void, std::string> WebWindow::hide() {
  return on_main([](WebWindow& w) { gtk_widget_hide(w.window_); });
}

std::expected<void, std::string> WebWindow::unminimize() {
  return on_main([](WebWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

std::expected<void, std::string> WebWindow::set_focus() {
  // Presenting also shows a hidden window and restores a minimized one.
  return on_main([](WebWindow& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
}

std::expected<void, std::string> WebWindow::close() {
  // Destroying sends no delete-event, so the app is not asked as it is in on_delete; on_destroyed
  // still runs.
  return on_main([](WebWindow& w) { gtk_widget_destroy(w.window_); });
}

std::expected<void, std::string> WebWindow::emit(std::string_view event, const base::json::Value& payload) {
  return emit_text(event, base::json::to_string(payload));
}

// The payload must already be JSON text; emit serializes a value and comes through here.
std::expected<void, std::string> WebWindow::emit_text(std::string_view event, std::string_view payload_json) {
  // A window without a local origin has no page to address, and the event counts as delivered.
  if (options_.local_origin.empty()) return {};
  return evaluate_script(emit_script(options_.local_origin, event, payload_json));
}

}  // namespace platform::ui::gtk
