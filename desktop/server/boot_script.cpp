/*
 * Builds the script that introduces the desktop to the web UI and serves it to requests with the
 * boot cookie. The server state is written out as a JSON object assigned to a window property, and
 * a fixed handler script follows. Its click and message listeners sort URLs into generated files
 * on loopback and outside web pages, and post them to the local API.
 */
#include "desktop/server/boot_script.hpp"

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "desktop/app_config/capabilities.hpp"
#include "desktop/server/guards.hpp"

namespace desktop::server {

namespace {

// Runs as soon as it is loaded; never throws into the page.
constexpr std::string_view kHandlers = R"JS((function () {
  var GENERATED = /^\/api\/generated-files\/[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\/download$/;
  function loopback(host) {
    return host === '127.0.0.1' || host === 'localhost' || host === '[::1]' || host.endsWith('.localhost');
  }
  function parse(text) {
    try { return new URL(text, window.location.href); } catch (e) { return null; }
  }
  function web(url) { return url.protocol === 'http:' || url.protocol === 'https:'; }
  function generated(url) {
    return !!url && web(url) && loopback(url.hostname) && GENERATED.test(url.pathname);
  }
  function external(text) {
    var url;
    try { url = new URL(text); } catch (e) { return false; }
    return web(url) && !loopback(url.hostname);
  }
  function post(path, url) {
    try {
      fetch(path, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        credentials: 'same-origin',
        body: JSON.stringify({ url: url })
      }).catch(function () {});
    } catch (e) {}
  }
  window.addEventListener('click', function (event) {
    try {
      if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
      var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
      var link = null;
      for (var i = 0; i < path.length; i++) {
        if (path[i] && path[i].tagName === 'A') { link = path[i]; break; }
      }
      if (!link) return;
      var href = link.getAttribute('href');
      if (!href) return;
      var url = parse(href);
      if (generated(url)) {
        event.preventDefault();
        post('/edge/open-generated-file', url.href);
        return;
      }
      if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
      if (external(href)) {
        event.preventDefault();
        post('/edge/open-external', href);
      }
    } catch (e) {}
  }, true);
  window.addEventListener('message', function (event) {
    try {
      var data = event.data;
      if (!data) return;
      var origin;
      try { origin = new URL(event.origin); } catch (e) { return; }
      if (!origin.hostname.endsWith('.localhost')) return;
      if (typeof data.url !== 'string') return;
      if (data.type === 'velmor:open-generated-file') {
        var url = parse(data.url);
        if (generated(url)) post('/edge/open-generated-file', url.href);
        return;
      }
      if (data.type === 'velmor:open-external' && external(data.url)) post('/edge/open-external', data.url);
    } catch (e) {}
  });
})();
)JS";

}  // namespace

std::string desktop_boot_js(const LocalServerState& state) {
  namespace json = base::json;
  // The values go in raw and the writer escapes them. The tests compare stretches of the output,
  // so the order counts: "displaySession" between "connectPath" and "edgeBase", "serverUrl" last.
  const json::Value boot(json::Object{
      {"capabilities", app_config::capabilities_json()},
      {"connectPath", std::string(kConnectPath)},
      {"displaySession", state.display_session},
      {"edgeBase", "/edge"},
      {"generatedFrameOpenPath", std::string(kGeneratedFrameOpenPath)},
      {"generatedFrameOrigin", state.generated_frame_origin},
      {"serverUrl", state.api_base},
  });
  std::string out = "window.__VELMOR_DESKTOP__=";
  json::append(out, boot);
  // Line breaks inside JSON strings are written as escapes, so the first ";" followed by a line
  // break in the script can mark the end of the object.
  out += ";\n";
  // The handlers do not read the boot object: they spell out their two /edge paths, so a renamed
  // route must be changed there as well. The click listener runs in the capture phase, ahead of
  // handlers on the link itself. An outside link is taken over if it targets _blank or Ctrl or
  // Shift is held; otherwise the click goes on as usual.
  out += kHandlers;
  return out;
}

base::rt::Task<Response> serve_desktop_boot_js(const LocalServerState& state, Request& request) {
  // Refused before the script is built, so the session and server details do not go out without
  // the cookie.
  if (!has_boot_cookie(state, request)) co_return Response::text(403, std::string(texts::trusted_shell_required));
  Response r;
  r.header("content-type", "application/javascript; charset=utf-8");
  // The text depends on the current state and the cookie, so no cache may keep a copy.
  r.header("cache-control", "no-store");
  r.body = desktop_boot_js(state);
  co_return r;
}

}  // namespace desktop::server
