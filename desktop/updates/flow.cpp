/*
 * Carries an update from its current state to a running new version. run_install checks the feed
 * when the state is idle, claims the download, confirms that the folder can be written, prepares
 * the services and hands over to install_downloaded. The download passes between these stages
 * through the update status, where one stage parks it and the next takes it out. The order
 * matters: the folder test comes before the services are touched, and an install that reports an
 * error has them restored before it is announced.
 */
#include "desktop/updates/flow.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/net/url.hpp"
#include "base/rt/blocking.hpp"
#include "base/rt/select.hpp"
#include "desktop/commands/service_control.hpp"
#include "desktop/updates/check.hpp"
#include "desktop/updates/format.hpp"
#include "desktop/updates/local_feed.hpp"
#include "desktop/updates/status.hpp"
#include "desktop/updates/updater.hpp"
#include "edge-core/velmor/client.hpp"
#include "platform/ui/app.hpp"

namespace desktop::updates {
namespace {

namespace fs = std::filesystem;

// Each empty slot is filled on its own, so an application may keep just one step of its own and
// still get the product's others.
InstallSteps steps_of(const platform::ui::Application& app) {
  InstallSteps steps;
  if (auto kept = app.try_state<InstallSteps>()) steps = *kept;
  if (!steps.prepare) steps.prepare = commands::prepare_update_install;
  if (!steps.restore) steps.restore = commands::restore_services_after_failed_update;
  if (!steps.install) steps.install = install_update;
  return steps;
}

// A refused install fails the known update (kept for later) and stops nothing.
std::expected<void, std::string> refuse_if_not_installable(state::EdgeState& state, const records::UpdateInfo& update) {
  auto allowed = ensure_installable();
  if (allowed) return {};
  // The failed state carries the update along, so a later run_install can begin its download again
  // without a new check.
  UpdateStatus(state).set_state(state::UpdateFailed{allowed.error(), update});
  state::announce_update_status(state);
  return allowed;
}

}  // namespace

// Tests the folder and not the executable, because the replacement puts new entries beside it.
std::expected<void, std::string> ensure_installable() {
  auto dir = current_exe_dir();
  if (!dir) return std::unexpected(dir.error());
  if (::access(dir->c_str(), W_OK) != 0) return std::unexpected(say(text::kNotWritable, dir->string()));
  return {};
}

// Asks about the folder again, since its rights may have changed since the download began. For a
// remote release, the new instance is started only after the replacement succeeded.
std::expected<void, std::string> install_update(const state::DownloadedUpdate& downloaded) {
  if (auto allowed = ensure_installable(); !allowed) return allowed;
  if (const auto* local = std::get_if<state::LocalFolderDownload>(&downloaded))
    return install_from_local_feed(local->folder);
  const auto& remote = std::get<state::RemoteDownload>(downloaded);
  auto exe = current_exe();
  if (!exe) return std::unexpected(exe.error());
  std::error_code ec;
  const auto mode = fs::status(*exe, ec).permissions();
  base::fs::ReplaceOptions options;
  // Keeps the twelve permission bits of the present executable, so 0750 stays 0750. When its
  // status cannot be read, 0755 still leaves the new file runnable.
  options.mode = ec ? 0755 : static_cast<unsigned>(mode) & 07777;
  auto pending = base::fs::prepare_replacement(*exe, remote.bytes ? *remote.bytes : std::string(), options);
  if (!pending) return std::unexpected(pending.error().message());
  bool had_backup = false;
  if (auto put = replace_keeping_backup(*exe, *pending, had_backup); !put) return put;
  return relaunch_from(exe->parent_path());
}

// A folder feed yields its path with nothing downloaded, a URL feed is asked as given, and
// otherwise the address comes from the platform's configuration. This writes only the progress;
// moving the state on is left to the caller.
base::rt::Task<std::expected<state::DownloadedUpdate, std::string>> download_update(
    AppPtr app, std::shared_ptr<state::EdgeState> state) {
  const auto feed = co_await commands::resolved_update_feed(state);
  if (const auto* folder = std::get_if<commands::FolderFeed>(&feed))
    co_return state::DownloadedUpdate(state::LocalFolderDownload{folder->path});
  std::string endpoint;
  if (const auto* url = std::get_if<commands::UrlFeed>(&feed)) {
    endpoint = url->url;
  } else {
    // The address is copied out in its own scope, so the configuration lock is released before the
    // next await.
    std::string base;
    {
      auto config = co_await state->config.lock();
      base = config->current.settings.velmor_base_url;
    }
    const auto api = co_await edge::velmor::platform_config(edge::velmor::trim_base_url(base));
    endpoint = platform_feed_url(api);
  }
  if (auto url = base::net::Url::parse(endpoint); !url)
    co_return std::unexpected(say(commands::text::kInvalidFeedUrl, base::net::message(url.error())));
  auto builder = updater_builder(*app);
  if (auto set = builder.endpoints({endpoint}); !set)
    co_return std::unexpected(say(commands::text::kUpdaterEndpoints, set.error()));
  auto updater = builder.build();
  if (!updater) co_return std::unexpected(updater.error());
  auto release = co_await updater->check();
  if (!release) co_return std::unexpected(release.error().text);
  // An empty answer means the feed offers nothing newer. That is no error for a check, but here an
  // update was expected.
  if (!*release) co_return std::unexpected(std::string(text::kNoLongerAvailable));
  // Whatever the feed offers now is downloaded; the progress handle is the callbacks' own copy.
  UpdateProgress progress(*state);
  ChunkCallback on_chunk = [progress](std::uint64_t n, std::optional<std::uint64_t> total) mutable {
    progress.add_downloaded(n, total);
  };
  std::function<void()> on_done = [progress]() mutable { progress.mark_done(); };
  auto bytes = co_await updater->download((*release)->remote, std::move(on_chunk), std::move(on_done));
  if (!bytes) co_return std::unexpected(bytes.error());
  // The bytes are shared and immutable, so copies of the downloaded update, such as the one the
  // install job captures, use the same buffer.
  co_return state::DownloadedUpdate(
      state::RemoteDownload{(*release)->remote, std::make_shared<const std::string>(std::move(*bytes))});
}

// Folds a timeout and a download error into one result, so both end in the same failed state with
// the update kept.
base::rt::Task<std::expected<void, std::string>> download_with_deadline(records::UpdateInfo update, AppPtr app,
                                                                        std::shared_ptr<state::EdgeState> state) {
  UpdateStatus status(*state);
  status.progress().set(records::UpdateProgress{});
  auto outcome = co_await base::rt::timeout(kDownloadLimit, download_update(app, state));
  std::expected<state::DownloadedUpdate, std::string> downloaded = std::unexpected(std::string());
  if (!outcome) {
    // Rounds up to whole minutes: 1800 s gives 1859 / 60 = 30, and a limit of 90 s would give 2
    // instead of 1.
    const auto minutes = (kDownloadLimit.count() + 59) / 60;
    downloaded = std::unexpected(say(text::kDownloadTimedOut, minutes));
  } else {
    downloaded = std::move(*outcome);
  }
  if (downloaded) {
    // Moving the value out leaves the expected holding a value, so the later tests of `downloaded`
    // still see success.
    status.set_state(state::UpdateDownloaded{update, std::move(*downloaded)});
  } else {
    status.set_state(state::UpdateFailed{downloaded.error(), update});
  }
  status.progress().set(std::nullopt);
  // Only a failure is announced here; after a success run_install goes straight on to the install.
  if (!downloaded) {
    state::announce_update_status(*state);
    co_return std::unexpected(downloaded.error());
  }
  co_return std::expected<void, std::string>{};
}

base::rt::Task<std::expected<void, std::string>> install_downloaded(AppPtr app,
                                                                    std::shared_ptr<state::EdgeState> state) {
  UpdateStatus status(*state);
  // Taking the download removes it from the status, so a second call finds nothing to install.
  auto taken = status.take_downloaded();
  if (!taken) co_return std::unexpected(std::string(text::kNoDownloadedUpdate));
  {
    auto config = co_await state->config.lock();
    config->current.update_dismissed_version.clear();
    // Saved under the same lock as the change. A failed save is only logged, because the dismissal
    // must not stop an install.
    auto saved = co_await state::persist::save_config(state->paths, *config);
    if (!saved) base::log::warn(kLogTarget, say(text::kClearDismissedFailed, saved.error()));
  }
  status.progress().set(records::UpdateProgress{0, std::nullopt, true, true});
  const auto steps = steps_of(*app);
  // The job owns copies of the step and the download, so it needs nothing from this coroutine's
  // frame while it runs on a blocking thread.
  auto job = [install = steps.install, downloaded = taken->second] { return install(downloaded); };
  auto installed = co_await base::rt::spawn_blocking(std::move(job));
  if (!installed) co_return std::unexpected(say(text::kInstallJoin, installed.error().message()));
  if (!*installed) {
    status.set_state(state::UpdateFailed{installed->error(), taken->first});
    status.progress().set(std::nullopt);
    // The services are brought back before the failure is announced and returned.
    co_await steps.restore(*state);
    state::announce_update_status(*state);
    co_return std::unexpected(installed->error());
  }
  app->exit(0);
  co_return std::expected<void, std::string>{};
}

base::rt::Task<std::expected<void, std::string>> run_install(AppPtr app, std::shared_ptr<state::EdgeState> state) {
  UpdateStatus status(*state);
  // Only an idle state needs a check; the other states already say whether there is something to
  // install.
  if (status.snapshot().state == "idle") {
    auto checked = co_await commands::check_for_update(app, state, UpdateCheckReason::Manual);
    if (!checked) co_return std::unexpected(checked.error());
  }
  // Claims the download: of two callers at once, one gets the update and the other
  // AlreadyDownloading.
  auto begun = status.begin_download();
  if (begun) {
    if (auto allowed = refuse_if_not_installable(*state, *begun); !allowed) co_return allowed;
    if (auto downloaded = co_await download_with_deadline(*begun, app, state); !downloaded) co_return downloaded;
  } else if (begun.error() == BeginDownloadError::AlreadyDownloading) {
    co_return std::unexpected(std::string(text::kAlreadyDownloading));
  } else if (begun.error() == BeginDownloadError::NoUpdate) {
    co_return std::unexpected(std::string(text::kNoUpdate));
  } else if (auto pending = status.pending_version()) {
    // Reached when the update was downloaded earlier: no new download, but the folder is still
    // tested before any service stops.
    if (auto allowed = refuse_if_not_installable(*state, *pending); !allowed) co_return allowed;
  }
  const auto steps = steps_of(*app);
  // A failed preparation returns before the download is taken from the status, so it stays
  // downloaded for another try.
  if (auto prepared = co_await steps.prepare(*state); !prepared) co_return prepared;
  co_return co_await install_downloaded(app, state);
}

}  // namespace desktop::updates
