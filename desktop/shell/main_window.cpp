/*
 * Opens the main window either on the local server's origin or, when the server fails to start, on
 * a self-contained error page. Both paths end in open_main_window, which posts the creation to the
 * application's loop, so it returns before the window exists. There the window is built hidden,
 * given its callbacks, shown and focused, and then the heads-up window is opened with the same
 * origin and token.
 */
#include "desktop/shell/main_window.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/server/state.hpp"
#include "desktop/shell/computer_hud.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/windows.hpp"
#include "desktop/state/window_services.hpp"
#include "platform/ui/app.hpp"
#include "platform/ui/window.hpp"

namespace desktop::shell {

namespace {

namespace ui = platform::ui;
// The start-up of the server and of `main` is told under the local server's target.
constexpr std::string_view kStartLogTarget = server::kLogTarget;

constexpr ui::Size kMainSize{1240, 820};
constexpr ui::Size kMainMinSize{960, 640};

// The pattern arrives as a run-time value, so fmt cannot check it at compile time; it must hold no
// more than one placeholder.
std::string fmt_text(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

// The top-left corner that centres a window of `size` on the primary monitor, in logical pixels.
std::optional<ui::Position> centred(const ui::Application& app, ui::Size size) {
  auto monitor = const_cast<ui::Application&>(app).screen().primary_monitor();
  // Either the query failed or there is no primary monitor; the window's position is then left
  // unset.
  if (!monitor || !*monitor) return std::nullopt;
  const auto& m = **monitor;
  // A scale of zero or less would spoil the divisions below, so it counts as 1.
  const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
  const auto width = static_cast<std::int32_t>(m.size.width / scale);
  const auto height = static_cast<std::int32_t>(m.size.height / scale);
  // For a 2560x1440 monitor at the origin with scale 1.25, the logical size is 2048x1152, and a
  // 1240x820 window lands at (404, 166).
  return ui::Position{static_cast<std::int32_t>(m.position.x / scale) + (width - static_cast<std::int32_t>(size.width)) / 2,
                      static_cast<std::int32_t>(m.position.y / scale) + (height - static_cast<std::int32_t>(size.height)) / 2};
}

// With no server there is no origin or token to pass on, so both are empty.
void failed_start(const std::shared_ptr<ui::Application>& app, const std::string& error) {
  base::log::error(kStartLogTarget, fmt_text(text::kEmbeddedFailed, error));
  open_main_window(app, ui::WindowContent::from_html(ui_failed_page(error)), "", "");
}

}  // namespace

std::string ui_failed_page(std::string_view error) {
  std::string escaped;
  // One pass over the input, so the ampersands of the entities written here are not escaped again.
  // The bytes of multi-byte UTF-8 characters match none of the cases and pass through unchanged.
  for (char c : error) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>Velmor Desktop — UI failed</title>\n"
         "<style>html,body{margin:0;background:#0b0d12;color:#f4f4f5;"
         "font:15px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif}"
         "main{max-width:640px;margin:12vh auto 0;padding:24px}h1{font-size:20px;margin:0 0 12px}"
         "p{color:#a1a1aa}pre{white-space:pre-wrap;word-break:break-word;background:#18181b;"
         "border:1px solid #27272a;border-radius:8px;padding:12px;font-size:13px;color:#f4f4f5}</style>\n"
         "</head>\n<body>\n<main>\n<h1>Velmor Desktop could not load its UI</h1>\n"
         "<p>The embedded front end is missing or broken; this is the usual cause of a black window. Rebuild the "
         "application on a development machine, or reinstall it.</p>\n<pre>" +
         escaped + "</pre>\n</main>\n</body>\n</html>\n";
}

std::vector<std::string> cdp_browser_args(std::optional<std::string_view> value) {
  if (!value) return {};
  // Only surrounding whitespace is removed; the rest is not checked to be a number, so "abc" ends
  // up in both arguments.
  const auto v = std::string(base::text::trim(*value));
  if (v.empty()) return {};
  return {"--remote-debugging-port=" + v, "--remote-allow-origins=http://127.0.0.1:" + v + ",http://localhost:" + v};
}

void open_main_window(std::shared_ptr<ui::Application> app, ui::WindowContent content, std::string shell_origin,
                      std::string boot_token) {
  const char* cdp = std::getenv("VELMOR_CDP_PORT");
  auto args = cdp_browser_args(cdp ? std::optional<std::string_view>(cdp) : std::nullopt);
  // The list is either empty or holds exactly two entries, which is why both can be indexed here.
  if (!args.empty()) {
    base::log::info(kStartLogTarget, text::kRemoteDebugging, {{"args", args[0] + " " + args[1]}});
  }
  // The posted closure holds only a weak reference, so it does not keep the application alive; if
  // that is gone when the closure runs, nothing is opened.
  std::weak_ptr<ui::Application> weak = app;
  app->post([weak, content = std::move(content), shell_origin = std::move(shell_origin),
             boot_token = std::move(boot_token), args = std::move(args)]() mutable {
    auto app = weak.lock();
    if (!app) return;
    ui::WindowOptions o;
    o.label = "main";
    o.content = std::move(content);
    o.local_origin = shell_origin;
    o.title = std::string(kMainTitle);
    o.inner_size = kMainSize;
    o.min_inner_size = kMainMinSize;
    o.position = centred(*app, kMainSize);
    o.flags.visible = false;
    // Copied rather than moved, because the heads-up window needs the arguments again below.
    o.browser_args = args;
    // The guard, the pop-ups and the page loads that tell the deep links the interface is there.
    auto services = state::window_services(*app);
    // Has to come before create_window, which takes the options away. The runtime may be null here
    // when no window services are found.
    attach_main_window_callbacks(o, {app, services ? services->runtime : nullptr, shell_origin});
    auto window = app->create_window(std::move(o));
    if (!window) {
      base::log::error(kStartLogTarget, fmt_text(text::kMainFailed, window.error()));
      return;
    }
    (void)(*window)->show();
    (void)(*window)->set_focus();
    // The heads-up window of computer use, on the same origin; none when the server did not start.
    computer_hud::open(app, shell_origin, boot_token,
                              args.empty() ? std::nullopt : std::optional<std::vector<std::string>>(args));
  });
}

base::rt::Task<void> serve_and_open_main(std::shared_ptr<ui::Application> app, base::rt::CancellationToken shutdown,
                                         server::LocalServerSetup setup) {
  // Captures the shared state itself, so the request object lives as long as the callback does.
  // Without that state, `setup.restart` stays as the caller gave it.
  if (auto restart = app->try_state<RestartRequests>()) setup.restart = [restart] { restart->request(); };
  // `app` is copied, not moved, since both outcomes below still need it.
  auto started = co_await server::start_local_server(app, std::move(shutdown), std::move(setup));
  if (!started) {
    failed_start(app, started.error());
    co_return;
  }
  open_main_window(app, ui::WindowContent::from_url(started->origin + "/?boot=" + started->boot_token),
                   started->origin, started->boot_token);
}

}  // namespace desktop::shell
