// The page side of the invoke bridge. The script-message handler lives in a script world of its own, which no
// script of a page can enter; a relay script runs there, and a second one gives the page's own world
// window.webkit.messageHandlers.invoke, whose postMessage answers with a promise. Both are added only to
// documents of the window's local origin: the engine's allow-list names the scheme and host, and each script
// first compares the document's origin (with its port) with the window's, before any script of the page runs.
#pragma once

#include <string>
#include <string_view>

namespace platform::ui::gtk {

// The script world of the message handler, and the handler's name in it.
inline constexpr std::string_view kBridgeWorld = "velmor-bridge";
inline constexpr std::string_view kBridgeHandler = "invoke";

// The engine's allow-list pattern for `local_origin` ("scheme://host/*"; its patterns carry no port). Empty when
// the origin has no host.
std::string bridge_allow_pattern(std::string_view local_origin);

// The relay of the handler's world and the page world's call, for documents of exactly `local_origin`.
std::string bridge_world_script(std::string_view local_origin);
std::string page_world_script(std::string_view local_origin);

// `script`, run only in documents of exactly `local_origin`.
std::string origin_only(std::string_view local_origin, std::string_view script);

// Dispatches a window event to the page's listeners (a "velmor-shell-event" DOM event on window whose detail is
// {event, payload}), in documents of `local_origin` only.
std::string emit_script(std::string_view local_origin, std::string_view event, std::string_view payload_json);

}  // namespace platform::ui::gtk
