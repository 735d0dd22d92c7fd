// The self-update as the page sees it: the manual check, the status record behind the banner, the download's
// progress, and the user's preferences (dismissed version, the updated acknowledgement, automatic checks, the feed).
#include "desktop/edge_api/update_routes.hpp"

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/commands/service_control.hpp"
#include "desktop/commands/update_feed_setting.hpp"
#include "desktop/edge_api/handler.hpp"
#include "desktop/records/inputs.hpp"
#include "desktop/state/window_services.hpp"
#include "desktop/updates/check.hpp"
#include "desktop/updates/status.hpp"
#include "desktop/state/edge_state.hpp"
#include "desktop/updates/desktop_status.hpp"
#include "desktop/updates/flow.hpp"
#include "desktop/updates/preferences.hpp"
#include "edge-core/version.hpp"

namespace desktop::edge_api {
namespace {

namespace json = base::json;

// Sent with a 400 when the version is empty once trimmed, so a version of spaces gets it too.
constexpr std::string_view kVersionRequired = "version is required";
constexpr std::string_view kAlreadyDownloading = "an update is already downloading";
constexpr std::string_view kNothingToDownload = "no update is waiting to be downloaded";
// Sent when the application has no install service to call, before any download or preparation is
// tried.
constexpr std::string_view kUpdatesUnavailable = "updates are not available in this build";

Response ok_reply() { return server::json_reply(json::Object{{"ok", true}}); }
Response enabled_reply(bool enabled) { return server::json_reply(json::Object{{"enabled", enabled}}); }

// A record as the page reads it, keys in declared order.
template <class T>
Response declared_reply(const T& record) {
  // Writing can fail, and then the page gets a 500 with the reason. On success the text is sent as
  // written; going through a json::Object would mean building the reply a second time.
  auto written = json::write(record);
  if (!written) return server::text_reply(500, written.error().message);
  return server::json_text_reply(std::move(*written));
}

base::rt::Task<Response> update_status(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  // The running program's version is passed in, so the status is worked out for this build and not
  // from a version kept in the state.
  co_return declared_reply(
      co_await updates::desktop_update_status(*desktop->edge, std::string(edge::program_version())));
}

base::rt::Task<Response> update_progress(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  // UpdateProgress and UpdateStatus are built anew over the shared state in each request. What
  // they report lives in that state, so a temporary here sees the progress of a download that
  // another request started.
  const auto progress = updates::UpdateProgress(*desktop->edge).snapshot();
  co_return server::json_reply(json::Object{{"progress", updates::UpdateProgress::serialize(progress)}});
}

// Serves both GET and POST on the check path, so a GET also runs a real check. The reply waits for
// it to finish, and a failed check becomes a 502 with its error text.
base::rt::Task<Response> update_check(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  auto checked =
      co_await commands::check_for_update(desktop->app, desktop->edge, updates::UpdateCheckReason::Manual);
  if (!checked) co_return server::text_reply(502, checked.error());
  // The reply is read from the state, not from the check: a pending update stays the answer.
  updates::UpdateStatus status(*desktop->edge);
  // Sent on this flag and not on the check's success, so a check that leaves nothing unannounced
  // sends no event.
  if (status.take_unannounced_available()) state::announce_update_status(*desktop->edge);
  // Left at its default when no version is pending; the "available" key is in the reply either
  // way, so the page need not test for its presence.
  json::Value available;
  if (const auto pending = status.pending_version()) available = json::to_value(*pending).value();
  std::string feed = co_await commands::update_feed_setting(desktop->edge);
  co_return server::json_reply(json::Object{{"available", std::move(available)}, {"feed", std::move(feed)}});
}

// Runs detached after the download route's reply, tracked by nobody. A finished download on an idle PC is
// installed at once; otherwise it stays downloaded for a later install.
base::rt::Task<void> update_download_task(std::shared_ptr<platform::ui::Application> app,
                                          std::shared_ptr<state::EdgeState> edge, records::UpdateInfo update) {
  // Nobody awaits this task, so a warning in the log is the only trace of a failure here. The same
  // prefix is used for all three steps, so a failed preparation or install also reads "update
  // download failed".
  auto warn = [](const std::string& error) {
    base::log::warn(kLogTarget, fmt::format("update download failed: {}", error));
  };
  // The application and state are held as shared pointers taken by value, which keeps them alive
  // after the request that started the download is gone.
  auto downloaded = co_await updates::download_with_deadline(std::move(update), app, edge);
  if (!downloaded) co_return warn(downloaded.error());
  // Announced before the idle test, so the page learns of the finished download even when no
  // install follows.
  state::announce_update_status(*edge);
  // Asked only once the download is over, because the PC may have become busy while it ran. When
  // it is not idle, the task ends without an error.
  if (!co_await updates::is_idle(*edge)) co_return;
  // Preparation has to succeed before the installer is started; if it fails, the task stops with a
  // warning and does not install.
  if (auto prepared = co_await commands::prepare_update_install(*edge); !prepared) co_return warn(prepared.error());
  if (auto installed = co_await updates::install_downloaded(app, edge); !installed) warn(installed.error());
}

base::rt::Task<Response> update_download(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  // Called here and not in the detached task, so that a refusal can still be turned into a reply.
  // On success it yields the update that the task then downloads.
  auto begun = updates::UpdateStatus(*desktop->edge).begin_download();
  if (!begun) {
    // Each case returns, and has to: after the switch the code takes the update out of the result,
    // which holds none on an error. A new error value therefore needs its own case here.
    switch (begun.error()) {
      case updates::BeginDownloadError::AlreadyDownloaded:
        // Counts as success because what the page asked for is already there; no second task is
        // started.
        co_return ok_reply();
      case updates::BeginDownloadError::AlreadyDownloading:
        co_return server::text_reply(409, kAlreadyDownloading);
      case updates::BeginDownloadError::NoUpdate:
        co_return server::text_reply(409, kNothingToDownload);
    }
  }
  (void)base::rt::spawn(update_download_task(desktop->app, desktop->edge, std::move(*begun)));
  // Means only that the download was started. How it goes is read from the progress and status
  // routes, since the task's errors do not reach this reply.
  co_return ok_reply();
}

// Install and restart are one operation: the known update downloaded where needed, the PC prepared, the
// installer started. An installer from a release ends the process before this reply can be sent.
base::rt::Task<Response> update_install(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  // Both the services and their install function may be absent, and both are tested before the
  // call.
  auto services = state::window_services(*desktop->app);
  if (!services || !services->run_install) co_return server::text_reply(502, kUpdatesUnavailable);
  // Awaited, unlike the download route's task, so an error from the operation comes back to the
  // page as a 502. The request stays open for as long as the operation takes.
  auto installed = co_await services->run_install(desktop->app, desktop->edge);
  if (!installed) co_return server::text_reply(502, installed.error());
  co_return ok_reply();
}

base::rt::Task<Response> update_dismiss(Request& request) {
  auto body = co_await server::extract::json<records::DismissBody>(request);
  if (!body) co_return Response::rejection(body.error());
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  // Trimmed before the test, so " 1.2.0 " is dismissed as "1.2.0" and "  " is refused. The view is
  // copied into a string for the call, which then does not depend on the request body.
  const std::string_view version = base::text::trim(body->version);
  if (version.empty()) co_return server::text_reply(400, kVersionRequired);
  auto done = co_await updates::dismiss(*desktop->edge, std::string(version));
  if (!done) co_return server::text_reply(502, done.error());
  co_return ok_reply();
}

base::rt::Task<Response> update_updated_ack(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  // Clears the mark in the shared state. There is nothing to look up first, so acknowledging twice
  // gives the same reply as once.
  updates::UpdateStatus(*desktop->edge).set_updated_from(std::nullopt);
  co_return ok_reply();
}

base::rt::Task<Response> get_update_auto_check(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  // Read through the preference on each request and not cached here, so a change made by the POST
  // route is seen by the next GET.
  co_return enabled_reply(co_await updates::auto_check_enabled(*desktop->edge));
}

base::rt::Task<Response> set_update_auto_check(Request& request) {
  auto body = co_await server::extract::json<records::AutoCheckBody>(request);
  if (!body) co_return Response::rejection(body.error());
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  // The reply repeats the requested value only after the change has succeeded; on failure the page
  // gets a 502 and should not take the switch as moved.
  auto done = co_await updates::set_auto_check(*desktop->edge, body->enabled);
  if (!done) co_return server::text_reply(502, done.error());
  co_return enabled_reply(body->enabled);
}

base::rt::Task<Response> get_update_feed(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  std::string feed = co_await commands::update_feed_setting(desktop->edge);
  co_return server::json_reply(json::Object{{"feed", std::move(feed)}});
}

base::rt::Task<Response> set_update_feed(Request& request) {
  auto body = co_await server::extract::json<records::UpdateFeedBody>(request);
  if (!body) co_return Response::rejection(body.error());
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  // The reply carries the value this call returns, not the text that was sent in, so the page
  // shows the setting as it was stored. A refusal is a 400 here, where the other preferences
  // answer 502.
  auto stored = co_await commands::set_update_feed_setting(*desktop->edge, body->feed);
  if (!stored) co_return server::text_reply(400, stored.error());
  co_return server::json_reply(json::Object{{"feed", std::move(*stored)}, {"ok", true}});
}

}  // namespace

// Two handlers are mounted twice: the check under GET and POST, and the install under "install"
// and "restart". A change to either handler affects both of its routes.
void add_update_routes(server::Router& router) {
  router.route("GET", "/edge/update/check", update_check);
  router.route("POST", "/edge/update/check", update_check);
  router.route("GET", "/edge/update/status", update_status);
  router.route("GET", "/edge/update/progress", update_progress);
  router.route("POST", "/edge/update/download", update_download);
  router.route("POST", "/edge/update/install", update_install);
  router.route("POST", "/edge/update/restart", update_install);
  router.route("POST", "/edge/update/dismiss", update_dismiss);
  router.route("POST", "/edge/update/updated-ack", update_updated_ack);
  router.route("GET", "/edge/update/auto-check", get_update_auto_check);
  router.route("POST", "/edge/update/auto-check", set_update_auto_check);
  router.route("GET", "/edge/update/feed", get_update_feed);
  router.route("PUT", "/edge/update/feed", set_update_feed);
}

}  // namespace desktop::edge_api
