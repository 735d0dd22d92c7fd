// The in-process backend of the framework layer: no display, no web engine. It records every window,
// navigation, dialog, tray change, event and exit, and lets tests (and the control socket) play the user and
// the pages: page loads and navigations, window.open, invokes with their page URL, dialog answers, tray
// clicks, shortcut presses, close requests, second starts.
//
// Its posted-closure queue is the main loop. In-process tests call start() on their own thread, which is the
// main thread from then on, and run_pending() to run what was posted: nothing runs behind their back.
#pragma once

#include "base/json/value.hpp"
#include "platform/ui/backend.hpp"
#include "platform/ui/bridge.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::ui::headless {

struct Options {
  std::shared_ptr<Opener> opener;      // none: make_xdg_opener()
  std::filesystem::path instance_dir;  // the single-instance folder; empty: no claim (in-process tests)
  bool relaunch = false;               // a restart starts the program again; else it is only recorded
  bool register_scheme = false;        // run() makes this executable the velmor scheme's handler
  std::filesystem::path control_path;  // the control socket; empty: none
};

// The factory of the program: single instance in the runtime folder, real relaunch, the scheme registered at
// start, and the control socket at VELMOR_SHELL_CONTROL when that is set.
std::expected<std::shared_ptr<Application>, std::string> make_application(AppSetup setup);

struct NavigationRecord {
  std::string window;
  std::string url;
  bool allowed = false;
};

struct DialogRecord {
  std::uint64_t id = 0;
  std::string kind;  // "info", "warning", "error"; "open_file", "open_folder", "save" for the file picker
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  bool open = true;
  std::optional<std::string> answer;  // the button, for an answered message dialog
  std::vector<FileFilter> filters;     // the file picker's
};

struct EmitRecord {
  std::string window;
  std::string event;
  base::json::Value payload;
};

struct ScriptRecord {
  std::string window;
  std::string script;
};

struct ExitRecord {
  std::optional<int> code;
  bool held = false;
  bool restart = false;
};

// A page the backend served from the layer's own origin, as a web engine would have loaded it.
struct LoadRecord {
  std::string window;
  std::string url;
  std::uint16_t status = 0;
  std::string policy;  // the reply's Content-Security-Policy
};

struct TrayRecord {
  std::string id;
  std::string tooltip;
  std::vector<MenuEntry> items;
};

struct WindowState {
  std::string label;
  std::string url;
  std::string title;
  Position position;
  Size size;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  WindowFlags flags;
  std::string local_origin;
};

// The answer of an injected invoke, once the bridge or the command gave it.
class PendingReply {
 public:
  std::optional<InvokeResult> result() const;

 private:
  friend class HeadlessApp;
  mutable std::mutex mutex_;
  std::optional<InvokeResult> result_;
};

class HeadlessWindow;
class HeadlessTray;

class HeadlessApp final : public Application, public std::enable_shared_from_this<HeadlessApp> {
 public:
  static std::shared_ptr<HeadlessApp> create(AppSetup setup, Options options = {});
  ~HeadlessApp() override;

  // Application
  int run(SetupStep setup, RunEventHandler on_event) override;
  void post(std::function<void()> closure) override;
  bool on_main_thread() const override;
  void exit(std::optional<int> code) override;
  void restart() override;
  std::expected<std::shared_ptr<Window>, std::string> create_window(WindowOptions options) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  void emit_all(std::string_view event, const base::json::Value& payload) override;
  std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayOptions options) override;
  std::shared_ptr<TrayIcon> tray(std::string_view id) const override;
  Dialogs& dialogs() override;
  GlobalShortcuts& shortcuts() override;
  const Screen& screen() const override;
  Opener& opener() override;
  Autostart& autostart() override;
  DeepLinks& deep_links() override;

  // ---- driving the loop (main thread) ----
  // The set-up step, without a loop; the calling thread becomes the main thread.
  std::expected<void, std::string> start(SetupStep setup, RunEventHandler on_event);
  // Runs the posted closures, also those they post, until none is left; how many ran.
  std::size_t run_pending();
  // Waits until something is posted or `limit` passed; true when something is waiting.
  bool wait_posted(std::chrono::milliseconds limit);
  // Set once an exit went ahead: the status the loop ends with.
  std::optional<int> exit_status() const;

  // ---- the user and the pages (main thread) ----
  // The user asks to close the window; the run-event handler may hold it back.
  std::expected<void, std::string> request_close(std::string_view label);
  // The page navigates its top document; answers whether the guard let it go.
  std::expected<bool, std::string> page_navigate(std::string_view label, std::string url);
  // A page finished loading (it starts with page_navigate or navigate).
  std::expected<void, std::string> page_loaded(std::string_view label, std::string url);
  std::expected<void, std::string> page_title(std::string_view label, std::string title);
  // window.open of the page: the label of the window made for it, or the refusal.
  std::expected<std::string, std::string> window_open(std::string_view label, std::string url,
                                                      NewWindowFeatures features = {});
  // A call of the page at `page_url` on the window's bridge.
  std::shared_ptr<PendingReply> invoke(std::string_view label, std::string page_url, std::string command,
                                       base::json::Value args);
  // The chosen button of a message dialog (none: closed), or the paths of a file picker (none: cancelled).
  std::expected<void, std::string> answer_dialog(std::uint64_t id, std::optional<std::string> button,
                                                 std::optional<std::vector<std::string>> paths = std::nullopt);
  std::expected<void, std::string> tray_event(std::string_view tray_id, const TrayEvent& event);
  // A left click released on the icon.
  std::expected<void, std::string> tray_activate(std::string_view tray_id);
  // A click on an enabled menu entry.
  std::expected<void, std::string> tray_menu_click(std::string_view tray_id, std::string_view item_id);
  // Press and release of a registered combination.
  std::expected<void, std::string> press_shortcut(std::string_view accelerator);
  // Another program holds the combination: registering it fails.
  void hold_elsewhere(std::string accelerator);
  // As a desktop portal that binds other keys than asked for: registering the combination succeeds, but it is
  // not registered as itself, for `reason`; none: as itself again.
  void bind_instead(std::string accelerator, std::optional<std::string> reason);
  // As a desktop where nothing shows tray icons: every tray, and every later one, reports `unavailable_reason`
  // as why; none: shown again.
  void set_tray_host(std::optional<std::string> unavailable_reason);
  // Releasing the combination fails (it stays registered), until cleared with false.
  void fail_release(std::string accelerator, bool fail = true);
  // Another start of the program handed over.
  void second_start(SecondStart start);
  void set_screen(std::vector<Monitor> monitors, Position cursor, std::optional<Rect> foreground);

  // ---- what happened ----
  std::vector<WindowState> window_states() const;
  std::vector<NavigationRecord> navigations() const;
  std::vector<DialogRecord> dialog_records() const;
  std::vector<EmitRecord> emits() const;
  std::vector<ScriptRecord> scripts() const;
  std::vector<ExitRecord> exits() const;
  std::vector<LoadRecord> loads() const;
  std::vector<TrayRecord> trays() const;
  std::size_t restarts() const;

  // The bridge path this backend runs calls through.
  const Bridge& bridge() const { return *bridge_; }
  const AppSetup& setup() const { return setup_; }

 private:
  struct Impl;
  friend class HeadlessWindow;
  friend class HeadlessTray;
  HeadlessApp(AppSetup setup, Options options);
  void handle_exit(std::optional<int> code, bool restart);
  std::expected<std::shared_ptr<Window>, std::string> build_window(WindowOptions options);
  std::shared_ptr<HeadlessWindow> find(std::string_view label) const;
  std::shared_ptr<HeadlessTray> find_tray(std::string_view id) const;
  void record_navigation(const std::string& window, const std::string& url, bool allowed);
  void record_emit(const std::string& window, const std::string& event, const base::json::Value& payload);
  void record_script(const std::string& window, const std::string& script);
  void load_own_origin(const std::string& window, const std::string& url);
  void focus_only(HeadlessWindow& window);
  void destroy(HeadlessWindow& window);

  std::unique_ptr<Impl> impl_;
  AppSetup setup_;
  Options options_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace platform::ui::headless
