// The application context of the desktop: its identity, policy, plugins, permissions, icon, scripts and web UI.
#pragma once

#include "platform/ui/app_context.hpp"

#include <memory>
#include <string_view>

namespace desktop::app_config {

inline constexpr std::string_view kIdentifier = "app.velmor.edge";
// The two sources through which the framework's bridge reaches a page; every policy of the shell names them.
inline constexpr std::string_view kBridgeSources = "ipc: http://ipc.localhost";
inline constexpr std::string_view kCsp =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost";
static_assert(kCsp.ends_with(kBridgeSources));
// The placeholder the layer replaces with a fresh nonce in every page it serves from the embedded table.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELMOR_STYLE_NONCE__";

// The whole context over the embedded web UI the start-up hands in. Everything else is constant data of the
// program; only references to it are taken.
platform::ui::Context build_context(std::shared_ptr<const platform::ui::AssetProvider> assets);

}  // namespace desktop::app_config
