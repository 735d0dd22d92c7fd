// The callbacks that keep the desktop's web-view windows on their content: the navigation guard of `main` and
// its pop-ups (local interface, "about:blank" and HTTPS only; sign-in call-backs brought back to the local
// server), `main`'s window.open handler that makes the pop-ups, their title handler, `main`'s page-load
// handler that tells the deep links the interface is loaded, and the heads-up window's guard and refusal.
//
// Callbacks run on the main thread and never wait: what waits is spawned on the runtime. They hold the
// application weakly, since the application holds its windows and so their callbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "platform/ui/app.hpp"

namespace base::rt {
class Runtime;
}

namespace desktop::shell {

namespace text {
inline constexpr std::string_view kRefusedWindowOpen = "refused window.open target";
inline constexpr std::string_view kPopupFailed = "popup window failed: {}";
}  // namespace text

inline constexpr std::string_view kPopupTitle = "Velmor";
inline constexpr platform::ui::Size kPopupSize{520, 720};
inline constexpr std::string_view kHudPagePath = "/desktop/computer-hud";

// The platform's sign-in and authorisation call-back paths, which the local server serves to anyone. Kept here
// until the local server's own test of them is in the tree; then this one goes.
bool is_public_callback_path(std::string_view path);

// "about:blank", any HTTPS URL, and URLs whose origin serialises to exactly `local_origin`.
bool is_allowed_target(std::string_view target, std::string_view local_origin);

// The next pop-up's number: 1 for the first of the process, never reused.
std::uint64_t next_popup_number();

struct WindowContext {
  std::weak_ptr<platform::ui::Application> app;
  base::rt::Runtime* runtime = nullptr;
  std::string local_origin;  // "http://127.0.0.1:{port}"; empty when the local server did not start
};

// The guard of `main` (label "main") and of each pop-up (its own label).
platform::ui::NavigationGuard navigation_guard(WindowContext context, std::string label);
// `main`'s window.open handler: a pop-up "popup-{n}" for an allowed target, else a refusal.
platform::ui::NewWindowHandler new_window_handler(WindowContext context);
// `main`'s page-load handler: every finished load goes to the deep links.
platform::ui::PageLoadHandler main_page_load_handler(WindowContext context);
// The three of `main` put into its options, for whoever builds `main`.
void attach_main_window_callbacks(platform::ui::WindowOptions& options, const WindowContext& context);

// Navigates the window labelled `label` to `url`; a missing window or an unparsable URL ends it quietly.
base::rt::Task<void> redirect_navigation_task(std::shared_ptr<platform::ui::Application> app, std::string label,
                                              std::string url);
base::rt::Task<void> startup_links_task(std::shared_ptr<platform::ui::Application> app, std::string local_origin,
                                        std::string page_url);

// The heads-up window may only (re)load its own page on the local origin, with any query.
platform::ui::NavigationGuard hud_navigation_guard(std::string local_origin);
// And it never opens another window.
platform::ui::NewWindowHandler hud_new_window_refusal();

}  // namespace desktop::shell
