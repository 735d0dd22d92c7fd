// The application object of the GTK backend. Internal to the backend: its windows and dialogs reach it here.
#pragma once

#include "platform/ui/app.hpp"
#include "platform/ui/backend.hpp"
#include "platform/ui/bridge.hpp"
#include "platform/ui/single_instance.hpp"

#include <webkit2/webkit2.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui::gtk {

class WebWindow;

// GTK on GDK's X11 backend, on the calling thread, which becomes the main thread for good.
std::expected<void, std::string> open_display();

class GtkApp final : public Application, public std::enable_shared_from_this<GtkApp> {
 public:
  struct Options {
    std::filesystem::path instance_dir;  // empty: no single instance
    bool relaunch = false;               // restart() starts the program again
    bool register_scheme = false;        // run() makes this executable the velmor scheme's handler
  };

  // Main thread, after open_display() succeeded there.
  GtkApp(AppSetup setup, Options options);
  ~GtkApp() override;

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

  Dialogs& dialogs() override { return *dialogs_; }
  GlobalShortcuts& shortcuts() override { return *shortcuts_; }
  const Screen& screen() const override { return *screen_; }
  Opener& opener() override { return *opener_; }
  Autostart& autostart() override { return *autostart_; }
  DeepLinks& deep_links() override { return *deep_links_; }

  // Main thread: what the windows hand over.
  const Bridge& bridge() const { return bridge_; }
  const Context& context() const { return setup_.context; }
  // The scripts every document of a window's local origin gets, after the bridge's own.
  std::vector<std::string_view> global_api_scripts() const;
  // A close request of the user: false when the run-event handler holds it back.
  bool close_requested(const std::string& label);
  void forget_window(const std::string& label);
  // Builds a window on the main thread; `related` is the opener's view of a pop-up.
  std::expected<std::shared_ptr<WebWindow>, std::string> build_window(WindowOptions options);

  // The display is gone (display_loss.hpp), on whichever thread found it: one line naming it, then the exit
  // request of status 1, whose sequence runs on without the main loop, then the end of the process with the
  // status the sequence asks for (1 when it does not come to its end in time). Never returns.
  [[noreturn]] void lose_display(const std::string& display);

 private:
  void handle_exit(std::optional<int> code, bool can_hold);
  void second_start(SecondStart start);
  void register_app_scheme();

  AppSetup setup_;
  Options options_;
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  RunEventHandler on_event_;
  int status_ = 0;
  bool exited_ = false;
  bool restarting_ = false;

  // Once the display is lost, exit() ends the wait of lose_display() instead of the main loop, which is gone
  // or blocked.
  std::mutex lost_mutex_;
  std::condition_variable lost_exit_;
  bool display_lost_ = false;
  std::optional<int> lost_status_;

  std::shared_ptr<Opener> opener_;
  Bridge bridge_;
  std::unique_ptr<Screen> screen_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::shared_ptr<Autostart> autostart_;
  std::unique_ptr<DeepLinkHub> deep_links_;
  std::unique_ptr<InstanceServer> instance_;
  std::unique_ptr<Dialogs> dialogs_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> trays_;
};

}  // namespace platform::ui::gtk
