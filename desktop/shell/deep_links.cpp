/*
 * Turns link texts into a navigation of the main window. A text is parsed strictly into a
 * DesktopLink, which is kept in the DeepLinks state until a base address is known there too. Both
 * events, a new link and a finished page load, store their half and then call open_desktop_link,
 * which does nothing until both halves are present. So link and interface may arrive in either
 * order, and a newer link replaces one still waiting.
 */
#include "desktop/shell/deep_links.hpp"

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/shell/shell.hpp"

namespace desktop::shell::deep_links {
namespace {

namespace ui = platform::ui;

// Null until register_links has run, so callers test it and return.
std::shared_ptr<DeepLinks> links_of(ui::Application& app) { return app.try_state<DeepLinks>(); }

std::optional<base::text::Uuid> agent_id(std::string_view text) {
  auto id = base::text::Uuid::parse(text);
  if (!id) return std::nullopt;
  return *id;
}

std::optional<DesktopLink> agent_link(const base::net::Url& url) {
  if (url.query()) return std::nullopt;  // "?" alone is a query too
  // A trailing slash adds an empty second segment, so "/<id>/" counts two and is refused.
  const auto& segments = url.path_segments();
  if (url.has_opaque_path() || segments.size() != 1) return std::nullopt;
  // The parser keeps "{" and "}" of the braced form percent-encoded in the path.
  auto id = agent_id(base::net::percent_decode(segments[0]));
  if (!id) return std::nullopt;
  return DesktopLink{*id, std::nullopt};
}

std::optional<DesktopLink> run_link(const base::net::Url& url) {
  if (url.has_opaque_path()) return std::nullopt;
  const auto path = url.path();
  if (!path.empty() && path != "/") return std::nullopt;
  std::optional<base::text::Uuid> agent;
  std::optional<std::string> task;
  for (auto& [name, value] : base::net::parse_form_urlencoded(url.query().value_or(""))) {
    // A repeated name fails the test for a first occurrence and falls to the last branch, where
    // unknown names are refused too.
    if (name == "task" && !task) {
      // The limit counts bytes after decoding, so "%C3%BC" counts as two. Blank text is refused,
      // but other text keeps its outer spaces.
      if (value.size() > kMaxTaskBytes || base::text::is_blank(value)) return std::nullopt;
      task = std::move(value);
    } else if (name == "agent" && !agent) {
      agent = agent_id(value);
      if (!agent) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!agent || !task) return std::nullopt;
  return DesktopLink{*agent, std::move(task)};
}

}  // namespace

std::optional<DesktopLink> parse_link(std::string_view text) {
  // Measured on the raw text, before any parsing work is spent on it.
  if (text.size() > kMaxLinkBytes) return std::nullopt;
  auto url = base::net::Url::parse(text);
  if (!url || url->scheme() != ui::kDeepLinkScheme) return std::nullopt;
  if (!url->username().empty() || !url->password().empty() || url->port() || url->fragment()) return std::nullopt;
  // Compared with case: "Agent" is not "agent".
  const auto host = url->host();
  if (host == "agent") return agent_link(*url);
  if (host == "run") return run_link(*url);
  return std::nullopt;
}

std::string opening_url(const base::net::Url& base, const DesktopLink& link, const base::text::Uuid& request) {
  std::vector<std::pair<std::string, std::string>> query{{"agent", link.agent.to_string()},
                                                         {"request", request.to_string()}};
  if (link.task) query.emplace_back("task", *link.task);
  // The base is an origin: its serialisation has no path, query or fragment of its own.
  return base.origin() + std::string(kOpenPath) + "?" + base::net::serialize_form_urlencoded(query);
}

void DeepLinks::set_pending(DesktopLink link) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(link);
}

void DeepLinks::set_ready(base::net::Url base) {
  std::lock_guard lock(mutex_);
  ready_base_ = std::move(base);
}

// Checking and taking happen under one lock, so two callers cannot get the same link. The base
// stays, which lets later links open at once. Each call makes a new request id, so the same link
// opened twice gives two different addresses.
std::optional<std::string> DeepLinks::take_opening() {
  std::lock_guard lock(mutex_);
  if (!ready_base_ || !pending_) return std::nullopt;
  auto link = std::move(*pending_);
  pending_.reset();
  return opening_url(*ready_base_, link, base::text::Uuid::new_v4());
}

void register_links(ui::Application& app) {
  // Must come first: handle_urls looks this state up and would drop the start's links without it.
  app.manage(std::make_shared<DeepLinks>());
  if (auto start = app.deep_links().current(); start && !start->empty()) handle_urls(app, *start);
  (void)app.deep_links().on_open_url([&app](const std::string& payload) {
    auto parsed = base::json::parse(payload);
    if (!parsed || !parsed->is_array()) return;
    std::vector<std::string> urls;
    for (const auto& item : parsed->as_array()) {
      // One item that is not a string discards the whole list.
      if (!item.is_string()) return;
      urls.push_back(item.as_string());
    }
    handle_urls(app, urls);
  });
}

void handle_urls(ui::Application& app, const std::vector<std::string>& urls) {
  auto links = links_of(app);
  if (!links) return;
  for (const auto& url : urls) {
    if (auto link = parse_link(url)) {
      links->set_pending(std::move(*link));
      open_desktop_link(app);
      return;
    }
  }
  // Also reached for an empty list.
  base::log::warn(kLogTarget, text::kIgnoredInvalid);
}

void open_startup_links(ui::Application& app, std::string_view local_origin, std::string_view page_url) {
  auto page = base::net::Url::parse(page_url);
  if (!page) return;
  for (const auto& pair : base::net::parse_form_urlencoded(page->query().value_or("")))
    if (pair.first == "boot") return;  // the first page, which still carries the boot token
  // An empty `local_origin` does not parse, so links stay pending without a server.
  auto origin = base::net::Url::parse(local_origin);
  // Opaque origins are never the same origin, even though both serialise as "null".
  if (!origin || page->origin() == "null" || page->origin() != origin->origin()) return;
  auto links = links_of(app);
  if (!links) return;
  // Has to precede the opening, which finds nothing to take while no base is set.
  links->set_ready(std::move(*origin));
  open_desktop_link(app);
}

void open_desktop_link(ui::Application& app) {
  auto links = links_of(app);
  if (!links) return;
  auto url = links->take_opening();
  if (!url) return;
  auto main = app.window(kMainWindow);
  if (!main) return;
  // A failed navigation is only logged; the window is shown either way.
  if (auto navigated = main->navigate(*url); !navigated)
    base::log::error(kLogTarget, fmt::format(fmt::runtime(text::kOpenFailed), navigated.error()));
  show_main_window(app);
}

}  // namespace desktop::shell::deep_links
