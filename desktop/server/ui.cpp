/*
 * Answers the shell window's requests from the in-memory web UI. A request must pass the host
 * check, then either trades the boot token in its query for a cookie through a redirect or must
 * already carry that cookie. After that a file is looked up and sent with its media type and the
 * shell's policy, HTML pages also with the boot script tag. The start-up check uses the same
 * lookup: it scans the index page for local references and looks each one up.
 */
#include "desktop/server/ui.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "desktop/app_config/desktop_context.hpp"
#include "desktop/server/guards.hpp"

namespace desktop::server {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// What the UI build uses first, then the other types a web build may carry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kMediaTypes{{
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"mjs", "application/javascript"},
    {"wasm", "application/wasm"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"map", "application/json"},
}};

constexpr std::string_view kMissingIndexFix =
    "rebuild with: cmake --build --preset release (the UI is embedded from web/)";

// A view of the entry's own bytes, not a copy, so it must not outlive the memory the entry points
// at.
std::string_view bytes_of(const app_config::WebUiFile& f) {
  return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()};
}

}  // namespace

std::string_view media_type(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = segment.rfind('.');
  // Only the last segment is searched, so "dir.v2/file" has no extension. A dot at the segment's
  // start belongs to the name, as in ".hidden".
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  const auto ext = base::text::to_ascii_lower(segment.substr(dot + 1));
  for (const auto& [e, type] : kMediaTypes) {
    if (e == ext) return type;
  }
  return kOctetStream;
}

const app_config::WebUiFile* find_asset(const app_config::WebUi& ui, std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  return ui.find_file(key);
}

std::string inject_desktop_boot_tag(std::string_view html) {
  // The search is for the script's path, not the whole tag, so a page that loads it with other
  // attributes is left alone too.
  if (!base::text::is_valid_utf8(html) || html.find(kDesktopBootPath) != std::string_view::npos) {
    return std::string(html);
  }
  std::string out(html);
  // The search is case-sensitive: a page that has only "</HEAD>" gets the tag at position 0.
  const auto head = out.find("</head>");
  out.insert(head == std::string::npos ? 0 : head, kDesktopBootTag);
  return out;
}

std::string shell_ui_csp(const LocalServerState& state) {
  std::string frame_source = state.generated_frame_origin;
  if (const auto port = frame_origin_port(state.generated_frame_origin)) {
    const auto scheme = std::string_view(state.generated_frame_origin).substr(0, state.generated_frame_origin.find(':'));
    frame_source = base::text::to_ascii_lower(scheme) + "://*.localhost:" + std::to_string(*port);
  }
  std::string out =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; "
      "font-src 'self' data:; connect-src 'self' ws: wss: ";
  out += app_config::kBridgeSources;
  out += "; frame-src 'self' blob: ";
  out += frame_source;
  out += "; object-src 'none'; base-uri 'none'";
  return out;
}

std::vector<std::string> referenced_assets(std::string_view html) {
  std::vector<std::string> out;
  // Each opener gets its own pass over the page. This is a text search, not HTML parsing:
  // data-src=" matches as src=", and values in single quotes are not seen.
  for (std::string_view opener : {R"(src=")", R"(href=")"}) {
    std::size_t pos = 0;
    while (true) {
      const auto at = html.find(opener, pos);
      if (at == std::string_view::npos) break;
      const auto start = at + opener.size();
      const auto end = html.find('"', start);
      if (end == std::string_view::npos) break;
      const auto value = html.substr(start, end - start);
      // The position moves past the closing quote before the filters, so the continue below goes
      // on to the next value and does not find this one again.
      pos = end + 1;
      if (value.starts_with("http://") || value.starts_with("https://") || value.starts_with("data:") ||
          value.starts_with("blob:")) {
        continue;
      }
      if (value.ends_with(".js") || value.ends_with(".css") || value.ends_with(".mjs") ||
          value.find("/assets/") != std::string_view::npos) {
        out.emplace_back(value);
      }
    }
  }
  // unique drops only neighbouring repeats, so the sort has to come first. It also gives the error
  // message of check_embedded_index a fixed order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<void, std::string> check_embedded_index(const app_config::WebUi& ui) {
  const auto* index = find_asset(ui, "index.html");
  if (!index) {
    return std::unexpected(std::string(kUiLabel) + ": missing index.html in embed — " + std::string(kMissingIndexFix));
  }
  // Lossy decoding lets an index with invalid UTF-8 still be searched for the mount point and its
  // references.
  const auto text = base::text::decode_lossy(bytes_of(*index));
  if (text.find(R"(id="root")") == std::string::npos && text.find("id='root'") == std::string::npos) {
    return std::unexpected(std::string(kUiLabel) + ": index.html has no #root mount point");
  }
  std::string missing;
  for (const auto& ref : referenced_assets(text)) {
    // Keys in the table have no leading slash, so "/assets/a.js" is looked up as "assets/a.js". A
    // leading "./" stays, so "./x.js" does not match the key "x.js". The message names the
    // reference as the page wrote it.
    std::string_view key = ref;
    while (key.starts_with('/')) key.remove_prefix(1);
    if (find_asset(ui, key)) continue;
    if (!missing.empty()) missing += ", ";
    missing += ref;
  }
  if (!missing.empty()) {
    return std::unexpected(std::string(kUiLabel) + ": index references missing embed assets (black-screen risk): " +
                           missing);
  }
  return {};
}

namespace {

// The request's path as a path of this origin: one "/" before it, whatever it began with. A Location that began
// with two slashes, or a slash and a backslash, would send the browser to the host named after them.
std::string same_origin_path(std::string_view path) {
  while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  // For example, "//host/x" arrives here as "host/x" and leaves as "/host/x", a path on this
  // server.
  std::string local = "/";
  local += path;
  return local;
}

}  // namespace

base::rt::Task<Response> serve_ui(const LocalServerState& state, Request& request) {
  if (!is_desktop_shell_host(state, request)) co_return Response::text(404, "not found");
  // This comes before the cookie check because the first request has no cookie yet. The redirect
  // target is built from the path alone, so the token does not stay in the page's address, and
  // no-store keeps the answer that sets the cookie out of caches.
  if (query_has_boot_token(request.target(), state)) {
    Response r = Response::empty(303);
    r.header("location", same_origin_path(request.path()));
    r.header("set-cookie", boot_cookie(state.boot_token));
    r.header("cache-control", "no-store");
    co_return r;
  }
  if (!has_boot_cookie(state, request)) co_return Response::text(403, std::string(texts::boot_cookie_required));
  std::string_view path = request.path();
  while (path.starts_with('/')) path.remove_prefix(1);
  // A null web_ui acts like an empty table: both lookups give null and the request ends in the 404
  // below.
  const auto* file = state.web_ui ? find_asset(*state.web_ui, path) : nullptr;
  if (!file) {
    // The path changes together with the file, so that the media type and the ".html" test below
    // fit the index page and not the route that was asked for.
    path = "index.html";
    file = state.web_ui ? find_asset(*state.web_ui, path) : nullptr;
  }
  if (!file) co_return Response::text(404, "no bundled UI");
  Response r;
  r.header("content-type", std::string(media_type(path)));
  r.header("content-security-policy", shell_ui_csp(state));
  r.header("x-content-type-options", "nosniff");
  // HTML needs a body of its own because the tag is inserted into it; other files are sent
  // straight from the table's memory.
  if (path.ends_with(".html")) {
    r.body = inject_desktop_boot_tag(bytes_of(*file));
  } else {
    r.static_body = bytes_of(*file);  // the table lives as long as the program
  }
  co_return r;
}

}  // namespace desktop::server
