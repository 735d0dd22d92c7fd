#include "desktop/server/proxy/websocket.hpp"

namespace desktop::server::proxy {

base::rt::Task<Response> proxy_websocket(const LocalServerState&, Request&) {
  co_return Response::text(400, std::string(texts::bad_upgrade));
}

}  // namespace desktop::server::proxy
