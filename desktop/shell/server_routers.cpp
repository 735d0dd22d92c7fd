/*
 * Gathers the edge API's router and the personal runtimes' into one list, built anew on each call.
 */
#include "desktop/shell/server_routers.hpp"

#include "desktop/edge_api/router.hpp"
#include "desktop/runtimes_api/personal_runtimes_api.hpp"

namespace desktop::shell {

std::vector<server::Router> server_routers() {
  std::vector<server::Router> routers;
  routers.push_back(edge_api::router());
  routers.push_back(personal_runtimes_api::router());
  return routers;
}

}  // namespace desktop::shell
