// The routers that the local server merges beside its own routes, as the desktop mounts them.
#pragma once

#include <vector>

#include "desktop/server/http.hpp"

namespace desktop::shell {

// In this order: the local edge API's, then the personal runtimes'.
std::vector<server::Router> server_routers();

}  // namespace desktop::shell
