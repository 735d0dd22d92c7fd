// Choosing the applications an agent may drive: a search of the running and installed ones, and the file
// dialog for picking any program by hand. Both only answer paths; granting is the grant routes' work.
#include <memory>

#include "base/rt/channel.hpp"
#include "base/text/utf8.hpp"
#include "desktop/edge_api/application_routes.hpp"
#include "desktop/edge_api/handler.hpp"
#include "desktop/records/inputs.hpp"
#include "desktop/records/lists.hpp"
#include "edge-core/computer/app_catalog.hpp"
#include "platform/ui/app.hpp"

namespace desktop::edge_api {

namespace catalog = edge::computer::app_catalog;

platform::ui::FileDialog pick_application_dialog() {
  platform::ui::FileDialog dialog;
  dialog.title = std::string(kPickerTitle);
  dialog.filters.push_back({std::string(kPickerFilter), {}, {"application/x-executable", "application/x-shellscript"}});
  return dialog;
}

namespace {

base::rt::Task<Response> list_applications(Request& request) {
  auto query = server::extract::query<records::ApplicationQuery>(request);
  if (!query) co_return Response::rejection(query.error());
  const auto& state = server_state(request);
  if (auto refused = server::boot_cookie_refusal(state, request)) co_return std::move(*refused);
  // Named: GCC 12 destroys a closure handed to a coroutine as a temporary twice.
  auto scan = [q = std::move(query->q)] {
    return catalog::installed_applications(q ? std::optional<std::string_view>(*q) : std::nullopt);
  };
  auto found = co_await blocking(std::move(scan));
  if (!found) co_return std::move(found.error());
  co_return server::json_reply(base::json::Object{{"applications", records::to_value_app_catalog(*found)}});
}

// The dialog is the framework's own and answers on the main loop; the request waits for that answer without
// holding a thread, however long the user takes.
base::rt::Task<Response> pick_application(Request& request) {
  const auto& state = server_state(request);
  if (auto refused = server::boot_cookie_refusal(state, request)) co_return std::move(*refused);
  auto app = server::desktop_app(state);
  if (!app) co_return std::move(app.error());
  auto [tx, rx] = base::rt::oneshot<std::optional<std::string>>();
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  auto shown = (*app)->dialogs().pick_files(pick_application_dialog(),
                                            [sender](std::optional<std::vector<std::string>> paths) {
                                              std::optional<std::string> picked;
                                              if (paths && !paths->empty()) picked = paths->front();
                                              (void)sender->send(std::move(picked));
                                            });
  if (!shown) co_return server::text_reply(500, shown.error());
  auto answer = co_await rx.recv();
  if (!answer) co_return server::text_reply(500, text::kTaskFailed);
  if (!*answer) co_return Response::empty(204);
  co_return server::json_reply(base::json::Object{{"executable", base::text::decode_lossy(**answer)}});
}

}  // namespace

void add_application_routes(server::Router& router) {
  router.route("GET", "/edge/applications", list_applications);
  router.route("POST", "/edge/pick-application", pick_application);
}

}  // namespace desktop::edge_api
