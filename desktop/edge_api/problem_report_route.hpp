// The problem report route.
#pragma once

#include "desktop/server/http.hpp"

namespace desktop::edge_api {

// Registers them into `router`, as the local edge API's router does.
void add_problem_report_routes(server::Router& router);

}  // namespace desktop::edge_api
