// The local server's router, assembled in its fixed order around one state.
#pragma once

#include <memory>
#include <vector>

#include "desktop/server/http.hpp"
#include "desktop/server/state.hpp"

namespace desktop::server {

// The boot script, the connect pages, the routers set-up hands over (the local API's, then the personal
// runtimes'), the embedded UI as the fallback and the request guard around everything.
Router local_router(std::shared_ptr<const LocalServerState> state, std::vector<Router> mounted);

}  // namespace desktop::server
