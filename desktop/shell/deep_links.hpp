// Links on the desktop's own scheme ("velmor://run?agent=…&task=…", "velmor://agent/…"): which links are valid,
// the page of the local user interface that opens one, and the link kept back until `main` shows that
// interface for the first time.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/url.hpp"
#include "base/text/uuid.hpp"
#include "platform/ui/app.hpp"

namespace desktop::shell::deep_links {

inline constexpr std::string_view kLogTarget = "velmor_desktop_lib::deep_links";

namespace text {
inline constexpr std::string_view kIgnoredInvalid = "ignored invalid Velmor desktop link";
inline constexpr std::string_view kOpenFailed = "could not open desktop link: {}";
}  // namespace text

inline constexpr std::size_t kMaxLinkBytes = 16384;
inline constexpr std::size_t kMaxTaskBytes = 4096;
inline constexpr std::string_view kOpenPath = "/desktop/open";

struct DesktopLink {
  base::text::Uuid agent;
  std::optional<std::string> task;  // none for the "agent" form
  friend bool operator==(const DesktopLink&, const DesktopLink&) = default;
};

// The link a URL text names, or none when it is not a valid link.
std::optional<DesktopLink> parse_link(std::string_view url);

// `base` with the path "/desktop/open" and the query agent, request and (with a task) task, form-encoded.
std::string opening_url(const base::net::Url& base, const DesktopLink& link, const base::text::Uuid& request);

// The application's deep-link state, in its managed state.
class DeepLinks {
 public:
  // Replaces the pending link.
  void set_pending(DesktopLink link);
  // Marks the interface ready under `base` (replacing an earlier one).
  void set_ready(base::net::Url base);
  // The opening URL of the pending link, which is taken; none while not ready or with no link pending.
  std::optional<std::string> take_opening();

 private:
  std::mutex mutex_;
  std::optional<base::net::Url> ready_base_;
  std::optional<DesktopLink> pending_;
};

// The deep-link set-up: the state into the managed state, the start's links handled, a listener for later
// ones. (The name says what it registers: `register` itself is taken by the language.)
void register_links(platform::ui::Application& app);

// Keeps the first valid link of `urls` as the pending one and tries to open it; one warning when none is valid.
void handle_urls(platform::ui::Application& app, const std::vector<std::string>& urls);

// After a finished load of `main`: the interface is ready when `page_url` is on `local_origin` and no longer
// carries its boot token; then the pending link opens.
void open_startup_links(platform::ui::Application& app, std::string_view local_origin, std::string_view page_url);

// Opens the pending link in `main` once the interface is ready, and shows `main`.
void open_desktop_link(platform::ui::Application& app);

}  // namespace desktop::shell::deep_links
