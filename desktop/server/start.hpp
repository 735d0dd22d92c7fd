// Bringing the local server up once per process: the probes of the platform, the shared record, the listener on
// 127.0.0.1 with a port of the system's choice and the router served until the shutdown token. The start-up
// hands back the origin and the boot token, for the shell to open `main` on them.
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
class Application;
}

namespace desktop::server {

namespace texts {
inline constexpr std::string_view upstream_ready = "platform upstream ready";
inline constexpr std::string_view proxy_stopped = "local proxy stopped: {}";
inline constexpr std::string_view state_missing = "the desktop state is not managed by the application";
}  // namespace texts

// What set-up hands the start-up besides the application and its shutdown token.
struct LocalServerSetup {
  const app_config::WebUi* web_ui = nullptr;
  // The routers to merge, in their order (the local API's, then the personal runtimes').
  std::function<std::vector<Router>()> routers;
  FrameBackends frame_backends;
  LocalChatHandOver local_chat;
  ProbeOptions probes;
  // Asks for a restart of the application (the settings' restart route); none: the route cannot.
  std::function<void()> restart;
};

// Where the started server serves the web UI: its origin (http://127.0.0.1:<port>) and the boot token of this
// process.
struct LocalServerStarted {
  std::string origin;
  std::string boot_token;
};

// The start-up task; it ends once the server listens (or could not start: what failed), the server going on in
// a task of its own.
base::rt::Task<std::expected<LocalServerStarted, std::string>> start_local_server(
    std::shared_ptr<platform::ui::Application> app, base::rt::CancellationToken shutdown, LocalServerSetup setup);

// Checks the embedded UI, binds, fills the two origins, shares the record and serves the router until the
// token is cancelled; the bound port, or what failed (nothing is bound then).
base::rt::Task<std::expected<std::uint16_t, std::string>> serve_local(LocalServerState state,
                                                                     base::rt::CancellationToken shutdown,
                                                                     std::vector<Router> routers);

// Serves until the token is cancelled; an error is logged.
base::rt::Task<void> serve_task(boost::asio::ip::tcp::acceptor listener, Router router,
                                base::rt::CancellationToken shutdown);

}  // namespace desktop::server
