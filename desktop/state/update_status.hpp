// Where the self-update stands, as the shared state keeps it. The update flow moves it along (through
// desktop/updates/status.hpp); the shell only reads it (the tray's update entry, the install on quit).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/text/time.hpp"
#include "desktop/records/updates.hpp"

namespace desktop::state {

// A release found on the network feed, as the updater needs it again to install it.
struct RemoteRelease {
  std::string version;
  std::string url;
  // The signature file's text (minisign format), as the feed gave it base64-encoded.
  std::string signature;
};

// What a finished download leaves for the install: the checked bytes of a release, or the local update folder
// the install reads itself. The bytes are shared so that reading the state never copies them.
struct RemoteDownload {
  RemoteRelease release;
  std::shared_ptr<const std::string> bytes;
};
struct LocalFolderDownload {
  std::string folder;
};
using DownloadedUpdate = std::variant<RemoteDownload, LocalFolderDownload>;

struct UpdateIdle {};
struct UpdateNoFeed {};
struct UpdateAvailable {
  records::UpdateInfo update;
};
struct UpdateDownloading {
  records::UpdateInfo update;
};
struct UpdateDownloaded {
  records::UpdateInfo update;
  DownloadedUpdate downloaded = LocalFolderDownload{};
};
struct UpdateFailed {
  std::string error;
  std::optional<records::UpdateInfo> update;
};

using UpdateState = std::variant<UpdateIdle, UpdateNoFeed, UpdateAvailable, UpdateDownloading, UpdateDownloaded,
                                 UpdateFailed>;

struct UpdateStatus {
  UpdateState state = UpdateIdle{};
  // Whether the available update was already announced to the user; meaningful only while available.
  bool announced = false;
  // When the last check that asked the feed ended, whatever its outcome; none before the first.
  std::optional<base::text::Timestamp> last_check;
};

}  // namespace desktop::state
