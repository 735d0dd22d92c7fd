// The agents' application grants routes, and the list of the agents in "node.json".
#pragma once

#include "desktop/server/http.hpp"

namespace desktop::edge_api {

// Registers them into `router`, as the local edge API's router does.
void add_grant_routes(server::Router& router);

}  // namespace desktop::edge_api
