/*
 * Puts a script tag into the HTML of generated frames and serves the script which that tag loads.
 * The script is joined from three texts: a prelude that opens a function and reads the token from
 * the page's address, the boot object written as JSON, and the link handling that closes over
 * both. The order is fixed, because the last part calls the prelude's clickedLink and reads the
 * boot object as soon as it runs. Serving it depends on the same token check as the frame's other
 * requests that go through presented_frame_token.
 */
#include "desktop/server/proxy/frame_boot.hpp"

#include "base/json/writer.hpp"
#include "base/rt/clock.hpp"
#include "base/text/utf8.hpp"
#include "desktop/server/proxy/frames.hpp"

namespace desktop::server::proxy {

std::string inject_frame_boot_tag(std::string html) {
  // Once the tag is in, the path is found and the text comes back unchanged, so passing a page
  // through twice adds no second tag. The path counts wherever it stands in the page, not only
  // inside a script tag.
  if (!base::text::is_valid_utf8(html) || html.find(kFrameBootPath) != std::string::npos) return html;
  const auto head = html.find("</head>");
  // In "<head></head>" the tag goes in at offset 6. Without a lower-case end tag it goes to offset
  // 0, so the script still comes before the page's own scripts.
  html.insert(head == std::string::npos ? 0 : head, kFrameBootTag);
  return html;
}

}  // namespace desktop::server::proxy

namespace desktop::server::proxy {

namespace {

// Opens the function that the link script closes; throws before it changes anything when the frame's address
// carries no token.
constexpr std::string_view kPrelude = R"JS((function () {
  'use strict';
  var PARAM = '__velmor_frame_token';
  var HEADER = 'X-Velmor-Frame-Token';
  var token = new URL(window.location.href).searchParams.get(PARAM);
  if (!token) throw new Error('Velmor generated frame authorization is missing');
  function sameOrigin(value) {
    try { return new URL(value, window.location.href).origin === window.location.origin; } catch (e) { return false; }
  }
  function sameLocalTransport(url) {
    var ws = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    return url.host === window.location.host && (url.protocol === window.location.protocol || url.protocol === ws);
  }
  function addQuery(value) {
    var url = new URL(value, window.location.href);
    if (sameLocalTransport(url)) url.searchParams.set(PARAM, token);
    return url.href;
  }
  var nativeFetch = window.fetch;
  window.fetch = function (input, init) {
    var request = new Request(input, init);
    if (!sameOrigin(request.url)) return nativeFetch.call(window, request);
    var headers = new Headers(request.headers);
    headers.set(HEADER, token);
    return nativeFetch.call(window, new Request(request, { headers: headers }));
  };
  var urls = new WeakMap();
  var nativeOpen = XMLHttpRequest.prototype.open;
  var nativeSend = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.open = function (method, url) {
    urls.set(this, String(url));
    return nativeOpen.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function () {
    var url = urls.get(this);
    if (url !== undefined && sameOrigin(url)) this.setRequestHeader(HEADER, token);
    return nativeSend.apply(this, arguments);
  };
  function wrap(Native) {
    var Wrapped = function (url, second) {
      return arguments.length > 1 ? new Native(addQuery(url), second) : new Native(addQuery(url));
    };
    Wrapped.prototype = Native.prototype;
    Object.setPrototypeOf(Wrapped, Native);
    return Wrapped;
  }
  window.WebSocket = wrap(window.WebSocket);
  if (window.EventSource) window.EventSource = wrap(window.EventSource);
  function firstLink(event) {
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].tagName === 'A') return path[i];
    }
    return null;
  }
  // The clicked link with its address read against the document; null when there is none that reads.
  function clickedLink(event) {
    var link = firstLink(event);
    var href = link && link.getAttribute('href');
    if (!href) return null;
    try { return { link: link, url: new URL(href, window.location.href) }; } catch (e) { return null; }
  }
  window.addEventListener('click', function (event) {
    if (event.button !== 0) return;
    var clicked = clickedLink(event);
    if (!clicked) return;
    var link = clicked.link, url = clicked.url;
    if (!sameLocalTransport(url) || url.searchParams.has(PARAM)) return;
    url.searchParams.set(PARAM, token);
    link.setAttribute('href', url.href);
  }, true);)JS";

// Needs the prelude's click listener to be registered first: both listen on the window in the
// capture phase, so they run in that order, and a local link already carries the token when its
// address is posted here. The browser delivers the message only to a parent whose origin is
// shellOrigin. External links are taken over only when they would open elsewhere, by a _blank
// target or a held ctrl or shift key; links to this computer keep their normal behaviour.
constexpr std::string_view kLinks = R"JS(  var boot = window.__VELMOR_DESKTOP__;
  var GENERATED = /^\/api\/generated-files\/[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\/download$/;
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var clicked = clickedLink(event);
    if (!clicked) return;
    var link = clicked.link, url = clicked.url;
    function post(type) {
      if (typeof boot.shellOrigin === 'string' && window.parent && window.parent !== window) {
        window.parent.postMessage({ type: type, url: url.href }, boot.shellOrigin);
      }
    }
    if (GENERATED.test(url.pathname)) {
      event.preventDefault();
      post('velmor:open-generated-file');
      return;
    }
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return;
    var host = url.hostname;
    if (host === '127.0.0.1' || host === 'localhost' || host === '[::1]' || host.endsWith('.localhost')) return;
    event.preventDefault();
    post('velmor:open-external');
  }, true);)JS";

}  // namespace

std::string generated_frame_boot_js(const base::json::Value& personal_backends, std::string_view shell_origin) {
  namespace json = base::json;
  // The keys stand in alphabetical order and the test compares the exact text, so a new key has to
  // be added there too.
  const json::Value boot(json::Object{
      {"capabilities", json::Value(json::Object{{"personalModelRunsV3", true}})},
      {"edgeBase", "/edge"},
      {"generatedFrame", true},
      {"personalBackends", personal_backends},
      {"shellOrigin", std::string(shell_origin)},
  });
  // In the prelude, fetch and XMLHttpRequest send the token as a header, while WebSocket and
  // EventSource get it as a query parameter, because their constructors take no request headers.
  std::string out(kPrelude);
  // Page scripts can neither replace nor redefine the property. A second run in the same page
  // would throw at this point, as a new object may not take the place of the first.
  out += "\n  Object.defineProperty(window, '__VELMOR_DESKTOP__', { value: Object.freeze(";
  json::append(out, boot);
  out += "), configurable: false, writable: false });\n";
  out += kLinks;
  // Closes and calls the function that the prelude opened; neither text is a complete script
  // alone.
  out += "\n})();\n";
  return out;
}

// The signed-in user's personal backends on this computer come with the personal runtimes API; until then the
// frame gets the empty list, as it does whenever they cannot be had.
base::rt::Task<base::json::Value> personal_backends(const LocalServerState&) {
  co_return base::json::Value(base::json::Array{});
}

base::rt::Task<Response> serve_generated_frame_boot_js(const LocalServerState& state, Request& request) {
  // Token expiry is judged by the runtime's clock, the same source open_generated_frame uses when
  // it mints.
  const auto clock = co_await base::rt::current_clock();
  // The injected tag names the bare path and cannot add a header, so for that load the token comes
  // from the Referer, whose query is that of the page. A page loaded under a policy that cuts the
  // Referer down to its origin would get 403 here.
  if (!presented_frame_token(state, request, clock->now())) {
    co_return Response::text(403, std::string(texts::frame_token_required));
  }
  const auto backends = co_await personal_backends(state);
  Response r;
  r.header("Content-Type", "application/javascript; charset=utf-8");
  // A stored copy would be run without the token check above and could hold an outdated list of
  // backends.
  r.header("Cache-Control", "no-store");
  r.header("Referrer-Policy", "same-origin");
  r.body = generated_frame_boot_js(backends, state.shell_origin);
  co_return r;
}

}  // namespace desktop::server::proxy
