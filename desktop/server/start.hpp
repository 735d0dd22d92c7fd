// Bringing the local server up once per process: the probes of the platform, the shared record, the listener on
// 127.0.0.1 with a port of the system's choice, the router served until the shutdown token, and the `main`
// window on it (or on the failure page when the server could not start).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "desktop/app_config/web_ui.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/probes.hpp"
#include "desktop/server/state.hpp"

namespace platform::ui {
struct WindowContent;
}

namespace desktop::server {

namespace texts {
inline constexpr std::string_view upstream_ready = "platform upstream ready";
inline constexpr std::string_view embedded_failed = "embedded server failed: {}";
inline constexpr std::string_view main_failed = "main window failed: {}";
inline constexpr std::string_view proxy_stopped = "local proxy stopped: {}";
inline constexpr std::string_view remote_debugging = "enabling WebView2 remote debugging for e2e";
inline constexpr std::string_view state_missing = "the desktop state is not managed by the application";
}  // namespace texts

inline constexpr std::string_view kMainTitle = "Velmor Desktop";

// What set-up hands the start-up besides the application and its shutdown token.
struct LocalServerSetup {
  const app_config::WebUi* web_ui = nullptr;
  // The routers to merge, in their order (the local API's, then the personal runtimes').
  std::function<std::vector<Router>()> routers;
  FrameBackends frame_backends;
  LocalChatHandOver local_chat;
  ProbeOptions probes;
};

// The start-up task; it ends once `main` exists (or failed), the server going on in a task of its own.
base::rt::Task<void> start_local_server(std::shared_ptr<platform::ui::Application> app,
                                        base::rt::CancellationToken shutdown, LocalServerSetup setup);

// Checks the embedded UI, binds, fills the two origins, shares the record and serves the router until the
// token is cancelled; the bound port, or what failed (nothing is bound then).
base::rt::Task<std::expected<std::uint16_t, std::string>> serve_local(LocalServerState state,
                                                                     base::rt::CancellationToken shutdown,
                                                                     std::vector<Router> routers);

// Serves until the token is cancelled; an error is logged.
base::rt::Task<void> serve_task(boost::asio::ip::tcp::acceptor listener, Router router,
                                base::rt::CancellationToken shutdown);

// The page `main` shows when the server could not start.
std::string ui_failed_page(std::string_view error);

// The remote-debugging arguments for a `VELMOR_CDP_PORT` value: none when it is unset or blank.
std::vector<std::string> cdp_browser_args(std::optional<std::string_view> value);

// Creates `main` on the main loop, hidden, then shows and focuses it.
void open_main_window(std::shared_ptr<platform::ui::Application> app, platform::ui::WindowContent content,
                      std::string shell_origin, std::string boot_token);

}  // namespace desktop::server
