// The serving loop of one connection: head after head, each request routed and its answer written (whole,
// streamed or handed over), until the connection or the server ends; then a graceful close.
#pragma once

#include <memory>

#include "base/rt/task.hpp"
#include "desktop/server/connections.hpp"
#include "desktop/server/http.hpp"

namespace desktop::server::detail {

// Serves `conn` on its strand, entered into `registry` for as long as it is open.
base::rt::Task<void> session(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router,
                             std::shared_ptr<Registry> registry);

}  // namespace desktop::server::detail
