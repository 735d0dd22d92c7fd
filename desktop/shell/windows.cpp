/*
 * Decides where the application's windows may navigate and which new windows a page may open. The
 * guards and handlers are closures over a copied WindowContext that holds the application weakly,
 * so they do nothing with it once it is gone. A sign-in callback arriving on a foreign origin is
 * cancelled and sent to the same path on the local origin by a task on the runtime. The HUD window
 * gets a much narrower guard and may open no windows.
 */
#include "desktop/shell/windows.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/net/url.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/shell/deep_links.hpp"
#include "desktop/shell/shell.hpp"

namespace desktop::shell {
namespace {

namespace ui = platform::ui;

std::atomic<std::uint64_t> popup_counter{1};

constexpr std::string_view kCallbackPaths[] = {
    "/auth/google/callback",         "/auth/github/callback",   "/auth/microsoft/callback",
    "/api/integrations/google/oauth/callback", "/api/mcp-oauth/callback",
};

// Outside the coroutines: GCC 12 cannot keep an initializer list in a coroutine frame.
void spawn_redirect(const WindowContext& context, std::string label, std::string url) {
  // Without a live application or a runtime the redirect is dropped; the guard has cancelled the
  // original navigation either way.
  auto app = context.app.lock();
  if (!app || !context.runtime) return;
  (void)context.runtime->spawn(redirect_navigation_task(std::move(app), std::move(label), std::move(url)));
}

}  // namespace

// Matches whole paths only. For "/api/agents/a1/skills/s2/oauth/callback" the middle is
// "a1/skills/s2", which splits into "a1" and "s2".
bool is_public_callback_path(std::string_view path) {
  for (const auto candidate : kCallbackPaths)
    if (path == candidate) return true;
  // "/api/agents/{agent}/skills/{skill}/oauth/callback", both middle segments non-empty.
  constexpr std::string_view head = "/api/agents/";
  constexpr std::string_view tail = "/oauth/callback";
  // The length test keeps head and tail from sharing a slash: "/api/agents/oauth/callback" passes
  // both prefix and suffix tests with 26 characters, but 12 + 15 = 27 are needed, and the
  // subtraction below would wrap.
  if (!path.starts_with(head) || !path.ends_with(tail) || path.size() < head.size() + tail.size()) return false;
  const auto middle = path.substr(head.size(), path.size() - head.size() - tail.size());
  const auto split = middle.find("/skills/");
  if (split == std::string_view::npos) return false;
  const auto agent = middle.substr(0, split);
  // 8 is the length of "/skills/".
  const auto skill = middle.substr(split + 8);
  // The split is at the first "/skills/", so a second one ends up in `skill` and its slash makes
  // the path fail.
  return !agent.empty() && !skill.empty() && agent.find('/') == std::string_view::npos &&
         skill.find('/') == std::string_view::npos;
}

// Allows the blank page, any https address and the local origin whatever its scheme. Text that
// does not parse is refused, and an empty local origin matches nothing.
bool is_allowed_target(std::string_view target, std::string_view local_origin) {
  if (target == ui::kAboutBlank) return true;
  auto url = base::net::Url::parse(target);
  if (!url) return false;
  if (url->scheme() == "https") return true;
  return !local_origin.empty() && url->origin() == local_origin;
}

// fetch_add returns the value before the increment, so the first popup is "popup-1", and no two
// calls share a number.
std::uint64_t next_popup_number() { return popup_counter.fetch_add(1); }

ui::NavigationGuard navigation_guard(WindowContext context, std::string label) {
  return [context = std::move(context), label = std::move(label)](const std::string& target) {
    auto url = base::net::Url::parse(target);
    if (url) {
      const auto path = url->path();
      // The origin test also ends the redirect: the rewritten address has the local origin, so
      // when it comes back through this guard it falls to the ordinary check.
      if (is_public_callback_path(path) && url->origin() != context.local_origin) {
        // Only path and query are carried over; a fragment is dropped.
        std::string local = context.local_origin + path;
        if (url->query()) local += "?" + *url->query();
        spawn_redirect(context, label, std::move(local));
        // Cancels this navigation; the spawned task starts the replacement.
        return false;
      }
    }
    return is_allowed_target(target, context.local_origin);
  };
}

// A null result refuses the window. The target is checked here, and later navigations are checked
// by the popup's own guard.
ui::NewWindowHandler new_window_handler(WindowContext context) {
  return [context = std::move(context)](const std::string& target,
                                        const ui::NewWindowFeatures& features) -> std::shared_ptr<ui::Window> {
    if (!is_allowed_target(target, context.local_origin)) {
      base::log::warn(kLogTarget, text::kRefusedWindowOpen, {{"url", target}});
      return nullptr;
    }
    auto app = context.app.lock();
    if (!app) return nullptr;
    ui::WindowOptions options;
    options.label = fmt::format("popup-{}", next_popup_number());
    options.content = ui::WindowContent::from_url(target);
    options.features = features;
    options.position = features.position;
    options.title = std::string(kPopupTitle);
    // After the features: the size a page asks for does not survive.
    options.inner_size = kPopupSize;
    options.on_title = [](ui::Window& window, const std::string& title) { (void)window.set_title(title); };
    // Uses the popup's own label, so a callback that lands in the popup is redirected there and
    // not in the main window. It has to come before `options` is moved.
    options.on_navigation = navigation_guard(context, options.label);
    auto made = app->create_window(std::move(options));
    if (!made) {
      base::log::error(kLogTarget, fmt::format(fmt::runtime(text::kPopupFailed), made.error()));
      return nullptr;
    }
    return *made;
  };
}

ui::PageLoadHandler main_page_load_handler(WindowContext context) {
  return [context = std::move(context)](ui::Window&, const std::string& url, ui::PageLoadEvent event) {
    // Runs for each finished load, not just the first, and passes the page's address on to the
    // link task.
    if (event != ui::PageLoadEvent::finished) return;
    // Without the address: before the boot redirect it carries the token.
    base::log::debug(kLogTarget, "main window page loaded");
    auto app = context.app.lock();
    if (!app || !context.runtime) return;
    (void)context.runtime->spawn(startup_links_task(std::move(app), context.local_origin, url));
  };
}

void attach_main_window_callbacks(ui::WindowOptions& options, const WindowContext& context) {
  options.on_navigation = navigation_guard(context, std::string(kMainWindow));
  options.on_new_window = new_window_handler(context);
  options.on_page_load = main_page_load_handler(context);
}

base::rt::Task<void> redirect_navigation_task(std::shared_ptr<ui::Application> app, std::string label,
                                              std::string url) {
  // Looked up again by label, since the window may have closed between the guard and this task.
  auto window = app->window(label);
  if (!window) co_return;
  auto parsed = base::net::Url::parse(url);
  if (!parsed) co_return;
  (void)window->navigate(parsed->href());
}

base::rt::Task<void> startup_links_task(std::shared_ptr<ui::Application> app, std::string local_origin,
                                        std::string page_url) {
  // Nothing is awaited; being a coroutine lets the load handler spawn it on the runtime.
  deep_links::open_startup_links(*app, local_origin, page_url);
  co_return;
}

// Unlike the general guard, this refuses other https pages and the blank page: origin and path
// must both match, while query and fragment are not looked at.
ui::NavigationGuard hud_navigation_guard(std::string local_origin) {
  return [local_origin = std::move(local_origin)](const std::string& target) {
    auto url = base::net::Url::parse(target);
    return url && !local_origin.empty() && url->origin() == local_origin && url->path() == kHudPagePath;
  };
}

ui::NewWindowHandler hud_new_window_refusal() {
  return [](const std::string&, const ui::NewWindowFeatures&) -> std::shared_ptr<ui::Window> { return nullptr; };
}

}  // namespace desktop::shell
