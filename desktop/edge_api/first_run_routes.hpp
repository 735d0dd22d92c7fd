// The first-run flag, start-with-the-session and quit routes.
#pragma once

#include "desktop/server/http.hpp"

namespace desktop::edge_api {

// Registers them into `router`, as the local edge API's router does.
void add_first_run_routes(server::Router& router);

}  // namespace desktop::edge_api
