// The update check: where the feed setting points, one question to that feed, and the check that records its
// answer in the update status, refreshes the tray and writes the log line.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/rt/task.hpp"
#include "desktop/records/updates.hpp"
#include "desktop/state/edge_state.hpp"
#include "desktop/updates/status.hpp"

namespace platform::ui {
class Application;
}

namespace desktop::commands {

using AppPtr = std::shared_ptr<platform::ui::Application>;

// The classified `update_feed` setting: the platform's release feed, an update endpoint, or a local folder.
struct PlatformFeed {
  friend bool operator==(const PlatformFeed&, const PlatformFeed&) = default;
};
struct UrlFeed {
  std::string url;
  friend bool operator==(const UrlFeed&, const UrlFeed&) = default;
};
struct FolderFeed {
  std::string path;
  friend bool operator==(const FolderFeed&, const FolderFeed&) = default;
};
using UpdateFeed = std::variant<PlatformFeed, UrlFeed, FolderFeed>;

namespace text {
inline constexpr std::string_view kInvalidFeedUrl = "invalid update feed URL: {}";
inline constexpr std::string_view kUpdaterEndpoints = "updater endpoints: {}";
inline constexpr std::string_view kCheckJoin = "update check join: {}";
inline constexpr std::string_view kFolderHasNoEndpoint = "a local update folder has no updater endpoint";
inline constexpr std::string_view kLogNoFeed = "update check ({}): platform does not publish desktop updates";
inline constexpr std::string_view kLogFailed = "update check ({}) failed: {}";
inline constexpr std::string_view kLogResult = "update check ({}): {}";
inline constexpr std::string_view kUpToDate = "up to date";
}  // namespace text

// Blank: the platform; "http://" or "https://" (exactly): a URL; anything else: a folder. Trimmed of Unicode
// white space first.
UpdateFeed parse_update_feed(std::string_view text);
// The setting as stored (untrimmed).
base::rt::Task<std::string> update_feed_setting(std::shared_ptr<state::EdgeState> state);
base::rt::Task<UpdateFeed> resolved_update_feed(std::shared_ptr<state::EdgeState> state);

// What one question to the feed answers.
struct UpToDate {};
struct NotPublished {};  // the platform's feed answered 404: it publishes no desktop updates
struct Offered {
  records::UpdateInfo update;
};
using UpdateFeedAnswer = std::variant<UpToDate, NotPublished, Offered>;

// Asks the configured feed once; reads and changes nothing else.
base::rt::Task<std::expected<UpdateFeedAnswer, std::string>> query_update_feed(AppPtr app,
                                                                               std::shared_ptr<state::EdgeState> state);
// The endpoint handed to the updater: the URL as configured, or the platform's release feed template.
base::rt::Task<std::expected<std::string, std::string>> updater_endpoint(std::shared_ptr<state::EdgeState> state,
                                                                         UpdateFeed feed);
// The platform's release feed, asked directly (10 s): its status, or none without an answer.
base::rt::Task<std::optional<std::uint16_t>> probe_platform_feed(AppPtr app, std::shared_ptr<state::EdgeState> state);

// The check: the update on offer, none, or the failure text. While downloading or downloaded it answers with
// that update at once.
base::rt::Task<std::expected<std::optional<records::UpdateInfo>, std::string>> check_for_update(
    AppPtr app, std::shared_ptr<state::EdgeState> state, updates::UpdateCheckReason reason);

}  // namespace desktop::commands

namespace desktop::updates {
using commands::check_for_update;
}  // namespace desktop::updates
