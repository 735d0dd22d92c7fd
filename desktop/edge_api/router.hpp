// The /edge routes that the desktop's web UI calls: one router, built once per server start and mounted by the
// local server next to its own routes, which supplies its state.
//
// Every handler takes its request apart first, in one order: the path parameters, the query, the JSON body;
// the first that does not read answers with its refusal, whatever cookie the request carries. Then comes the
// boot-cookie test (403), then, where a route needs it, the lookup of the desktop (503), then the route's own
// work. Nothing before the route's own work has an effect.
#pragma once

#include "desktop/server/http.hpp"

namespace desktop::edge_api {

server::Router router();

// GET /edge/capabilities: the capability flags of this build.
base::rt::Task<server::Response> get_capabilities(server::Request& request);

}  // namespace desktop::edge_api
