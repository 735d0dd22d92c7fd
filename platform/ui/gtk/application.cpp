/*
 * Runs the GTK backend around one main thread, which owns the default main context, builds the
 * windows and runs the loop. Other threads reach it through post(), which queues closures there.
 * open_display() has to succeed before a GtkApp is made; run() then claims the single instance,
 * calls the setup step and stays in the loop until handle_exit() lets an exit through. mutex_
 * guards the maps of windows and trays. Losing the display takes a separate road, guarded by
 * lost_mutex_, because closures can no longer count on the loop.
 */
#include "platform/ui/gtk/application.hpp"

#include "base/log/log.hpp"
#include "base/net/url.hpp"
#include "platform/computer/x11_desktop.hpp"
#include "platform/display_session.hpp"
#include "platform/sockets.hpp"
#include "platform/ui/app_origin.hpp"
#include "platform/ui/detached.hpp"
#include "platform/ui/gtk/dialogs.hpp"
#include "platform/ui/gtk/display_loss.hpp"
#include "platform/ui/gtk/gtk_backend.hpp"
#include "platform/ui/gtk/portal_shortcuts.hpp"
#include "platform/ui/gtk/screen.hpp"
#include "platform/ui/gtk/shortcuts.hpp"
#include "platform/ui/gtk/tray.hpp"
#include "platform/ui/gtk/web_window.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::ui::gtk {
namespace {

// The web engine takes no command-line switches, and its inspector servers speak another protocol and would let
// any local process drive the shell, so a request for remote debugging opens nothing: said once per process.
void warn_no_browser_args(const std::vector<std::string>& args) {
  static std::once_flag once;
  // Later windows with browser arguments log nothing, even when their arguments differ from the
  // first ones.
  std::call_once(once, [&] {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    base::log::warn("velmor_desktop_lib",
                    "remote debugging is not available in this web view; extra browser arguments ignored",
                    {{"args", joined}});
  });
}

// Runs a posted closure once and frees it.
gboolean run_closure(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removing the source makes GLib call free_closure, so the closure must not be deleted here.
  return G_SOURCE_REMOVE;
}
// As the source's destroy notify, it also frees a closure whose source is dropped before it ran.
void free_closure(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The monitors and the pointer from GDK, in physical pixels.
class GdkScreenInfo final : public Screen {
 public:
  std::expected<std::vector<Monitor>, std::string> monitors() const override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    std::vector<Monitor> out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      out.push_back(describe(gdk_display_get_monitor(display, i)));
    return out;
  }
  std::expected<std::optional<Monitor>, std::string> monitor_at(Position point) const override {
    auto all = monitors();
    if (!all) return std::unexpected(all.error());
    for (const auto& m : *all) {
      // Left and top edges belong to the monitor, right and bottom edges do not: at x 0 with width
      // 1920 it takes 0 to 1919, and 1920 falls to its right neighbour. The casts keep the sums
      // signed; unsigned ones would turn a negative coordinate into a huge number.
      if (point.x >= m.position.x && point.y >= m.position.y &&
          point.x < m.position.x + static_cast<std::int32_t>(m.size.width) &&
          point.y < m.position.y + static_cast<std::int32_t>(m.size.height))
        return m;
    }
    // A point in a gap between monitors is an empty result, not an error.
    return std::nullopt;
  }
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // X11 may name no primary monitor, which is not an error either.
    if (!primary) return std::nullopt;
    return describe(primary);
  }
  std::expected<Position, std::string> cursor_position() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected(std::string("no pointer"));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // GDK gives the pointer in logical pixels, so the scale of the monitor under it converts them:
    // 960, 540 at scale 2 becomes 1920, 1080. Without a monitor the scale is 1.
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return Position{x * scale, y * scale};
  }
  std::expected<Rect, std::string> foreground_window() const override { return foreground_rect(*desktop_); }

 private:
  // Connected on first use.
  std::shared_ptr<platform::computer::Desktop> desktop_ = platform::computer::open_x11_desktop();

  // Position and size are both multiplied by the monitor's own scale: 1920 by 1080 at scale 2 is
  // reported as 3840 by 2160. GDK may have no model name, which becomes an empty one.
  static Monitor describe(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return {model ? model : "",
            {area.x * scale, area.y * scale},
            {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)},
            static_cast<double>(scale)};
  }
};

// Answers one request of a web view for the app's scheme, before it returns. `self` is the GtkApp
// given to register_app_scheme().
void serve_scheme(WebKitURISchemeRequest* request, gpointer self) {
  const auto* app = static_cast<const GtkApp*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The slash belongs to the prefix, so a longer host name that merely begins with the app's
  // origin does not match.
  const std::string expected_prefix = std::string(kAppOrigin) + "/";
  if (!uri || std::string_view(uri).substr(0, expected_prefix.size()) != expected_prefix) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetReply reply = serve_app_asset(app->context(), path ? path : "/");
  // g_bytes_new() copies the body, because the engine may read the stream after `reply` is gone.
  GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
  webkit_uri_scheme_response_set_status(response, reply.status, nullptr);
  if (!reply.mime_type.empty()) webkit_uri_scheme_response_set_content_type(response, reply.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes ownership of the headers, so they are not released below as the other
  // objects are.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// Members are initialised in the order the class declares them, not the order of this list. setup_
// and opener_ must stay declared before bridge_, which is built from them, and setup_ before
// whatever reads its arguments.
GtkApp::GtkApp(AppSetup setup, Options options)
    : setup_(std::move(setup)),
      options_(std::move(options)),
      opener_(make_xdg_opener()),
      bridge_(setup_, opener_),
      screen_(std::make_unique<GdkScreenInfo>()),
      shortcuts_(make_session_shortcuts(setup_.on_shortcut, platform::display_session().kind)),
      autostart_(make_xdg_autostart(current_executable(), setup_.context.configuration.product_name)),
      deep_links_(std::make_unique<DeepLinkHub>(setup_.args, current_executable())) {
  // shared_from_this() does not work inside a constructor, so both callbacks hold the plain
  // pointer. The second one finds a dialog's parent by window label and gives null for an unknown
  // label.
  dialogs_ = make_dialogs([this](std::function<void()> closure) { post(std::move(closure)); },
                          [this](std::string_view label) -> GtkWindow* {
                            std::lock_guard lock(mutex_);
                            const auto it = windows_.find(label);
                            return it == windows_.end() ? nullptr : GTK_WINDOW(it->second->widget());
                          });
  context_ = webkit_web_context_new();
  // The web process runs in the engine's sandbox; this must come before the first view.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  register_app_scheme();
}

GtkApp::~GtkApp() {
  // Still null when run() was not called or ended before its loop.
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_object_unref(context_);
}

// The context keeps the plain `this` for serve_scheme(). Secure makes the engine treat the app's
// pages as a secure context; CORS-enabled lets cross-origin requests to the scheme be made under
// the CORS rules.
void GtkApp::register_app_scheme() {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::vector<std::string_view> GtkApp::global_api_scripts() const {
  if (!setup_.context.configuration.global_api) return {};
  return setup_.context.global_api_scripts;
}

namespace {

// The application whose run() is under way: where a lost display goes.
std::atomic<GtkApp*> g_running{nullptr};

// The one line that says so, in the log and on standard error.
void say_display_lost(const std::string& display) {
  const std::string line = "lost the display " + display + "; quitting";
  base::log::error("velmor_desktop_lib", line);
  // The process ends with _exit(), which runs no exit handlers, so the log and standard error are
  // flushed by hand.
  base::log::flush();
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void on_display_lost(const std::string& display) {
  if (auto* app = g_running.load()) app->lose_display(display);
  // Before or after run(): nothing to wind down.
  say_display_lost(display);
  ::_exit(1);
}

// The exit sequence's own limits (the services' stops, 5 s for the runs, 60 s for an install) with room left.
constexpr auto kLostDisplayExitLimit = std::chrono::seconds(90);

}  // namespace

void GtkApp::lose_display(const std::string& display) {
  static std::atomic<bool> taken{false};
  // The first to find the loss ends the process; any other thread that finds it too waits for that.
  if (taken.exchange(true)) {
    // The function must not return, and the first thread's _exit() ends this one too.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  say_display_lost(display);
  {
    // Set before the handler is asked, so that an exit() it leads to stores its status here
    // instead of posting to the loop.
    std::lock_guard lock(lost_mutex_);
    display_lost_ = true;
  }
  // Stays 1 without a handler or when the wait times out. After exit(3) the process ends with 3,
  // after exit() without a code with 0.
  int status = 1;
  if (on_event_) {
    // Held or not (a sequence that already runs lets a further request through), the sequence's exit comes to
    // exit() and ends the wait below.
    (void)on_event_(*this, ExitRequested{1, true});
    // Locked only after the handler has returned: the handler may call exit() on this very thread,
    // which takes the same mutex. A status stored by then satisfies the wait at once.
    std::unique_lock lock(lost_mutex_);
    lost_exit_.wait_for(lock, kLostDisplayExitLimit, [this] { return lost_status_.has_value(); });
    if (lost_status_) status = *lost_status_;
  }
  base::log::flush();
  ::_exit(status);
}

// Returns the instance's own status when this start ends early, 101 when the setup step fails, 0
// after a restart, and otherwise the status of the exit that went through.
int GtkApp::run(SetupStep setup, RunEventHandler on_event) {
  // The app owns the instance server, so a strong pointer in its callback would keep both alive
  // for good.
  std::weak_ptr<GtkApp> weak = shared_from_this();
  auto instance = begin_instance(options_.instance_dir, setup_.args, [weak](SecondStart start) {
    if (auto app = weak.lock())
      app->post([app, start = std::move(start)]() mutable { app->second_start(std::move(start)); });
  });
  // Nothing is registered or watched yet, so a second start leaves no trace here.
  if (instance.end_with) return *instance.end_with;
  instance_ = std::move(instance.server);
  // Set before the watch begins, so that a loss found at once already reaches this app.
  g_running = this;
  watch_display_loss(gdk_display_get_name(gdk_display_get_default()), on_display_lost);
  // Only the instance that goes on: a second start has handed its links over and ends.
  if (options_.register_scheme) {
    // A failed registration is only reported; the app runs on without it.
    if (auto registered = deep_links_->register_scheme(); !registered)
      std::fprintf(stderr, "the velmor scheme is not registered: %s\n", registered.error().c_str());
  }
  // Stored before the setup step, so that a display lost during setup still goes through the exit
  // sequence.
  on_event_ = std::move(on_event);
  if (setup) {
    if (auto done = setup(*this); !done) {
      std::fprintf(stderr, "%s\n", setup_failed(done.error()).c_str());
      std::fflush(stderr);
      return 101;
    }
  }
  // An exit handled while the setup step ran found no loop to quit. Entering one now would never
  // end, since handle_exit() ignores further requests.
  if (!exited_) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
  }
  // From here a lost display ends the process directly with status 1.
  g_running = nullptr;
  // Given up before the relaunch; otherwise the new process could find this instance and end as a
  // second start.
  instance_.reset();
  if (restarting_) {
    if (options_.relaunch) {
      if (auto started = relaunch(setup_.args); !started)
        std::fprintf(stderr, "restart failed: %s\n", started.error().c_str());
    }
    // kRestartExitCode is for the event handler; the process itself reports success, even when the
    // relaunch failed.
    return 0;
  }
  return status_;
}

// Runs on the main thread. The links of the app's scheme go out first, then the callback gets the
// whole start.
void GtkApp::second_start(SecondStart start) {
  deep_links_->deliver(links_in(start.args, kDeepLinkScheme));
  if (setup_.on_second_start) setup_.on_second_start(*this, start);
}

void GtkApp::post(std::function<void()> closure) {
  // GLib carries only a pointer, so the closure moves to the heap and belongs to the source from
  // then on.
  auto* heap = new std::function<void()>(std::move(closure));
  // From the main thread, a closure still waits its turn behind the ones posted before it.
  if (on_main_thread())
    g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, heap, free_closure);
  else
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_closure, heap, free_closure);
}

// Holds because open_display() acquires the default context and keeps it; before that call it is
// false on every thread that has not acquired it.
bool GtkApp::on_main_thread() const { return g_main_context_is_owner(g_main_context_default()); }

void GtkApp::exit(std::optional<int> code) {
  {
    std::lock_guard lock(lost_mutex_);
    if (display_lost_) {
      // The first status stays: exit(2) followed by exit(0) ends the process with 2.
      if (!lost_status_) lost_status_ = code.value_or(0);
      lost_exit_.notify_all();
      return;
    }
  }
  // The closure's shared pointer keeps the app alive until it has run.
  post([self = shared_from_this(), code] { self->handle_exit(code, true); });
}

// The event handler is told of a restart but cannot hold it back.
void GtkApp::restart() {
  post([self = shared_from_this()] {
    self->restarting_ = true;
    self->handle_exit(kRestartExitCode, false);
  });
}

// Runs on the main thread; the first request that goes through settles the status. A held request
// leaves exited_ false, so the next one asks the handler again. The handler sees a missing code as
// missing, while the status becomes 0.
void GtkApp::handle_exit(std::optional<int> code, bool can_hold) {
  if (exited_) return;
  const EventVerdict verdict = on_event_ ? on_event_(*this, ExitRequested{code, can_hold}) : EventVerdict::proceed;
  if (can_hold && verdict == EventVerdict::hold) return;
  exited_ = true;
  status_ = code.value_or(0);
  if (loop_) g_main_loop_quit(loop_);
}

// Without a handler the window may close.
bool GtkApp::close_requested(const std::string& label) {
  if (!on_event_) return true;
  return on_event_(*this, CloseRequested{label}) == EventVerdict::proceed;
}

void GtkApp::forget_window(const std::string& label) {
  // Declared before the lock, so it is destroyed after it: if this is the last reference, the
  // window's destructor runs without mutex_ and may call back into the app.
  std::shared_ptr<WebWindow> gone;
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return;
  gone = std::move(it->second);
  windows_.erase(it);
}

std::expected<std::shared_ptr<WebWindow>, std::string> GtkApp::build_window(WindowOptions options) {
  if (!options.browser_args.empty()) warn_no_browser_args(options.browser_args);
  {
    // Windows are built on the main thread only, so no other thread can take the label between
    // this check and the insertion below. The lock is not held while the window is created.
    std::lock_guard lock(mutex_);
    if (windows_.contains(options.label)) return std::unexpected("a window labelled " + options.label + " exists");
  }
  WebKitWebView* related = nullptr;
  // A pop-up takes its opener's view. A window with its own HTML gets no related view otherwise.
  if (options.features && options.features->opener) {
    related = opener_view(options.features->opener);
  } else if (!options.content.html) {
    // A window on the page's origin lends its web process. Windows close on this thread only, so the view
    // stays alive until the new one is built.
    std::vector<std::shared_ptr<WebWindow>> open;
    {
      // Copied under the lock, so that the windows are asked for view and URL without holding it.
      std::lock_guard lock(mutex_);
      for (const auto& [label, window] : windows_) open.push_back(window);
    }
    for (const auto& window : open) {
      if (window->view() && shares_web_process(options.content.url, window->url())) {
        related = window->view();
        break;
      }
    }
  }
  // Copied first, because `options` is moved into the window.
  const std::string label = options.label;
  auto window = WebWindow::create(shared_from_this(), std::move(options), context_, related);
  if (!window) return window;
  std::lock_guard lock(mutex_);
  windows_.emplace(label, *window);
  return window;
}

std::expected<std::shared_ptr<Window>, std::string> GtkApp::create_window(WindowOptions options) {
  // Waiting here for a posted closure would block the very loop that has to run it, so the main
  // thread builds directly.
  if (on_main_thread()) {
    auto built = build_window(std::move(options));
    if (!built) return std::unexpected(built.error());
    return std::shared_ptr<Window>(*built);
  }
  // std::function needs a copyable closure and a promise can only be moved, hence the shared
  // pointer.
  auto done = std::make_shared<std::promise<std::expected<std::shared_ptr<Window>, std::string>>>();
  auto answer = done->get_future();
  post([self = shared_from_this(), options = std::move(options), done]() mutable {
    auto built = self->build_window(std::move(options));
    if (built)
      done->set_value(std::shared_ptr<Window>(*built));
    else
      done->set_value(std::unexpected(built.error()));
  });
  // Blocks until the main loop has run the closure, so the caller must not hold a lock the main
  // thread may want.
  return answer.get();
}

// The caller's reference keeps the window object alive even after forget_window().
std::shared_ptr<Window> GtkApp::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> GtkApp::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, window] : windows_) out.push_back(window);
  return out;
}

void GtkApp::emit_all(std::string_view event, const base::json::Value& payload) {
  // Works on a copy of the list, so emit() runs without mutex_. A window that fails does not stop
  // the others.
  for (const auto& window : windows()) (void)window->emit(event, payload);
}

std::expected<std::shared_ptr<TrayIcon>, std::string> GtkApp::create_tray(TrayOptions options) {
  // Held across make_tray(), so two threads cannot both create the same id. The mutex is not
  // recursive: nothing make_tray() calls directly may look up windows or trays.
  std::lock_guard lock(mutex_);
  if (trays_.contains(options.id)) return std::unexpected("a tray icon " + options.id + " exists");
  const std::string id = options.id;
  // trays_ owns the icon, so a strong pointer in its callback would be a cycle.
  std::weak_ptr<GtkApp> weak = weak_from_this();
  auto tray = make_tray(std::move(options), [weak](std::function<void()> closure) {
    if (auto app = weak.lock()) app->post(std::move(closure));
  });
  if (!tray) return std::unexpected(tray.error());
  trays_.emplace(id, *tray);
  return *tray;
}

std::shared_ptr<TrayIcon> GtkApp::tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

std::expected<void, std::string> open_display() {
  // Tried once per process: later calls repeat the first result, and a failure is not retried.
  static const bool opened = [] {
    // X11 whatever the session would choose, through XWayland in a Wayland session: there a native toplevel can
    // be neither placed nor kept above other windows, which the heads-up window must be, and the foreground
    // window that places it is asked of computer use's X11 layer.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // The main thread keeps the default main context for good, so that a closure posted from another thread
    // always waits for the main loop instead of running on the posting thread.
    g_main_context_acquire(g_main_context_default());
    return true;
  }();
  if (opened) return {};
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset.
  if (!display || !*display) return std::unexpected(std::string("no display: DISPLAY is not set"));
  return std::unexpected("cannot open display " + std::string(display));
}

// True when no render node is found: "renderD128" gives false, "card0" alone gives true. A missing
// or unreadable folder sets `ec`, skips the loop and also gives true.
bool prefers_shared_memory_rendering(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return false;
  return true;
}

// True only for web pages of equal scheme, host and port; a URL that does not parse never shares.
// Checking the scheme of one side is enough, since equal origins have equal schemes.
bool shares_web_process(std::string_view url, std::string_view open_url) {
  const auto a = base::net::Url::parse(url);
  const auto b = base::net::Url::parse(open_url);
  if (!a || !b || (a->scheme() != "http" && a->scheme() != "https")) return false;
  return a->origin() == b->origin();
}

void prepare_environment() {
  // The last argument 0 keeps a value the user has already set. Call this before the web engine
  // and other threads start, since setenv() may race with readers of the environment.
  if (prefers_shared_memory_rendering("/dev/dri")) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

std::expected<std::shared_ptr<Application>, std::string> make_application(AppSetup setup) {
  if (auto opened = open_display(); !opened) return std::unexpected(opened.error());
  GtkApp::Options options;
  // Without a runtime folder instance_dir stays empty and the app starts without the
  // single-instance check.
  if (auto dir = sockets::runtime_dir()) {
    options.instance_dir = *dir;
  } else {
    std::fprintf(stderr, "single instance unavailable: %s\n", dir.error().c_str());
  }
  options.relaunch = true;
  options.register_scheme = true;
  return std::make_shared<GtkApp>(std::move(setup), std::move(options));
}

int report_build_failure(std::string_view reason) {
  std::fprintf(stderr, "%s\n", build_failed(reason).c_str());
  std::fflush(stderr);
  // The same status run() returns for a failed setup step.
  return 101;
}

}  // namespace platform::ui::gtk
