// Where the self-update stands, as the shared state keeps it. The update flow moves it along; the shell only
// reads it (the tray's update entry, the install on quit).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "desktop/records/updates.hpp"

namespace desktop::state {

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
};
struct UpdateFailed {
  std::string error;
  std::optional<records::UpdateInfo> update;
};

using UpdateState = std::variant<UpdateIdle, UpdateNoFeed, UpdateAvailable, UpdateDownloading, UpdateDownloaded,
                                 UpdateFailed>;

struct UpdateStatus {
  UpdateState state = UpdateIdle{};
  // Whether the available update was already announced to the user.
  bool announced = false;
};

}  // namespace desktop::state
