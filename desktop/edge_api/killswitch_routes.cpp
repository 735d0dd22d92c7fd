// The kill switch: GET reads the desktop's own pause state, POST runs the one pause operation with the body's
// `paused` and answers it back, or 500 with every failure the operation collected.
#include "desktop/edge_api/killswitch_routes.hpp"

#include "desktop/commands/pause.hpp"
#include "desktop/edge_api/handler.hpp"
#include "desktop/records/inputs.hpp"

namespace desktop::edge_api {
namespace {

Response paused_reply(bool paused) { return server::json_reply(base::json::Object{{"paused", paused}}); }

base::rt::Task<Response> get_killswitch(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  co_return paused_reply(co_await commands::is_paused(*desktop->edge));
}

base::rt::Task<Response> set_killswitch(Request& request) {
  auto body = co_await server::extract::json<records::KillBody>(request);
  if (!body) co_return Response::rejection(body.error());
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  auto done = co_await commands::set_paused(*desktop->edge, body->paused);
  if (!done) co_return server::text_reply(500, done.error());
  co_return paused_reply(body->paused);
}

}  // namespace

void add_killswitch_routes(server::Router& router) {
  router.route("GET", "/edge/killswitch", get_killswitch);
  router.route("POST", "/edge/killswitch", set_killswitch);
}

}  // namespace desktop::edge_api
