// The layer's own origin: the embedded web UI served without the local server, under a URI scheme of the
// layer (the GTK web context's custom scheme; a recorded load in the headless backend).
#pragma once

#include "platform/ui/app_context.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::ui {

inline constexpr std::string_view kAppScheme = "velmor-app";
inline constexpr std::string_view kAppOrigin = "velmor-app://localhost";

struct AssetReply {
  std::uint16_t status = 200;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;  // the page policy among them
  std::string body;
};

// The reply for `path` (the URL's path, "/" meaning "/index.html") from the context's assets, with the page
// policy: the configuration's policy text, script-src 'self' with the page's script hashes, and a fresh style
// nonce in place of the placeholder of every reply.
AssetReply serve_app_asset(const Context& context, std::string_view path);

}  // namespace platform::ui
