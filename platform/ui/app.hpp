// The application object of the framework layer: the main-thread event loop and what hangs off it (windows,
// tray, dialogs, shortcuts, screens, opener, start with the session, deep links) and the managed state that
// every holder of the application reaches by type.
#pragma once

#include "base/json/value.hpp"
#include "platform/ui/autostart.hpp"
#include "platform/ui/deep_links.hpp"
#include "platform/ui/dialogs.hpp"
#include "platform/ui/opener.hpp"
#include "platform/ui/screen.hpp"
#include "platform/ui/shortcuts.hpp"
#include "platform/ui/tray.hpp"
#include "platform/ui/window.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

namespace platform::ui {

class Application;

// The exit code of the exit request that a restart raises.
inline constexpr int kRestartExitCode = std::numeric_limits<std::int32_t>::max();

// Something the event loop reports to the run-event handler.
struct ExitRequested {
  std::optional<int> code;  // none: the request carried no code
  // A restart's request cannot be held back: the handler is told, and the restart goes ahead.
  bool can_hold = true;
};
struct CloseRequested {
  std::string label;  // the window the user asked to close
};
using RunEvent = std::variant<ExitRequested, CloseRequested>;

enum class EventVerdict : std::uint8_t { proceed, hold };

// Runs on the main thread and must not wait. hold keeps the window open, or the loop running.
using RunEventHandler = std::function<EventVerdict(Application& app, const RunEvent& event)>;
// Runs once on the main thread when the loop is ready, before any window exists. Its error ends the start
// ("Failed to setup app: {}", status 101).
using SetupStep = std::function<std::expected<void, std::string>(Application& app)>;

// Values looked up by their type. The first value of a type stays; a later one of the same type is dropped.
class ManagedState {
 public:
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

class Application {
 public:
  virtual ~Application() = default;

  // Runs the set-up step, then the event loop on the calling (main) thread until the application exits, and
  // answers the process's exit status. A second start hands its arguments to the first instance and answers
  // here without running anything.
  virtual int run(SetupStep setup, RunEventHandler on_event) = 0;

  // Runs the closure on the main thread, in the order posted. Callable from any thread.
  virtual void post(std::function<void()> closure) = 0;
  virtual bool on_main_thread() const = 0;

  // An exit request, passed through the run-event handler. Callable from any thread.
  virtual void exit(std::optional<int> code) = 0;
  // A new process of the running executable with the same arguments, then this one ends. The run-event
  // handler sees an exit request with kRestartExitCode that it cannot hold.
  virtual void restart() = 0;

  // Callable from any thread; off the main thread it waits for the main loop to build the window.
  virtual std::expected<std::shared_ptr<Window>, std::string> create_window(WindowOptions options) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
  // A window event for every window's page listeners.
  virtual void emit_all(std::string_view event, const base::json::Value& payload) = 0;
  // `emit_all` with the payload as JSON text in the order it was written (Window::emit_text); a failed emit to
  // one window is ignored, as there.
  void emit_all_text(std::string_view event, std::string_view payload_json) {
    for (const auto& window : windows()) (void)window->emit_text(event, payload_json);
  }

  virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayOptions options) = 0;
  virtual std::shared_ptr<TrayIcon> tray(std::string_view id) const = 0;

  virtual Dialogs& dialogs() = 0;
  virtual GlobalShortcuts& shortcuts() = 0;
  virtual const Screen& screen() const = 0;
  virtual Opener& opener() = 0;
  virtual Autostart& autostart() = 0;
  virtual DeepLinks& deep_links() = 0;

  ManagedState& state() { return state_; }
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    return state_.manage(std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return state_.get<T>();
  }

 private:
  ManagedState state_;
};

}  // namespace platform::ui
