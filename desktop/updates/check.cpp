/*
 * Turns the stored feed setting into one of three kinds of feed, asks that feed once and records
 * the answer. A folder is read on a blocking thread, while a URL or the platform goes through the
 * updater under one time limit. The query leaves the status alone; check_for_update wraps it and
 * carries the answer into the status, the announcement and the log. The config lock is taken for
 * short reads and released before the network is used, and held longer just to save a cleared
 * dismissal.
 */
#include "desktop/updates/check.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/net/http_client.hpp"
#include "base/net/url.hpp"
#include "base/rt/blocking.hpp"
#include "base/rt/select.hpp"
#include "base/text/time.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/updates/format.hpp"
#include "desktop/updates/local_feed.hpp"
#include "desktop/updates/updater.hpp"
#include "edge-core/velmor/client.hpp"
#include "platform/ui/app.hpp"

namespace desktop::commands {
namespace {

// The lock ends with this coroutine and the caller gets a copy of the text, so platform_endpoint
// holds no config lock during its request.
base::rt::Task<std::string> base_url(const std::shared_ptr<state::EdgeState>& state) {
  auto config = co_await state->config.lock();
  co_return config->current.settings.velmor_base_url;
}

base::rt::Task<std::string> platform_endpoint(const std::shared_ptr<state::EdgeState>& state) {
  const auto base = co_await base_url(state);
  const auto api = co_await edge::velmor::platform_config(base);
  co_return updates::platform_feed_url(api);
}

}  // namespace

UpdateFeed parse_update_feed(std::string_view text) {
  const auto trimmed = base::text::trim(text);
  if (trimmed.empty()) return PlatformFeed{};
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return UrlFeed{std::string(trimmed)};
  return FolderFeed{std::string(trimmed)};
}

base::rt::Task<std::string> update_feed_setting(std::shared_ptr<state::EdgeState> state) {
  auto config = co_await state->config.lock();
  co_return config->current.settings.update_feed;
}

base::rt::Task<UpdateFeed> resolved_update_feed(std::shared_ptr<state::EdgeState> state) {
  const auto setting = co_await update_feed_setting(std::move(state));
  co_return parse_update_feed(setting);
}

// Placeholders in the address are left as they are; the updater fills them in.
base::rt::Task<std::expected<std::string, std::string>> updater_endpoint(std::shared_ptr<state::EdgeState> state,
                                                                         UpdateFeed feed) {
  if (const auto* url = std::get_if<UrlFeed>(&feed)) co_return url->url;
  if (std::holds_alternative<FolderFeed>(feed)) co_return std::unexpected(std::string(text::kFolderHasNoEndpoint));
  auto endpoint = co_await platform_endpoint(state);
  co_return endpoint;
}

base::rt::Task<std::optional<std::uint16_t>> probe_platform_feed(AppPtr app, std::shared_ptr<state::EdgeState> state) {
  // (Each await its own statement: temporaries around an await are not safe with this compiler.)
  const auto endpoint = co_await platform_endpoint(state);
  const auto version = updates::running_version(*app);
  // This request bypasses the updater, so the placeholders have to be filled in here.
  const auto url = updates::fill_endpoint(endpoint, version);
  base::net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(10);
  base::net::HttpClient client(options);
  base::net::HttpRequest request;
  request.url = url;
  auto response = co_await client.send(std::move(request));
  // No answer gives an empty result, while an error status such as 500 is still returned as a
  // status; the caller looks for 404 alone.
  if (!response) co_return std::nullopt;
  co_return response->status();
}

namespace {

// The endpoint, the updater and its answer, and the probe after a platform's failure.
base::rt::Task<std::expected<UpdateFeedAnswer, std::string>> ask_remote_feed(AppPtr app,
                                                                           std::shared_ptr<state::EdgeState> state,
                                                                           UpdateFeed feed) {
  auto endpoint = co_await updater_endpoint(state, feed);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // Parsed before the updater sees it, so a malformed address such as one with a space in its host
  // gets its own message.
  if (auto url = base::net::Url::parse(*endpoint); !url)
    co_return std::unexpected(updates::say(text::kInvalidFeedUrl, base::net::message(url.error())));
  auto builder = updates::updater_builder(*app);
  if (auto set = builder.endpoints({*endpoint}); !set) co_return std::unexpected(updates::say(text::kUpdaterEndpoints, set.error()));
  auto updater = builder.build();
  if (!updater) co_return std::unexpected(updater.error());
  auto checked = co_await updater->check();
  // Two layers: the outer one tells whether the check worked, the inner one whether there is a
  // newer release.
  if (checked) {
    if (!*checked) co_return UpToDate{};
    co_return Offered{std::move((*checked)->info)};
  }
  // The probe tells a platform that publishes no desktop releases (404) from one that failed; a platform that
  // did not answer at all is not asked again.
  if (std::holds_alternative<PlatformFeed>(feed) && checked.error().no_release_json && !checked.error().no_answer) {
    const auto status = co_await probe_platform_feed(app, state);
    if (status == std::optional<std::uint16_t>(404)) co_return NotPublished{};
  }
  // The updater's text is returned even when the probe ran: a platform answering 500 is reported
  // by its first failure, not by the probe's status.
  co_return std::unexpected(checked.error().text);
}

}  // namespace

base::rt::Task<std::expected<UpdateFeedAnswer, std::string>> query_update_feed(AppPtr app,
                                                                               std::shared_ptr<state::EdgeState> state) {
  const auto feed = co_await resolved_update_feed(state);
  const auto version = updates::running_version(*app);
  if (const auto* folder = std::get_if<FolderFeed>(&feed)) {
    // Captures copies, because the closure runs on another thread.
    auto read = [path = folder->path, version] { return updates::check_local_feed(path, version); };
    auto checked = co_await base::rt::spawn_blocking(std::move(read));
    // Unwrapped from the outside in: the blocking job itself failed, the folder could not be
    // checked, nothing newer was found, or an update is there.
    if (!checked) co_return std::unexpected(updates::say(text::kCheckJoin, checked.error().message()));
    if (!*checked) co_return std::unexpected(checked->error());
    if (!**checked) co_return UpToDate{};
    co_return Offered{std::move(***checked)};
  }
  // Everything the network part waits for (where the platform's API lives, the manifest, the probe) shares the
  // check's time.
  const auto limit = updates::check_time_limit(*app);
  // One limit covers the whole chain, so a slow step leaves less time for the next and the probe's
  // own 10 s cannot extend it.
  auto asked = co_await base::rt::timeout(limit, ask_remote_feed(app, state, feed));
  if (!asked) co_return std::unexpected(updates::no_answer_text(limit));
  co_return std::move(*asked);
}

base::rt::Task<std::expected<std::optional<records::UpdateInfo>, std::string>> check_for_update(
    AppPtr app, std::shared_ptr<state::EdgeState> state, updates::UpdateCheckReason reason) {
  updates::UpdateStatus status(*state);
  // A download under way or waiting to be installed: nothing is asked, changed or logged.
  if (status.is_downloading_or_downloaded()) co_return status.pending_version();
  const auto name = updates::reason_name(reason);
  auto answer = co_await query_update_feed(app, state);
  // Recorded once the query has returned, for failures as well as answers; the early return above
  // leaves the last check's time as it was.
  status.record_check(base::text::now_utc());
  if (!answer) {
    // The setters report whether to announce, so the announcement follows their result and not
    // every check.
    if (status.set_check_failed(answer.error())) state::announce_update_status(*state);
    base::log::warn(updates::kLogTarget, updates::say(text::kLogFailed, name, answer.error()));
    co_return std::unexpected(answer.error());
  }
  if (std::holds_alternative<NotPublished>(*answer)) {
    if (status.set_no_feed()) state::announce_update_status(*state);
    base::log::info(updates::kLogTarget, updates::say(text::kLogNoFeed, name));
    co_return std::nullopt;
  }
  std::optional<records::UpdateInfo> found;
  if (auto* offered = std::get_if<Offered>(&*answer)) found = std::move(offered->update);
  std::string dismissed;
  {
    // Copied in a block of its own, so the lock is free again before the branch below takes it.
    auto config = co_await state->config.lock();
    dismissed = config->current.update_dismissed_version;
  }
  // Asking by hand overrides a dismissal of the version found. With 0.4.0 dismissed and 0.4.0 on
  // offer, a manual check clears it, while a periodic one keeps it.
  if (reason == updates::UpdateCheckReason::Manual && found && !dismissed.empty() && dismissed == found->version) {
    auto config = co_await state->config.lock();
    config->current.update_dismissed_version.clear();
    // The lock stays held during the save, so no other holder can change the config while it is
    // being written.
    auto saved = co_await state::persist::save_config(state->paths, *config);
    // Returns before the result is applied, so the status keeps its earlier state and no result is
    // logged.
    if (!saved) co_return std::unexpected(saved.error());
  }
  // Gets the dismissal as read earlier together with the reason, since a dismissed version is
  // shown after a manual check but not after an automatic one.
  if (status.apply_check_result(found, reason, dismissed)) state::announce_update_status(*state);
  base::log::info(updates::kLogTarget, updates::say(text::kLogResult, name,
                                                    found ? std::string_view(found->version) : text::kUpToDate));
  // A dismissed version is returned too; the dismissal affects the status, not the answer.
  co_return found;
}

}  // namespace desktop::commands
