/*
 * Plays a desktop without showing one: windows, trays, dialogs and shortcuts are records in
 * memory, and methods act for the user and the pages. Changes asked for through a window or tray
 * are posted as closures to one queue, which HeadlessApp::run drains on the main thread until an
 * exit status is set. Getters read copies under a lock and so see such a change only after its
 * closure ran. Application handlers are called with the application's lock released, since they
 * may call back in. An application must be held by a shared_ptr, as posted work captures one.
 */
#include "platform/ui/headless/headless.hpp"

#include "platform/sockets.hpp"
#include "platform/ui/app_origin.hpp"
#include "platform/ui/detached.hpp"
#include "platform/ui/single_instance.hpp"
#include "platform/ui/headless/control.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <set>

namespace platform::ui::headless {

namespace {
std::string no_window(std::string_view label) { return "no window labelled " + std::string(label); }
std::string no_tray(std::string_view id) { return "no tray icon " + std::string(id); }

const char* kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::info: return "info";
    case MessageKind::warning: return "warning";
    case MessageKind::error: return "error";
  }
  return "info";
}

// "Ctrl+Alt+K": modifiers and one key, each part non-empty.
bool is_accelerator(std::string_view text) {
  if (text.empty() || text.front() == '+' || text.back() == '+') return false;
  // Only the shape is checked: "Ctrl+Alt+K" and a lone "K" pass, "Ctrl++K" and "Ctrl + K" do not.
  // The names of the keys are not looked at.
  return text.find("++") == std::string_view::npos && text.find(' ') == std::string_view::npos;
}
}  // namespace

// Empty until the answer is set. Returns a copy, so a caller on another thread can poll it while
// the main loop writes.
std::optional<InvokeResult> PendingReply::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

// One window as a record. Setters return once their closure is queued, so success means accepted,
// not done: title() right after set_title() may still give the old title. options_ is not changed
// after construction and is read without the lock; state_ and closed_ need mutex_.
class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessApp> app, WindowOptions options)
      : app_(std::move(app)), options_(std::move(options)) {}

  const std::string& label() const override { return options_.label; }
  const std::string& local_origin() const override { return options_.local_origin; }
  std::string url() const override { return locked().url; }
  std::string title() const override { return locked().title; }
  Size inner_size() const override { return locked().size; }
  Position outer_position() const override { return locked().position; }
  bool is_visible() const override { return locked().visible; }
  bool is_focused() const override { return locked().focused; }
  double scale_factor() const override { return 1.0; }

  std::expected<void, std::string> navigate(std::string url) override {
    // The guard runs later on the main loop, so a refused address does not show in the return
    // value, only in the recorded navigation.
    return later([url = std::move(url)](HeadlessApp& app, HeadlessWindow& w) { w.go(app, url); });
  }
  std::expected<void, std::string> evaluate_script(std::string script) override {
    return later([script = std::move(script)](HeadlessApp& app, HeadlessWindow& w) {
      app.record_script(w.label(), script);
    });
  }
  std::expected<void, std::string> set_title(std::string title) override {
    return later([title = std::move(title)](HeadlessApp&, HeadlessWindow& w) { w.change([&](auto& s) { s.title = title; }); });
  }
  std::expected<void, std::string> set_size(Size physical) override {
    return later([physical](HeadlessApp&, HeadlessWindow& w) { w.change([&](auto& s) { s.size = physical; }); });
  }
  std::expected<void, std::string> set_position(Position physical) override {
    return later([physical](HeadlessApp&, HeadlessWindow& w) { w.change([&](auto& s) { s.position = physical; }); });
  }
  std::expected<void, std::string> show() override {
    return later([](HeadlessApp&, HeadlessWindow& w) { w.change([](auto& s) { s.visible = true; }); });
  }
  std::expected<void, std::string> hide() override {
    return later([](HeadlessApp&, HeadlessWindow& w) {
      w.change([](auto& s) {
        s.visible = false;
        s.focused = false;
      });
    });
  }
  std::expected<void, std::string> unminimize() override {
    return later([](HeadlessApp&, HeadlessWindow& w) { w.change([](auto& s) { s.minimized = false; }); });
  }
  std::expected<void, std::string> set_focus() override {
    return later([](HeadlessApp& app, HeadlessWindow& w) { app.focus_only(w); });
  }
  std::expected<void, std::string> close() override {
    // Goes straight to destroy, without the CloseRequested event that request_close sends first.
    return later([](HeadlessApp& app, HeadlessWindow& w) { app.destroy(w); });
  }
  std::expected<void, std::string> emit(std::string_view event, const base::json::Value& payload) override {
    return later([event = std::string(event), payload](HeadlessApp& app, HeadlessWindow& w) {
      app.record_emit(w.label(), event, payload);
    });
  }

  // Main thread. Whether the guard let the navigation go.
  bool go(HeadlessApp& app, const std::string& url) {
    // Without a guard everything is allowed. A refused address is still recorded, and the window
    // keeps its old one.
    const bool allowed = !options_.on_navigation || options_.on_navigation(url);
    app.record_navigation(label(), url, allowed);
    if (!allowed) return false;
    change([&](auto& s) { s.url = url; });
    app.load_own_origin(label(), url);
    // Only `started` is sent here; `finished` comes when page_loaded is called.
    if (options_.on_page_load) options_.on_page_load(*this, url, PageLoadEvent::started);
    return true;
  }

  WindowState state() const { return locked(); }
  // Runs f under the window's lock, so f must touch the state directly: calling a getter of the
  // same window would lock the mutex a second time.
  template <typename F>
  void change(F&& f) {
    std::lock_guard lock(mutex_);
    f(state_);
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Removal from the application's list is done by destroy; this makes setters on handles still
  // held elsewhere fail with an error from now on.
  void mark_closed() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    state_.visible = false;
    state_.focused = false;
  }
  const WindowOptions& options() const { return options_; }

 private:
  WindowState locked() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // Checks closed() twice: here to give the caller an error, and in the closure because the window
  // may be closed while it waits. If close() and set_title() are both called before the loop runs,
  // both succeed, but the title change then finds the window closed and does nothing. The closure
  // holds both objects, so they live until it has run or is dropped.
  template <typename F>
  std::expected<void, std::string> later(F f) {
    auto app = app_.lock();
    if (!app || closed()) return std::unexpected(no_window(label()));
    app->post([app, self = shared_from_this(), f = std::move(f)] {
      if (!self->closed()) f(*app, *self);
    });
    return {};
  }

  friend class HeadlessApp;
  std::weak_ptr<HeadlessApp> app_;
  WindowOptions options_;
  mutable std::mutex mutex_;
  WindowState state_;
  bool closed_ = false;
};

// A tray icon as a record. options_ keeps the handlers and the menu as first given, while later
// changes of text, state and tooltip go to record_, which trays() and tray_menu_click read.
class HeadlessTray final : public TrayIcon, public std::enable_shared_from_this<HeadlessTray> {
 public:
  HeadlessTray(std::weak_ptr<HeadlessApp> app, TrayOptions options)
      : app_(std::move(app)), options_(std::move(options)) {
    record_.id = options_.id;
    record_.tooltip = options_.tooltip;
    record_.items = options_.menu;
  }
  const std::string& id() const override { return options_.id; }
  std::expected<void, std::string> set_tooltip(std::string tooltip) override {
    return later([tooltip = std::move(tooltip)](TrayRecord& r) { r.tooltip = tooltip; });
  }
  std::expected<void, std::string> set_item_text(std::string_view item_id, std::string text) override {
    // An unknown entry is reported at once; the change itself waits for the main loop.
    if (!has_item(item_id)) return std::unexpected("no menu item " + std::string(item_id));
    return later([id = std::string(item_id), text = std::move(text)](TrayRecord& r) {
      for (auto& i : r.items)
        if (i.id == id) i.text = text;
    });
  }
  std::expected<void, std::string> set_item_enabled(std::string_view item_id, bool enabled) override {
    if (!has_item(item_id)) return std::unexpected("no menu item " + std::string(item_id));
    return later([id = std::string(item_id), enabled](TrayRecord& r) {
      for (auto& i : r.items)
        if (i.id == id) i.enabled = enabled;
    });
  }

  std::optional<std::string> unavailable_reason() const override {
    std::lock_guard lock(mutex_);
    return unavailable_;
  }
  void set_unavailable(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    unavailable_ = std::move(reason);
  }

  TrayRecord record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  const TrayOptions& options() const { return options_; }

 private:
  bool has_item(std::string_view item_id) const {
    std::lock_guard lock(mutex_);
    // An empty id matches nothing, so entries without an id cannot be addressed.
    return !item_id.empty() && std::any_of(record_.items.begin(), record_.items.end(),
                                           [&](const MenuEntry& e) { return e.id == item_id; });
  }
  template <typename F>
  std::expected<void, std::string> later(F f) {
    auto app = app_.lock();
    if (!app) return std::unexpected(no_tray(id()));
    app->post([self = shared_from_this(), f = std::move(f)] {
      std::lock_guard lock(self->mutex_);
      f(self->record_);
    });
    return {};
  }
  std::weak_ptr<HeadlessApp> app_;
  TrayOptions options_;
  mutable std::mutex mutex_;
  TrayRecord record_;
  std::optional<std::string> unavailable_;
};

namespace {

// Carries a command's answer to its PendingReply. The first reply counts and later ones are
// ignored; answered_ is atomic because a command may answer from any thread.
class Responder final : public InvokeResponder {
 public:
  Responder(std::weak_ptr<HeadlessApp> app, std::shared_ptr<PendingReply> pending, std::function<void(std::shared_ptr<PendingReply>, InvokeResult)> set)
      : app_(std::move(app)), pending_(std::move(pending)), set_(std::move(set)) {}
  ~Responder() override {
    // A command that lets go of its responder without answering still ends the wait with an error.
    // It is set directly, not posted, so it also arrives after the loop has ended.
    if (!answered_.exchange(true)) set_(pending_, std::unexpected(std::string("the command gave no answer")));
  }
  void reply(InvokeResult result) override {
    if (answered_.exchange(true)) return;
    // The answer reaches the page through the main loop, as it would in a web view.
    if (auto app = app_.lock()) {
      app->post([pending = pending_, set = set_, result = std::move(result)]() mutable { set(pending, std::move(result)); });
    } else {
      set_(pending_, std::move(result));
    }
  }

 private:
  std::weak_ptr<HeadlessApp> app_;
  std::shared_ptr<PendingReply> pending_;
  std::function<void(std::shared_ptr<PendingReply>, InvokeResult)> set_;
  std::atomic<bool> answered_{false};
};

}  // namespace

// Two locks divide the state. queue_mutex guards the queue, main_thread, started and ended; mutex
// guards the records, the dialogs, the shortcuts, the screen and the exit status. The two are
// never held together here. A window's or tray's own lock may be taken while mutex is held, so
// code under such a lock must not ask for mutex.
struct HeadlessApp::Impl {
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::function<void()>> queue;
  std::thread::id main_thread;
  // Until start() sets this, every thread counts as the main thread.
  bool started = false;
  bool ended = false;  // the main loop has ended: nothing posted runs any more
  RunEventHandler on_event;

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<HeadlessWindow>> windows;
  std::map<std::string, std::shared_ptr<HeadlessTray>, std::less<>> trays;
  std::optional<std::string> tray_unavailable;  // this desktop shows no tray icons, and why
  std::vector<NavigationRecord> navigations;
  std::vector<EmitRecord> emits;
  std::vector<ScriptRecord> scripts;
  std::vector<ExitRecord> exits;
  std::vector<LoadRecord> loads;
  // Counts up and is not reused, so an answer meant for an old dialog cannot reach a new one.
  std::uint64_t next_dialog = 1;
  // One of the two handlers is set, depending on which kind of dialog was opened; answer_dialog
  // moves it out, so it runs once.
  struct Dialog {
    DialogRecord record;
    MessageAnswer on_message;
    FileAnswer on_file;
  };
  std::map<std::uint64_t, Dialog> dialogs;
  // Combinations the application registered, including those that `instead` lists as bound to
  // other keys.
  std::set<std::string, std::less<>> registered;
  std::set<std::string, std::less<>> elsewhere;
  // Combination to the reason why the desktop bound it to other keys.
  std::map<std::string, std::string, std::less<>> instead;
  std::set<std::string, std::less<>> stuck;  // releases that fail
  std::vector<Monitor> monitors{{"headless", {0, 0}, {1920, 1080}, 1.0}};
  Position cursor{960, 540};
  std::optional<Rect> foreground;
  std::optional<int> exit_status;
  std::size_t restarts = 0;

  std::shared_ptr<Opener> opener;
  std::shared_ptr<Autostart> autostart;
  std::unique_ptr<DeepLinkHub> deep_links;
  std::unique_ptr<InstanceServer> instance;
  std::unique_ptr<ControlServer> control;

  // The application owns this object through impl_, so a raw pointer back to it is enough; the
  // constructor sets it.
  struct DialogsImpl final : Dialogs {
    HeadlessApp* app = nullptr;
    std::expected<void, std::string> message(MessageDialog dialog, MessageAnswer answer) override {
      std::lock_guard lock(app->impl_->mutex);
      const auto id = app->impl_->next_dialog++;
      DialogRecord r{id, kind_name(dialog.kind), dialog.title, dialog.message, dialog.buttons, true, std::nullopt};
      app->impl_->dialogs.emplace(id, Dialog{std::move(r), std::move(answer), {}});
      return {};
    }
    std::expected<void, std::string> pick_files(FileDialog dialog, FileAnswer answer) override {
      std::lock_guard lock(app->impl_->mutex);
      const auto id = app->impl_->next_dialog++;
      // `save` is looked at first, so a dialog with both flags counts as "save".
      const char* kind = dialog.save ? "save" : dialog.directory ? "open_folder" : "open_file";
      DialogRecord r{id, kind, dialog.title, "", {}, true, std::nullopt, dialog.filters};
      app->impl_->dialogs.emplace(id, Dialog{std::move(r), {}, std::move(answer)});
      return {};
    }
  } dialogs_impl;

  struct ShortcutsImpl final : GlobalShortcuts {
    HeadlessApp* app = nullptr;
    // Refuses a malformed combination, one held elsewhere, and one already registered. The last
    // has an exception: a combination in `instead` may be registered again and succeeds with
    // nothing changed.
    std::expected<void, std::string> register_shortcut(std::string_view accelerator) override {
      if (!is_accelerator(accelerator)) return std::unexpected("not a key combination: " + std::string(accelerator));
      std::lock_guard lock(app->impl_->mutex);
      if (app->impl_->elsewhere.contains(accelerator))
        return std::unexpected(std::string(accelerator) + " is held by another program");
      // Bound to other keys: asked again, and bound as before.
      if (!app->impl_->registered.emplace(accelerator).second && !app->impl_->instead.contains(accelerator))
        return std::unexpected(std::string(accelerator) + " is already registered");
      return {};
    }
    std::expected<void, std::string> unregister_shortcut(std::string_view accelerator) override {
      std::lock_guard lock(app->impl_->mutex);
      // Looked at first, so the failure comes even for a combination that is not registered, and
      // an existing registration stays.
      if (app->impl_->stuck.contains(accelerator))
        return std::unexpected(std::string(accelerator) + " could not be released");
      const auto it = app->impl_->registered.find(accelerator);
      if (it == app->impl_->registered.end()) return std::unexpected(std::string(accelerator) + " is not registered");
      // An entry in `instead` stays, so registering again finds the combination bound to other
      // keys as before.
      app->impl_->registered.erase(it);
      return {};
    }
    bool is_registered(std::string_view accelerator) const override {
      std::lock_guard lock(app->impl_->mutex);
      // False for a combination bound to other keys, although press_shortcut accepts it.
      return app->impl_->registered.contains(accelerator) && !app->impl_->instead.contains(accelerator);
    }
    std::optional<std::string> unavailable_reason(std::string_view accelerator) const override {
      std::lock_guard lock(app->impl_->mutex);
      const auto it = app->impl_->instead.find(accelerator);
      if (it == app->impl_->instead.end() || !app->impl_->registered.contains(accelerator)) return std::nullopt;
      return it->second;
    }
  } shortcuts_impl;

  struct ScreenImpl final : Screen {
    const HeadlessApp* app = nullptr;
    std::expected<std::vector<Monitor>, std::string> monitors() const override {
      std::lock_guard lock(app->impl_->mutex);
      return app->impl_->monitors;
    }
    std::expected<std::optional<Monitor>, std::string> monitor_at(Position p) const override {
      std::lock_guard lock(app->impl_->mutex);
      for (const auto& m : app->impl_->monitors) {
        // The right and lower edges are outside: a monitor at 0 with width 1920 covers x from 0 to
        // 1919, and 1920 belongs to a neighbour. The size is widened to 64 bits so that the sum
        // cannot overflow and a negative position is compared as signed. On overlap the first
        // monitor in the list wins.
        if (p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + static_cast<std::int64_t>(m.size.width) &&
            p.y < m.position.y + static_cast<std::int64_t>(m.size.height))
          return m;
      }
      return std::nullopt;
    }
    std::expected<std::optional<Monitor>, std::string> primary_monitor() const override {
      std::lock_guard lock(app->impl_->mutex);
      if (app->impl_->monitors.empty()) return std::nullopt;
      return app->impl_->monitors.front();
    }
    std::expected<Position, std::string> cursor_position() const override {
      std::lock_guard lock(app->impl_->mutex);
      return app->impl_->cursor;
    }
    std::expected<Rect, std::string> foreground_window() const override {
      std::lock_guard lock(app->impl_->mutex);
      if (!app->impl_->foreground) return std::unexpected(std::string("no window has the focus"));
      return *app->impl_->foreground;
    }
  } screen_impl;
};

// Hands out a shared_ptr from the start, because run, exit and create_window use shared_from_this,
// which throws on an object that no shared_ptr owns.
std::shared_ptr<HeadlessApp> HeadlessApp::create(AppSetup setup, Options options) {
  return std::shared_ptr<HeadlessApp>(new HeadlessApp(std::move(setup), std::move(options)));
}

// No shared_ptr owns the object yet, so nothing called here may use shared_from_this or
// weak_from_this.
HeadlessApp::HeadlessApp(AppSetup setup, Options options)
    : impl_(std::make_unique<Impl>()), setup_(std::move(setup)), options_(std::move(options)) {
  impl_->opener = options_.opener ? options_.opener : make_xdg_opener();
  impl_->autostart = make_xdg_autostart(current_executable(), setup_.context.configuration.product_name);
  impl_->deep_links = std::make_unique<DeepLinkHub>(setup_.args, current_executable());
  impl_->dialogs_impl.app = this;
  impl_->shortcuts_impl.app = this;
  impl_->screen_impl.app = this;
  bridge_ = std::make_unique<Bridge>(setup_, impl_->opener);
  if (setup_.context.assets) setup_.context.assets->setup();
}

HeadlessApp::~HeadlessApp() {
  impl_->control.reset();
  impl_->instance.reset();
}

// Returns the code of the process: what begin_instance decided when this start is to end at once,
// 1 without the control socket asked for, 101 when the setup step fails, otherwise the exit
// status. The steps are ordered so that a later start leaves before it touches the socket or the
// scheme.
int HeadlessApp::run(SetupStep setup, RunEventHandler on_event) {
  std::weak_ptr<HeadlessApp> weak = shared_from_this();
  // Called when another process starts. The closure holds the application weakly, as the
  // application owns the server that keeps it, and posts the start so that it is handled on the
  // main thread.
  auto instance = begin_instance(options_.instance_dir, setup_.args, [weak](SecondStart start) {
    if (auto app = weak.lock()) app->post([app, start = std::move(start)]() mutable { app->second_start(std::move(start)); });
  });
  if (instance.end_with) return *instance.end_with;
  impl_->instance = std::move(instance.server);
  // Opened before the setup step, so requests may already queue up; they run once the loop starts.
  // The server holds a shared_ptr to this application, so each way out below has to reset it, or
  // neither is ever freed.
  if (!options_.control_path.empty()) {
    auto control = ControlServer::start(shared_from_this(), options_.control_path);
    if (!control) {
      std::fprintf(stderr, "control socket unavailable: %s\n", control.error().c_str());
      return 1;
    }
    impl_->control = std::move(*control);
  }
  if (options_.register_scheme) {
    if (auto registered = impl_->deep_links->register_scheme(); !registered)
      std::fprintf(stderr, "the velmor scheme is not registered: %s\n", registered.error().c_str());
  }
  if (auto ready = start(std::move(setup), std::move(on_event)); !ready) {
    std::fprintf(stderr, "%s\n", setup_failed(ready.error()).c_str());
    impl_->control.reset();
    return 101;
  }
  while (!exit_status()) {
    // A post wakes this at once; 500 ms is only the longest wait between two looks at the exit
    // status.
    wait_posted(std::chrono::milliseconds(500));
    run_pending();
  }
  // What is posted from now on (a later exit request of the exit sequence's own, say) would never run, and a
  // closure that holds this application would keep it, and all it holds, to the end of the process.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->ended = true;
    // Swapped out so that the closures are destroyed with the lock released: a destructor that
    // posts would otherwise lock queue_mutex again on the same thread.
    left.swap(impl_->queue);
  }
  left.clear();
  impl_->control.reset();
  impl_->instance.reset();
  return *exit_status();
}

// Makes the calling thread the main thread before the setup step runs. create_window inside setup
// then builds directly; waiting for a loop that has not begun would never end.
std::expected<void, std::string> HeadlessApp::start(SetupStep setup, RunEventHandler on_event) {
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->main_thread = std::this_thread::get_id();
    impl_->started = true;
  }
  impl_->on_event = std::move(on_event);
  if (setup) return setup(*this);
  return {};
}

// May be called from any thread. Closures run in the order they were posted; after the loop has
// ended they are dropped without a word, so a caller that waits for one must also watch
// exit_status.
void HeadlessApp::post(std::function<void()> closure) {
  // Notified under the lock: once the main loop can take the closure, the application may end and go, and
  // nothing of it may be touched here after that.
  std::unique_lock lock(impl_->queue_mutex);
  if (impl_->ended) {
    // Dropped outside the lock: it may hold this application.
    lock.unlock();
    return;
  }
  impl_->queue.push_back(std::move(closure));
  impl_->queue_cv.notify_all();
}

bool HeadlessApp::on_main_thread() const {
  std::lock_guard lock(impl_->queue_mutex);
  return !impl_->started || impl_->main_thread == std::this_thread::get_id();
}

// Runs until the queue is empty, including what the closures themselves post, and returns how many
// ran. The lock is released around each call, as a closure may post again.
std::size_t HeadlessApp::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(impl_->queue_mutex);
      if (impl_->queue.empty()) return ran;
      next = std::move(impl_->queue.front());
      impl_->queue.pop_front();
    }
    next();
    ++ran;
  }
}

bool HeadlessApp::wait_posted(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->queue_mutex);
  return impl_->queue_cv.wait_for(lock, limit, [&] { return !impl_->queue.empty(); });
}

std::optional<int> HeadlessApp::exit_status() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->exit_status;
}

// Only asks: the decision falls in handle_exit on the main loop. A missing code stays distinct in
// the record and counts as 0 for the exit status.
void HeadlessApp::exit(std::optional<int> code) {
  post([self = shared_from_this(), code] { self->handle_exit(code, false); });
}

void HeadlessApp::restart() {
  post([self = shared_from_this()] { self->handle_exit(kRestartExitCode, true); });
}

// Decides one exit request. With code 3 and a handler that holds, the record is {3, held, no
// restart} and the loop goes on; asked again and let through, the exit status becomes 3. Once a
// status is set, later requests are ignored and not recorded.
void HeadlessApp::handle_exit(std::optional<int> code, bool restart) {
  if (exit_status()) return;
  // A restart cannot be held; the handler is still told, but its verdict has no effect.
  const ExitRequested request{code, !restart};
  const auto verdict = impl_->on_event ? impl_->on_event(*this, request) : EventVerdict::proceed;
  const bool held = verdict == EventVerdict::hold && request.can_hold;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->exits.push_back({code, held, restart});
    if (held) return;
    if (restart) ++impl_->restarts;
    impl_->exit_status = restart ? 0 : code.value_or(0);
  }
  if (restart && options_.relaunch) {
    if (auto started = relaunch(setup_.args); !started) std::fprintf(stderr, "restart failed: %s\n", started.error().c_str());
  }
  std::lock_guard lock(impl_->queue_mutex);
  impl_->queue_cv.notify_all();
}

std::expected<std::shared_ptr<Window>, std::string> HeadlessApp::create_window(WindowOptions options) {
  // On the main thread the window is built directly, because waiting there would block the loop
  // that has to build it.
  if (on_main_thread()) return build_window(std::move(options));
  if (exit_status()) return std::unexpected(std::string("the application has ended"));
  auto promise = std::make_shared<std::promise<std::expected<std::shared_ptr<Window>, std::string>>>();
  auto future = promise->get_future();
  post([self = shared_from_this(), promise, options = std::move(options)]() mutable {
    promise->set_value(self->build_window(std::move(options)));
  });
  // A loop that ends meanwhile never builds it.
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (exit_status()) return std::unexpected(std::string("the application has ended"));
  }
  return future.get();
}

std::expected<std::shared_ptr<Window>, std::string> HeadlessApp::build_window(WindowOptions options) {
  std::shared_ptr<HeadlessWindow> w;
  {
    // The check of the label and the adding share one lock, so two windows cannot get the same
    // label.
    std::lock_guard lock(impl_->mutex);
    for (const auto& other : impl_->windows) {
      if (other->label() == options.label) return std::unexpected("a window labelled " + options.label + " exists already");
    }
    w = std::make_shared<HeadlessWindow>(weak_from_this(), std::move(options));
    const auto& o = w->options();
    WindowState s;
    s.label = o.label;
    s.url = std::string(kAboutBlank);
    s.title = o.title;
    // An explicit size wins, then the size asked for by window.open, then 800 by 600. The position
    // follows the same order and falls back to Position's default.
    s.size = o.inner_size ? *o.inner_size : (o.features && o.features->size ? *o.features->size : Size{800, 600});
    s.position = o.position ? *o.position : (o.features && o.features->position ? *o.features->position : Position{});
    s.flags = o.flags;
    s.visible = o.flags.visible;
    // A window takes the focus at its start only if it is visible, wants it and can have it; then
    // the others lose it, so that at most one window is focused.
    s.focused = o.flags.visible && o.flags.focus && o.flags.focusable;
    s.local_origin = o.local_origin;
    if (s.focused)
      for (auto& other : impl_->windows) other->change([](auto& st) { st.focused = false; });
    w->change([&](auto& st) { st = s; });
    impl_->windows.push_back(w);
  }
  // The first content goes through the guard like every later navigation of the top document.
  const auto& o = w->options();
  // Called with the lock released, as go() records the navigation under it and calls handlers. If
  // the guard refuses the first address, the window exists all the same and stays on the blank
  // page.
  w->go(*this, o.content.html ? std::string(kAboutBlank) : o.content.url);
  return w;
}

std::shared_ptr<HeadlessWindow> HeadlessApp::find(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  for (const auto& w : impl_->windows)
    if (w->label() == label) return w;
  return nullptr;
}

std::shared_ptr<Window> HeadlessApp::window(std::string_view label) const { return find(label); }

std::vector<std::shared_ptr<Window>> HeadlessApp::windows() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->windows.begin(), impl_->windows.end()};
}

void HeadlessApp::emit_all(std::string_view event, const base::json::Value& payload) {
  // Works on a snapshot of the list; a window closed in the meantime gives an error, which is
  // ignored.
  for (const auto& w : windows()) (void)w->emit(event, payload);
}

std::expected<std::shared_ptr<TrayIcon>, std::string> HeadlessApp::create_tray(TrayOptions options) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->trays.contains(options.id)) return std::unexpected("a tray icon " + options.id + " exists already");
  const std::string id = options.id;
  auto tray = std::make_shared<HeadlessTray>(weak_from_this(), std::move(options));
  tray->set_unavailable(impl_->tray_unavailable);
  impl_->trays.emplace(id, tray);
  return tray;
}

std::shared_ptr<TrayIcon> HeadlessApp::tray(std::string_view id) const { return find_tray(id); }

Dialogs& HeadlessApp::dialogs() { return impl_->dialogs_impl; }
GlobalShortcuts& HeadlessApp::shortcuts() { return impl_->shortcuts_impl; }
const Screen& HeadlessApp::screen() const { return impl_->screen_impl; }
Opener& HeadlessApp::opener() { return *impl_->opener; }
Autostart& HeadlessApp::autostart() { return *impl_->autostart; }
DeepLinks& HeadlessApp::deep_links() { return *impl_->deep_links; }

// ---- the user and the pages ----

std::expected<void, std::string> HeadlessApp::request_close(std::string_view label) {
  auto w = find(label);
  if (!w) return std::unexpected(no_window(label));
  // The handler decides, and without one the window closes. A held close is also a success for the
  // caller; the error is for an unknown label.
  const auto verdict = impl_->on_event ? impl_->on_event(*this, CloseRequested{std::string(label)}) : EventVerdict::proceed;
  if (verdict == EventVerdict::proceed) destroy(*w);
  return {};
}

std::expected<bool, std::string> HeadlessApp::page_navigate(std::string_view label, std::string url) {
  auto w = find(label);
  if (!w) return std::unexpected(no_window(label));
  return w->go(*this, url);
}

std::expected<void, std::string> HeadlessApp::page_loaded(std::string_view label, std::string url) {
  auto w = find(label);
  if (!w) return std::unexpected(no_window(label));
  // The address is taken without asking the guard; page_navigate is the way through it.
  w->change([&](auto& s) { s.url = url; });
  if (w->options().on_page_load) w->options().on_page_load(*w, url, PageLoadEvent::finished);
  return {};
}

std::expected<void, std::string> HeadlessApp::page_title(std::string_view label, std::string title) {
  auto w = find(label);
  if (!w) return std::unexpected(no_window(label));
  // Only the handler is told. The window's own title changes when the application calls set_title.
  if (w->options().on_title) w->options().on_title(*w, title);
  return {};
}

std::expected<std::string, std::string> HeadlessApp::window_open(std::string_view label, std::string url,
                                                                 NewWindowFeatures features) {
  auto w = find(label);
  if (!w) return std::unexpected(no_window(label));
  std::shared_ptr<Window> made;
  // The handler has to make the window and return it. Without a handler, or when it returns null,
  // the page's request counts as refused.
  if (w->options().on_new_window) made = w->options().on_new_window(url, features);
  if (!made) return std::unexpected("window.open refused: " + url);
  return made->label();
}

std::shared_ptr<PendingReply> HeadlessApp::invoke(std::string_view label, std::string page_url, std::string command,
                                                  base::json::Value args) {
  auto pending = std::make_shared<PendingReply>();
  auto set = [](std::shared_ptr<PendingReply> p, InvokeResult r) {
    std::lock_guard lock(p->mutex_);
    if (!p->result_) p->result_ = std::move(r);
  };
  auto w = find(label);
  if (!w) {
    set(pending, std::unexpected(no_window(label)));
    return pending;
  }
  auto responder = std::make_shared<Responder>(weak_from_this(), pending, set);
  // The bridge gets both the window's own origin and the address of the page that calls, and
  // decides whether the command may run.
  bridge_->call(BridgeCall{std::string(label), std::string(label), w->local_origin(), std::move(page_url),
                           std::move(command), std::move(args)},
                std::move(responder));
  return pending;
}

std::expected<void, std::string> HeadlessApp::answer_dialog(std::uint64_t id, std::optional<std::string> button,
                                                            std::optional<std::vector<std::string>> paths) {
  // Holds the handler while it is called, after the lock is released: a handler may open the next
  // dialog, and that takes the same lock.
  Impl::Dialog dialog;
  {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->dialogs.find(id);
    if (it == impl_->dialogs.end() || !it->second.record.open) return std::unexpected("no open dialog " + std::to_string(id));
    auto& d = it->second;
    // A wrong button leaves the dialog open for another try. No button at all is accepted and
    // reaches the handler as nullopt. File dialogs do not check it.
    if (d.on_message && button &&
        std::find(d.record.buttons.begin(), d.record.buttons.end(), *button) == d.record.buttons.end())
      return std::unexpected("dialog " + std::to_string(id) + " has no button " + *button);
    d.record.open = false;
    d.record.answer = button;
    dialog.on_message = std::move(d.on_message);
    dialog.on_file = std::move(d.on_file);
  }
  if (dialog.on_message) dialog.on_message(std::move(button));
  if (dialog.on_file) dialog.on_file(std::move(paths));
  return {};
}

std::shared_ptr<HeadlessTray> HeadlessApp::find_tray(std::string_view id) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->trays.find(id);
  return it == impl_->trays.end() ? nullptr : it->second;
}

std::expected<void, std::string> HeadlessApp::tray_event(std::string_view tray_id, const TrayEvent& event) {
  const auto t = find_tray(tray_id);
  if (!t) return std::unexpected(no_tray(tray_id));
  if (t->options().on_event) t->options().on_event(event);
  return {};
}

std::expected<void, std::string> HeadlessApp::tray_activate(std::string_view tray_id) {
  TrayEvent down{TrayEvent::Kind::click, MouseButton::left, ButtonState::down, {}};
  if (auto r = tray_event(tray_id, down); !r) return r;
  TrayEvent up = down;
  up.state = ButtonState::up;
  return tray_event(tray_id, up);
}

std::expected<void, std::string> HeadlessApp::tray_menu_click(std::string_view tray_id, std::string_view item_id) {
  const auto t = find_tray(tray_id);
  if (!t) return std::unexpected(no_tray(tray_id));
  // Works on a copy of the record, so changes made with set_item_enabled count, and the entry
  // stays valid if the handler changes the menu.
  const auto record = t->record();
  const auto item = std::find_if(record.items.begin(), record.items.end(),
                                 [&](const MenuEntry& e) { return !e.id.empty() && e.id == item_id; });
  if (item == record.items.end()) return std::unexpected("no menu item " + std::string(item_id));
  if (!item->enabled) return std::unexpected("menu item " + std::string(item_id) + " is disabled");
  if (t->options().on_menu) t->options().on_menu(item->id);
  return {};
}

std::expected<void, std::string> HeadlessApp::press_shortcut(std::string_view accelerator) {
  bool registered = false;
  {
    std::lock_guard lock(impl_->mutex);
    // Also true for a combination that is bound to other keys; the handler is called for it all
    // the same.
    registered = impl_->registered.contains(accelerator);
  }
  if (!registered) return std::unexpected(std::string(accelerator) + " is not registered");
  if (setup_.on_shortcut) {
    const std::string a(accelerator);
    setup_.on_shortcut(a, ShortcutState::pressed);
    setup_.on_shortcut(a, ShortcutState::released);
  }
  return {};
}

void HeadlessApp::set_tray_host(std::optional<std::string> unavailable_reason) {
  std::lock_guard lock(impl_->mutex);
  impl_->tray_unavailable = unavailable_reason;
  for (auto& [id, tray] : impl_->trays) tray->set_unavailable(unavailable_reason);
}

void HeadlessApp::hold_elsewhere(std::string accelerator) {
  std::lock_guard lock(impl_->mutex);
  impl_->elsewhere.insert(std::move(accelerator));
}

void HeadlessApp::bind_instead(std::string accelerator, std::optional<std::string> reason) {
  std::lock_guard lock(impl_->mutex);
  if (reason) {
    impl_->instead.insert_or_assign(std::move(accelerator), std::move(*reason));
  } else {
    impl_->instead.erase(accelerator);
  }
}

void HeadlessApp::fail_release(std::string accelerator, bool fail) {
  std::lock_guard lock(impl_->mutex);
  if (fail) {
    impl_->stuck.insert(std::move(accelerator));
  } else {
    impl_->stuck.erase(accelerator);
  }
}

void HeadlessApp::second_start(SecondStart start) {
  // Links are delivered before the handler is told of the start, and the handler still gets the
  // whole start, not just its links.
  impl_->deep_links->deliver(links_in(start.args, kDeepLinkScheme));
  if (setup_.on_second_start) setup_.on_second_start(*this, start);
}

void HeadlessApp::set_screen(std::vector<Monitor> monitors, Position cursor, std::optional<Rect> foreground) {
  std::lock_guard lock(impl_->mutex);
  impl_->monitors = std::move(monitors);
  impl_->cursor = cursor;
  impl_->foreground = foreground;
}

// ---- records ----

void HeadlessApp::record_navigation(const std::string& window, const std::string& url, bool allowed) {
  std::lock_guard lock(impl_->mutex);
  impl_->navigations.push_back({window, url, allowed});
}

void HeadlessApp::record_emit(const std::string& window, const std::string& event, const base::json::Value& payload) {
  std::lock_guard lock(impl_->mutex);
  impl_->emits.push_back({window, event, payload});
}

void HeadlessApp::record_script(const std::string& window, const std::string& script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back({window, script});
}

void HeadlessApp::load_own_origin(const std::string& window, const std::string& url) {
  // The slash matters: an address that merely begins with the same letters as the origin is not
  // the application's own. The bare origin is accepted too.
  if (!url.starts_with(std::string(kAppOrigin) + "/") && url != kAppOrigin) return;
  auto path = std::string_view(url).substr(kAppOrigin.size());
  // Query and fragment do not name a file: "/a.js?v=1#top" is served as "/a.js". Without either,
  // find_first_of gives npos and the path stays whole; an empty path becomes "/".
  path = path.substr(0, path.find_first_of("?#"));
  const auto reply = serve_app_asset(setup_.context, path.empty() ? "/" : path);
  std::string policy;
  for (const auto& [name, value] : reply.headers)
    if (name == "Content-Security-Policy") policy = value;
  std::lock_guard lock(impl_->mutex);
  impl_->loads.push_back({window, url, reply.status, policy});
}

void HeadlessApp::focus_only(HeadlessWindow& w) {
  std::lock_guard lock(impl_->mutex);
  for (auto& other : impl_->windows) other->change([&](auto& s) { s.focused = other.get() == &w; });
}

void HeadlessApp::destroy(HeadlessWindow& w) {
  // The list may hold the last reference to w. This one keeps it alive until mark_closed has run.
  std::shared_ptr<HeadlessWindow> keep;
  {
    std::lock_guard lock(impl_->mutex);
    const auto it = std::find_if(impl_->windows.begin(), impl_->windows.end(),
                                 [&](const auto& p) { return p.get() == &w; });
    if (it == impl_->windows.end()) return;
    keep = *it;
    impl_->windows.erase(it);
  }
  keep->mark_closed();
}

std::vector<WindowState> HeadlessApp::window_states() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<WindowState> out;
  for (const auto& w : impl_->windows) out.push_back(w->state());
  return out;
}

std::vector<NavigationRecord> HeadlessApp::navigations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->navigations;
}

std::vector<DialogRecord> HeadlessApp::dialog_records() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<DialogRecord> out;
  for (const auto& [id, d] : impl_->dialogs) out.push_back(d.record);
  return out;
}

std::vector<EmitRecord> HeadlessApp::emits() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->emits;
}

std::vector<ScriptRecord> HeadlessApp::scripts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->scripts;
}

std::vector<ExitRecord> HeadlessApp::exits() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->exits;
}

std::vector<LoadRecord> HeadlessApp::loads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->loads;
}

std::vector<TrayRecord> HeadlessApp::trays() const {
  // The pointers are copied first, so that the trays' own locks are taken with the application's
  // lock released. The order is that of the ids.
  std::vector<std::shared_ptr<HeadlessTray>> list;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, t] : impl_->trays) list.push_back(t);
  }
  std::vector<TrayRecord> out;
  for (const auto& t : list) out.push_back(t->record());
  return out;
}

std::size_t HeadlessApp::restarts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->restarts;
}

// Builds the application for a real program: single instance, relaunch and scheme are switched on.
// Without a runtime folder instance_dir stays as it was, and the start goes on with a message.
std::expected<std::shared_ptr<Application>, std::string> make_application(AppSetup setup) {
  Options options;
  if (auto dir = sockets::runtime_dir()) {
    options.instance_dir = *dir;
  } else {
    std::fprintf(stderr, "single instance unavailable: %s\n", dir.error().c_str());
  }
  options.relaunch = true;
  options.register_scheme = true;
  if (const char* control = std::getenv("VELMOR_SHELL_CONTROL"); control && *control) options.control_path = control;
  return HeadlessApp::create(std::move(setup), std::move(options));
}

}  // namespace platform::ui::headless
