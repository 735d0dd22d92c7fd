// A web-view window of the application and what it is built from. Window operations may be called from any
// thread: they are handed to the main loop and report only a failure the caller can see at once (the window is
// gone). Callbacks run on the main thread and must not wait.
#pragma once

#include "base/json/value.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

class Window;

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The URL a window reports while it shows content it was given as text.
inline constexpr std::string_view kAboutBlank = "about:blank";

// What a window shows first: a URL, or an HTML text (reported as "about:blank").
struct WindowContent {
  std::string url;
  std::optional<std::string> html;  // set: the text is shown and `url` is ignored

  static WindowContent from_url(std::string url) { return {std::move(url), std::nullopt}; }
  static WindowContent from_html(std::string html) { return {std::string(kAboutBlank), std::move(html)}; }
};

// What a page asked of the window it opens with window.open. The opener is the web view's own handle on the
// opening page (opaque here); handing it to the new window keeps the page's reference to it working.
struct NewWindowFeatures {
  std::optional<Position> position;  // logical pixels
  std::optional<Size> size;          // logical pixels
  std::shared_ptr<void> opener;
};

enum class PageLoadEvent : std::uint8_t { started, finished };

// Answers for every navigation of the window's top document, before it happens: those the page starts, server
// redirects and the program's own navigate. Never asked for a frame inside the page. true lets it go.
using NavigationGuard = std::function<bool(const std::string& url)>;
// A window.open request of the page: the window built for it, or null to refuse.
using NewWindowHandler =
    std::function<std::shared_ptr<Window>(const std::string& url, const NewWindowFeatures& features)>;
using TitleHandler = std::function<void(Window& window, const std::string& title)>;
using PageLoadHandler = std::function<void(Window& window, const std::string& url, PageLoadEvent event)>;

struct WindowFlags {
  bool visible = true;
  bool focus = true;  // takes the focus when it is created
  bool focusable = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

struct WindowOptions {
  std::string label;  // unique among the application's windows
  WindowContent content;
  // The origin whose documents may reach the invoke bridge ("http://127.0.0.1:{port}", or the layer's own
  // origin); empty: no document of this window reaches it.
  std::string local_origin;
  std::string title;
  std::optional<Size> inner_size;      // logical pixels
  std::optional<Size> min_inner_size;  // logical pixels
  std::optional<Position> position;    // logical pixels
  WindowFlags flags;
  std::vector<std::string> browser_args;  // extra arguments of the web engine, where it takes any
  // Set for a window built for a window.open request: the opener's environment and what it asked for.
  std::optional<NewWindowFeatures> features;

  NavigationGuard on_navigation;  // none: every navigation goes ahead
  NewWindowHandler on_new_window;  // none: window.open is refused
  TitleHandler on_title;
  PageLoadHandler on_page_load;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual const std::string& local_origin() const = 0;

  // The state as the main loop last saw it. Sizes and positions in physical pixels.
  virtual std::string url() const = 0;
  virtual std::string title() const = 0;
  virtual Size inner_size() const = 0;
  virtual Position outer_position() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_focused() const = 0;
  virtual double scale_factor() const = 0;

  // Goes through the navigation guard like any other navigation of the top document.
  virtual std::expected<void, std::string> navigate(std::string url) = 0;
  // Runs in the page's own script world; the result is not reported.
  virtual std::expected<void, std::string> evaluate_script(std::string script) = 0;
  virtual std::expected<void, std::string> set_title(std::string title) = 0;
  virtual std::expected<void, std::string> set_size(Size physical) = 0;
  virtual std::expected<void, std::string> set_position(Position physical) = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  // Destroys the window without asking the run-event handler.
  virtual std::expected<void, std::string> close() = 0;
  // A window event for the page's listeners.
  virtual std::expected<void, std::string> emit(std::string_view event, const base::json::Value& payload) = 0;
  // The same with the payload already written as one JSON value, so that a record reaches the page with its
  // members in their declared order (a Value prints its objects sorted). By default the text is read back into a
  // Value; a backend that hands pages text passes it on as it is.
  virtual std::expected<void, std::string> emit_text(std::string_view event, std::string_view payload_json);
};

}  // namespace platform::ui
