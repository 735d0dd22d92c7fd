#pragma once
// The Codex command-line runtime's versions and the registry's release record that its updater checks.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "edge-core/personal_runtimes/store.hpp"

namespace edge::personal_runtimes::codex_runtime {

using personal_runtimes::RuntimeVersion;
using personal_runtimes::to_string;

// The first run of digits and dots in `text` that holds two or three numbers ("codex-cli 0.147.0" gives
// 0.147.0, "1.2" gives 1.2.0); none when no run does.
std::optional<RuntimeVersion> parse_version(std::string_view text);
// Only a text that is exactly "major.minor.patch" without leading zeros, white space around it allowed.
std::optional<RuntimeVersion> parse_release_version(std::string_view text);

// The package registry's answer for the newest release; only the version is read.
struct PackageRelease {
  std::string version;
  static base::json::Result<PackageRelease> from_json(std::string_view bytes);
};

inline constexpr std::string_view kInvalidReleaseVersion = "invalid Codex release version";

// The release version of a registry answer: the reader's error text when the body is no release record,
// kInvalidReleaseVersion when its version is not one the updater installs.
std::expected<RuntimeVersion, std::string> release_version(std::string_view body);

}  // namespace edge::personal_runtimes::codex_runtime
