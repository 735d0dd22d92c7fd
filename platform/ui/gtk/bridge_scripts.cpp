/*
 * Fills in the JavaScript that links a page to the native handler across two script worlds. The
 * page's script turns postMessage() into a numbered call event; the bridge world's script passes
 * it to the real handler and sends the answer back under the same number. emit_script() goes the
 * other way, from the application to the page. The scripts compare location.origin with the local
 * origin first and do nothing on a page of another origin.
 */
#include "platform/ui/gtk/bridge_scripts.hpp"

#include "base/json/writer.hpp"

namespace platform::ui::gtk {
namespace {

// Calls cross between the two worlds as DOM events on the document, whose detail is JSON text: the worlds share
// the document but no script objects.
constexpr std::string_view kCallEvent = "velmor-bridge-call";
// Both worlds' scripts are filled from these two names, which must match for calls and answers to
// meet.
constexpr std::string_view kAnswerEvent = "velmor-bridge-answer";

// A JSON string is also a JavaScript literal, so a quote or backslash in the text cannot end it
// early: a"b becomes "a\"b".
std::string quoted(std::string_view text) {
  std::string out;
  base::json::append_string(out, text);
  return out;
}

// Replaces every "@NAME@" of `text` by its value.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out(text);
  for (const auto& [name, value] : values) {
    const std::string marker = std::string("@").append(name).append("@");
    // The search goes on behind the inserted value, so a value that contains its own marker does
    // not loop.
    for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + value.size()))
      out.replace(at, marker.size(), value);
  }
  return out;
}

// Arguments travel to the handler as JSON text, with {} for missing ones. An event without valid
// JSON or a numeric id is dropped unanswered; a rejected call is answered with ok false and the
// error as text.
constexpr std::string_view kBridgeWorldScript = R"js((function () {
  'use strict';
  if (location.origin !== @ORIGIN@) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[@HANDLER@];
  if (!handler) return;
  const answer = (id, body) =>
    document.dispatchEvent(new CustomEvent(@ANSWER@, { detail: JSON.stringify(Object.assign({ id }, body)) }));
  document.addEventListener(@CALL@, (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    if (!call || typeof call.id !== 'number') return;
    handler
      .postMessage({
        cmd: String(call.cmd),
        args: JSON.stringify(call.args === undefined ? {} : call.args),
        url: location.href,
      })
      .then(
        (value) => answer(call.id, { ok: true, value: String(value) }),
        (error) => answer(call.id, { ok: false, error: String((error && error.message) || error) }),
      );
  });
})();
)js";

// Ids count up from 1, and each promise is stored before its event is sent, so the answer finds
// it. An answer removes its entry, so a repeated or unknown id has no effect. A value that is not
// JSON rejects the promise.
constexpr std::string_view kPageWorldScript = R"js((function () {
  'use strict';
  if (location.origin !== @ORIGIN@) return;
  let next = 1;
  const pending = new Map();
  document.addEventListener(@ANSWER@, (event) => {
    let answer;
    try {
      answer = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    const waiting = answer && pending.get(answer.id);
    if (!waiting) return;
    pending.delete(answer.id);
    if (!answer.ok) {
      waiting.reject(answer.error);
      return;
    }
    try {
      waiting.resolve(JSON.parse(answer.value));
    } catch (e) {
      waiting.reject(String(e));
    }
  });
  const invoke = Object.freeze({
    postMessage: (message) =>
      new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        const body = message || {};
        document.dispatchEvent(
          new CustomEvent(@CALL@, { detail: JSON.stringify({ id, cmd: body.cmd, args: body.args }) }),
        );
      }),
  });
  const handlers = Object.freeze({ [@HANDLER@]: invoke });
  if (!window.webkit) {
    Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: handlers }) });
  } else {
    Object.defineProperty(window.webkit, 'messageHandlers', { value: handlers });
  }
})();
)js";

// The payload stands unquoted as an expression, so it must be valid JSON; otherwise the script
// does not parse and no event is sent.
constexpr std::string_view kEmitScript = R"js((function () {
  'use strict';
  if (location.origin !== @ORIGIN@) return;
  window.dispatchEvent(new CustomEvent('velmor-shell-event', { detail: { event: @EVENT@, payload: @PAYLOAD@ } }));
})();
)js";

}  // namespace

std::string bridge_allow_pattern(std::string_view local_origin) {
  const auto scheme_end = local_origin.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view scheme = local_origin.substr(0, scheme_end);
  std::string_view host = local_origin.substr(scheme_end + 3);
  host = host.substr(0, host.find('/'));
  // A port ends the host, except inside an IPv6 literal.
  const auto bracket = host.rfind(']');
  // In "[::1]:80" the last colon follows the bracket and is cut off with the port; in "[::1]" it
  // lies before the bracket and the host stays whole.
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
    host = host.substr(0, colon);
  if (scheme.empty() || host.empty()) return {};
  return std::string(scheme) + "://" + std::string(host) + "/*";
}

std::string bridge_world_script(std::string_view local_origin) {
  return fill(kBridgeWorldScript, {{"ORIGIN", quoted(local_origin)},
                                   {"HANDLER", quoted(kBridgeHandler)},
                                   {"CALL", quoted(kCallEvent)},
                                   {"ANSWER", quoted(kAnswerEvent)}});
}

// Offers the handler to the page under the same name it has in the bridge world.
std::string page_world_script(std::string_view local_origin) {
  return fill(kPageWorldScript, {{"ORIGIN", quoted(local_origin)},
                                 {"HANDLER", quoted(kBridgeHandler)},
                                 {"CALL", quoted(kCallEvent)},
                                 {"ANSWER", quoted(kAnswerEvent)}});
}

std::string origin_only(std::string_view local_origin, std::string_view script) {
  // The line break after the script keeps a closing line comment in it from swallowing the brace.
  // Inside the block, its top-level let and const are not visible to other scripts.
  return "if (location.origin === " + quoted(local_origin) + ") {\n" + std::string(script) + "\n}\n";
}

std::string emit_script(std::string_view local_origin, std::string_view event, std::string_view payload_json) {
  // The payload is filled in last, so marker-like text inside it stays as it is.
  return fill(kEmitScript,
              {{"ORIGIN", quoted(local_origin)}, {"EVENT", quoted(event)}, {"PAYLOAD", std::string(payload_json)}});
}

}  // namespace platform::ui::gtk
