/*
 * Builds the router for the /edge paths by passing one router through the route groups, each of
 * which adds its own entries, and answers the capabilities request itself. Handlers reach the
 * server's state through the request, so building the router needs none.
 */
#include "desktop/edge_api/router.hpp"

#include "desktop/app_config/capabilities.hpp"
#include "desktop/edge_api/application_routes.hpp"
#include "desktop/edge_api/first_run_routes.hpp"
#include "desktop/edge_api/handler.hpp"
#include "desktop/edge_api/grant_routes.hpp"
#include "desktop/edge_api/killswitch_routes.hpp"
#include "desktop/edge_api/open_routes.hpp"
#include "desktop/edge_api/problem_report_route.hpp"
#include "desktop/edge_api/run_routes.hpp"
#include "desktop/edge_api/shortcut_routes.hpp"
#include "desktop/edge_api/update_routes.hpp"

namespace desktop::edge_api {

base::rt::Task<Response> get_capabilities(Request& request) {
  // The cookie is the sole condition: the desktop is not looked up, so the flags are served even
  // while it is unavailable.
  if (auto refused = server::boot_cookie_refusal(server_state(request), request)) co_return std::move(*refused);
  co_return server::json_reply(app_config::capabilities_json());
}

server::Router router() {
  server::Router r;
  r.route("GET", "/edge/capabilities", get_capabilities);
  add_grant_routes(r);
  add_application_routes(r);
  add_run_routes(r);
  add_killswitch_routes(r);
  add_shortcut_routes(r);
  add_first_run_routes(r);
  add_open_routes(r);
  add_update_routes(r);
  add_problem_report_routes(r);
  return r;
}

}  // namespace desktop::edge_api
