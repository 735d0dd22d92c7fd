// The first-run flag, kept in "node.json", start with the session, which lives only in the session's autostart
// entry and is asked afresh at every read, and quitting the desktop.
#include "desktop/edge_api/first_run_routes.hpp"

#include "desktop/edge_api/handler.hpp"
#include "desktop/records/inputs.hpp"
#include "desktop/state/edge_state.hpp"
#include "platform/ui/app.hpp"

namespace desktop::edge_api {
namespace {

constexpr std::string_view kAutostartFailed = "autostart: ";

// Both replies hold a single member, so a value writes them as their records would.
Response done_reply(bool done) { return server::json_reply(base::json::Object{{"done", done}}); }
Response enabled_reply(bool enabled) { return server::json_reply(base::json::Object{{"enabled", enabled}}); }

base::rt::Task<Response> get_first_run(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  bool done = false;
  {
    auto config = co_await desktop->edge->config.lock();
    done = config->current.desktop_first_run_done;
  }
  co_return done_reply(done);
}

base::rt::Task<Response> set_first_run(Request& request) {
  auto body = co_await server::extract::json<records::FirstRunStatus>(request);
  if (!body) co_return Response::rejection(body.error());
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  auto config = co_await desktop->edge->config.lock();
  // A failed save keeps the new flag in memory; the next save that succeeds writes it.
  config->current.desktop_first_run_done = body->done;
  auto saved = co_await state::persist::save_config(desktop->edge->paths, *config);
  if (!saved) co_return server::text_reply(500, saved.error());
  co_return done_reply(body->done);
}

base::rt::Task<Response> get_autostart(Request& request) {
  const auto& state = server_state(request);
  if (auto refused = server::boot_cookie_refusal(state, request)) co_return std::move(*refused);
  auto app = server::desktop_app(state);
  if (!app) co_return std::move(app.error());
  // An entry that cannot be looked at counts as no entry.
  co_return enabled_reply((*app)->autostart().is_enabled().value_or(false));
}

base::rt::Task<Response> set_autostart(Request& request) {
  auto body = co_await server::extract::json<records::AutostartBody>(request);
  if (!body) co_return Response::rejection(body.error());
  const auto& state = server_state(request);
  if (auto refused = server::boot_cookie_refusal(state, request)) co_return std::move(*refused);
  auto app = server::desktop_app(state);
  if (!app) co_return std::move(app.error());
  auto& autostart = (*app)->autostart();
  auto done = body->enabled ? autostart.enable() : autostart.disable();
  if (!done) co_return server::text_reply(502, std::string(kAutostartFailed) + done.error());
  co_return enabled_reply(body->enabled);
}

// Quitting from the page, for a desktop whose tray shows no icon to quit from: 204, and once that answer is
// written, the exit request the tray's "Quit" makes.
base::rt::Task<Response> quit(Request& request) {
  const auto& state = server_state(request);
  if (auto refused = server::boot_cookie_refusal(state, request)) co_return std::move(*refused);
  auto app = server::desktop_app(state);
  if (!app) co_return std::move(app.error());
  Response done = Response::empty(204);
  done.keep = std::shared_ptr<const void>(nullptr, [app = std::move(*app)](const void*) { app->exit(0); });
  co_return done;
}

}  // namespace

void add_first_run_routes(server::Router& router) {
  router.route("GET", "/edge/first-run", get_first_run);
  router.route("POST", "/edge/first-run", set_first_run);
  router.route("GET", "/edge/autostart", get_autostart);
  router.route("POST", "/edge/autostart", set_autostart);
  router.route("POST", "/edge/quit", quit);
}

}  // namespace desktop::edge_api
