// A window of the GTK backend: a GtkWindow holding one WebKitWebView. Internal to the backend.
#pragma once

#include "platform/ui/window.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::ui::gtk {

class GtkApp;

// The view of a pop-up's opener, from the features a window.open request was given; null for anything else.
WebKitWebView* opener_view(const std::shared_ptr<void>& opener);

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  // Main thread. `related` (a pop-up's opener) shares its web process with the new view.
  static std::expected<std::shared_ptr<WebWindow>, std::string> create(const std::shared_ptr<GtkApp>& app,
                                                                       WindowOptions options,
                                                                       WebKitWebContext* context,
                                                                       WebKitWebView* related);
  ~WebWindow() override;

  const std::string& label() const override { return options_.label; }
  const std::string& local_origin() const override { return options_.local_origin; }
  std::string url() const override;
  std::string title() const override;
  Size inner_size() const override;
  Position outer_position() const override;
  bool is_visible() const override;
  bool is_focused() const override;
  double scale_factor() const override;

  std::expected<void, std::string> navigate(std::string url) override;
  std::expected<void, std::string> evaluate_script(std::string script) override;
  std::expected<void, std::string> set_title(std::string title) override;
  std::expected<void, std::string> set_size(Size physical) override;
  std::expected<void, std::string> set_position(Position physical) override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> close() override;
  std::expected<void, std::string> emit(std::string_view event, const base::json::Value& payload) override;
  std::expected<void, std::string> emit_text(std::string_view event, std::string_view payload_json) override;

  // Main thread.
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }

 private:
  struct Cached {
    std::string url;
    std::string title;
    Size size;
    Position position;
    bool visible = false;
    bool focused = false;
    double scale = 1.0;
  };

  WebWindow(std::weak_ptr<GtkApp> app, WindowOptions options);
  void build(WebKitWebContext* context, WebKitWebView* related);
  void connect();
  // Runs `op` on the main thread with the window alive; fails at once when it is already gone.
  std::expected<void, std::string> on_main(std::function<void(WebWindow&)> op);
  void load_first();

  // The navigation guard, asked at most once per top-document target of one load.
  bool allowed(const std::string& url);
  void on_load_changed(WebKitLoadEvent event);
  bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  GtkWidget* on_create(WebKitNavigationAction* action);
  void on_ready_to_show();
  bool on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  bool on_delete();
  void on_destroyed();
  void refresh_geometry();
  void update(const std::function<void(Cached&)>& change);

  std::weak_ptr<GtkApp> app_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::atomic<bool> destroyed_ = false;

  // The top-document target the guard last judged in the current load, and its verdict (main thread).
  std::optional<std::pair<std::string, bool>> judged_;
  // A target the program's own navigate already put to the guard.
  std::optional<std::string> approved_;

  mutable std::mutex mutex_;
  Cached cached_;
};

}  // namespace platform::ui::gtk
