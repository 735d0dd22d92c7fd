// What the desktop tells the page about updates: the update a check found and the download's progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/describe.hpp"

namespace desktop::records {

// An update that a check found. `body` (the release notes) and `date` are written as null when none.
struct UpdateInfo {
  std::string current_version;
  std::string version;
  std::optional<std::string> body;
  std::optional<std::string> date;

  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// The progress of an update's download; `total` is null while the server has not announced a size.
struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool installing = false;
  bool done = false;

  friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};

const base::json::Record<UpdateInfo>& json_describe(base::json::Tag<UpdateInfo>);
const base::json::Record<UpdateProgress>& json_describe(base::json::Tag<UpdateProgress>);

}  // namespace desktop::records
