// The self-update routes: check, status, progress, download, install and preferences.
#pragma once

#include "desktop/server/http.hpp"

namespace desktop::edge_api {

// Registers them into `router`, as the local edge API's router does.
void add_update_routes(server::Router& router);

}  // namespace desktop::edge_api
