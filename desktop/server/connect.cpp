/*
 * Builds the page on which the user picks the platform server, and handles the form it posts. The
 * GET handler checks the host, then a boot token or boot cookie, and renders the form. The POST
 * handler decodes the form, requires the cookie that the GET may have set, normalises and checks
 * the URL, saves it, and only then asks for a restart. A bad URL or a failed save shows the form
 * again with a message.
 */
#include "desktop/server/connect.hpp"

#include "base/net/url.hpp"
#include "base/rt/blocking.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/records/inputs.hpp"
#include "desktop/server/extract.hpp"
#include "desktop/server/guards.hpp"
#include "desktop/server/probes.hpp"
#include "desktop/server/boot_script.hpp"
#include "desktop/server/ui.hpp"
#include "desktop/state/edge_state.hpp"
#include "desktop/state/persist.hpp"
#include "platform/ui/app.hpp"

namespace desktop::server {

namespace {

using base::rt::Task;

// Works in one pass over the input and does not scan what it has written, so the "&" of an
// inserted entity is not escaped again: "a<&" becomes "a&lt;&amp;".
std::string replace_all(std::string_view text, std::initializer_list<std::pair<char, std::string_view>> table) {
  std::string out;
  // A lower bound only; the string still grows when an entity replaces a character.
  out.reserve(text.size());
  for (char c : text) {
    bool replaced = false;
    for (const auto& [from, to] : table) {
      if (c == from) {
        out += to;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += c;
  }
  return out;
}

constexpr std::string_view kStyle =
    "<style>html,body{margin:0;height:100%;background:#0b0d12;color:#f4f4f5;"
    "font:15px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif}"
    "main{max-width:440px;margin:0 auto;padding:12vh 24px 24px}"
    "h1{font-size:20px;margin:0 0 12px}p{color:#a1a1aa}label{display:block;margin:16px 0 6px}"
    "input{box-sizing:border-box;width:100%;padding:10px 12px;border-radius:8px;border:1px solid #27272a;"
    "background:#18181b;color:#f4f4f5;font:inherit}"
    ".err{color:#f87171}.row{display:flex;gap:8px;margin-top:16px;flex-wrap:wrap}"
    "a{color:#a5b4fc}:focus-visible{outline:3px solid #f59e0b;outline-offset:2px}"
    "button{padding:10px 14px;border-radius:8px;border:1px solid #27272a;font:inherit;cursor:pointer}"
    "button.primary{background:#f4f4f5;color:#0b0d12}button.secondary{background:#18181b;color:#f4f4f5}"
    "</style>";

// The host name of the default server, for the second button.
std::string default_host() {
  auto url = base::net::Url::parse(edge::config::default_base_url());
  // Falls back to the whole configured URL, so that the button still names a target when no host
  // can be taken from it.
  if (!url || !url->host()) return std::string(edge::config::default_base_url());
  return std::string(*url->host());
}


// Status 200 also carries the form shown again after a refused URL or a failed save.
Response page(std::string html) { return Response::html(200, std::move(html)); }

}  // namespace

std::string escape_html_text(std::string_view text) {
  return replace_all(text, {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}});
}

// Single quotes pass unchanged, so the result belongs in an attribute delimited by double quotes,
// as in the form below.
std::string escape_html_attribute(std::string_view text) {
  return replace_all(text, {{'&', "&amp;"}, {'"', "&quot;"}, {'<', "&lt;"}});
}

// The document up to the open <main>: the shared head with `title`.
static std::string page_start(std::string_view title) {
  // The title goes in unescaped, so it must already be valid HTML text; both callers pass
  // literals. The caller also has to close main, body and html.
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out.append("<title>").append(title).append("</title>\n");
  out += kStyle;
  out += "\n</head>\n<body>\n<main>\n";
  return out;
}

std::string edge_connect_html(std::string_view server_url, std::optional<std::string_view> message) {
  const std::string placeholder = escape_html_attribute(edge::config::default_base_url());
  std::string out = page_start("Connect — Velmor Desktop");
  out += "<h1>Platform server</h1>\n";
  out += "<p>Choose where to sign in (including Google). Change this <strong>before</strong> OAuth —\n";
  out += "the session is tied to that host.</p>\n";
  out += "<form method=\"post\" action=\"/edge-connect\">\n";
  out += "<label for=\"server_url\">Server URL</label>\n";
  // The URL may be what the user just typed, quotes included, hence the attribute escaping inside
  // value="...".
  out += "<input type=\"text\" id=\"server_url\" name=\"server_url\" value=\"" + escape_html_attribute(server_url) +
         "\" placeholder=\"" + placeholder + "\" autocomplete=\"url\" required>\n";
  if (message) out += "<p class=\"err\">" + escape_html_text(*message) + "</p>\n";
  out += "<div class=\"row\">\n";
  // Both buttons submit the same form and differ in `action`. The handler tests only for "prod";
  // another value means the typed URL.
  out += "<button type=\"submit\" name=\"action\" value=\"continue\" class=\"primary\">Continue to sign-in</button>\n";
  out += "<button type=\"submit\" name=\"action\" value=\"prod\" class=\"secondary\">Use production (" +
         escape_html_text(default_host()) + ")</button>\n";
  out += "</div>\n</form>\n";
  // What a change does, before it is made, and the way back without one.
  out += "<p class=\"note\">Velmor Desktop restarts to connect to the server you choose.</p>\n";
  out += "<p><a href=\"/\" class=\"back\">Back to Velmor Desktop</a></p>\n";
  out += "</main>\n</body>\n</html>\n";
  return out;
}

std::string restarting_html() {
  std::string out = page_start("Restarting…");
  out += "<h1>Restarting Velmor Desktop…</h1>\n";
  out += "<p>Platform server updated. The app restarts so Google sign-in uses the new host.</p>\n";
  out += "</main>\n</body>\n</html>\n";
  return out;
}

std::expected<void, std::string> save_platform_url(const edge::config::EdgePaths& paths, const std::string& url) {
  // Loading first keeps the other settings of the file; when the load fails, nothing is written.
  auto config = edge::config::NodeConfig::load(paths);
  if (!config) return std::unexpected(config.error().display());
  config->settings.velmor_base_url = url;
  if (auto saved = config->save(paths); !saved) return std::unexpected(saved.error().display());
  return {};
}

Task<std::expected<void, std::string>> save_platform_url_locked(std::shared_ptr<state::EdgeState> edge,
                                                              std::string url) {
  // The lock is held across the awaited save until the return, so the next holder finds either the
  // saved new URL or the restored old one, not one whose save is still pending.
  auto config = co_await edge->config.lock();
  auto before = config->current.settings.velmor_base_url;
  config->current.settings.velmor_base_url = std::move(url);
  auto saved = co_await state::persist::save_config(edge->paths, *config);
  if (!saved) config->current.settings.velmor_base_url = std::move(before);
  co_return saved;
}

// The new URL saved. With the application, through the configuration lock, so that the shared state holds the
// URL that "node.json" holds and a later save of the settings does not put the old one back; on a failure the
// state keeps its old URL. Without it (the self-test's server), as the configuration on disk. The file work
// runs on the blocking pool.
Task<std::expected<void, std::string>> change_platform_url(const LocalServerState& state, std::string url) {
  if (auto edge = state.app ? state.app->try_state<desktop::state::EdgeState>() : nullptr) {
    // `url` is moved from here, which is fine because this branch returns; the path below still
    // owns its value.
    auto saved = co_await save_platform_url_locked(edge, std::move(url));
    co_return saved;
  }
  // Named first: GCC 12 destroys a capturing temporary of a co_await expression twice.
  auto save = [paths = state.paths, url = std::move(url)] { return save_platform_url(paths, url); };
  auto joined = co_await base::rt::spawn_blocking(std::move(save));
  // Two failures are kept apart: the outer one means the blocking job gave no result and gets its
  // own prefix, the inner one is the save's own error.
  if (!joined) co_return std::unexpected(std::string(texts::save_join) + joined.error().message());
  co_return *joined;
}

Task<Response> edge_connect_page(const LocalServerState& state, Request& request) {
  if (!is_desktop_shell_host(state, request)) co_return Response::text(403, std::string(texts::trusted_shell_required));
  // The token in the query admits a first visit that has no cookie yet; later requests can rely on
  // the cookie alone.
  const bool boot = query_has_boot_token(request.target(), state);
  if (!boot && !has_boot_cookie(state, request)) {
    co_return Response::text(403, std::string(texts::boot_cookie_required));
  }
  Response r = page(edge_connect_html(state.api_base, std::nullopt));
  r.header("cache-control", "no-store");
  r.header("content-security-policy", shell_ui_csp(state));
  // The submit handler accepts the cookie but not the token, so without this line a form opened by
  // token would be answered with 403.
  if (boot) r.header("set-cookie", boot_cookie(state.boot_token));
  co_return r;
}

Task<Response> edge_connect_submit(const LocalServerState& state, Request& request) {
  // Decoding comes before the cookie check, so a form that does not decode gets its own refusal
  // and not the 403.
  auto form = co_await extract::form<records::EdgeConnectForm>(request);
  if (!form) co_return Response::rejection(form.error());
  if (!has_boot_cookie(state, request)) co_return Response::text(403, std::string(texts::open_from_shell));

  std::string new_url(strip_trailing_slashes(base::text::trim(form->server_url)));
  // Replaces whatever was typed, even nothing or a malformed URL; the checks below then run on the
  // default.
  if (form->action == "prod") new_url = std::string(edge::config::default_base_url());
  if (new_url.empty()) co_return page(edge_connect_html(state.api_base, texts::url_required));
  if (!new_url.starts_with("https://") && !new_url.starts_with("http://")) {
    co_return page(edge_connect_html(form->server_url, texts::url_scheme));
  }
  if (new_url == strip_trailing_slashes(state.api_base)) {
    Response r = Response::empty(303);
    r.header("location", "/");
    r.header("cache-control", "no-store");
    co_return r;
  }
  // Passed as a copy, because the failure page below shows `new_url` again.
  auto saved = co_await change_platform_url(state, new_url);
  if (!saved) co_return page(edge_connect_html(new_url, std::string(texts::could_not_save) + saved.error()));
  // Reached only after a successful save, so the restarted application reads the new URL. The hook
  // may be unset; the page is returned all the same.
  if (state.restart_tx) state.restart_tx();
  co_return page(restarting_html());
}

}  // namespace desktop::server
