#include "desktop/server/routes.hpp"

#include "desktop/server/boot_script.hpp"
#include "desktop/server/connect.hpp"
#include "desktop/server/guards.hpp"
#include "desktop/server/proxy/frame_boot.hpp"
#include "desktop/server/proxy/frames.hpp"
#include "desktop/server/proxy/reverse_proxy.hpp"
#include "desktop/server/ui.hpp"

namespace desktop::server {

namespace {

using Stated = base::rt::Task<Response> (*)(const LocalServerState&, Request&);

// A handler of the state the router carries (which outlives every request). Not a coroutine of its own: the
// handler's task is the request's, one frame less on every request.
template <Stated F>
base::rt::Task<Response> with_state(Request& request) {
  return F(request.state<LocalServerState>(), request);
}

}  // namespace

Router local_router(std::shared_ptr<const LocalServerState> state, std::vector<Router> mounted) {
  Router r;
  r.route("GET", kDesktopBootPath, with_state<serve_desktop_boot_js>);
  r.route("GET", proxy::kFrameBootPath, with_state<proxy::serve_generated_frame_boot_js>);
  r.route("GET", proxy::kFrameOpenPath, with_state<proxy::open_generated_frame>);
  r.route("GET", kConnectPath, with_state<edge_connect_page>);
  r.route("POST", kConnectPath, with_state<edge_connect_submit>);
  for (auto& m : mounted) r.merge(std::move(m));
  // The platform's route families, every method and websocket upgrades included.
  for (std::string_view family : {"/api/{*path}", "/auth/{*path}", "/v1", "/v1/{*path}", "/published-chat/{*path}",
                                  "/apps/{*path}"}) {
    r.route("", family, with_state<proxy::reverse_proxy>);
  }
  r.fallback(with_state<serve_ui>);
  r.layer(guard_layer());
  r.with_state(std::move(state));
  return r;
}

}  // namespace desktop::server
