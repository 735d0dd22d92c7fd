// The Codex command-line runtime's versions and the registry's release record that its updater checks.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "edge-core/personal_runtimes/environment.hpp"
#include "edge-core/personal_runtimes/store.hpp"

namespace edge::personal_runtimes::codex_runtime {

using personal_runtimes::RuntimeVersion;
using personal_runtimes::to_string;

// The package and where its Linux program lies inside an installed copy.
inline constexpr std::string_view kPackage = "@openai/codex";
inline constexpr std::string_view kPlatformPackage = "codex-linux-x64";
inline constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-musl";
inline constexpr std::string_view kVersionRecord = "current-version.txt";

// "{root}/codex/cli": one folder per installed version and the record of the version in use.
std::filesystem::path cli_folder(const store::RuntimeHomes& homes);
// "{root}/codex/cli/{version}", the npm prefix of that version ("latest" for an install of the newest release).
std::filesystem::path version_folder(const store::RuntimeHomes& homes, std::string_view version_text);
// The program inside a version folder: the platform package's, then the main package's
// "vendor/{target}/bin/codex", whichever is first a regular file with an execute bit.
std::optional<std::filesystem::path> official_executable_path(const std::filesystem::path& version_folder);
// The program of the version named by "current-version.txt"; none when the record is missing, is not exactly
// a version, or its folder holds no program.
std::optional<std::filesystem::path> read_current_version(const store::RuntimeHomes& homes);
// Replaces the record with the version's text (no line end). The error is the file system's text.
std::expected<void, std::string> write_current_version(const store::RuntimeHomes& homes, const RuntimeVersion& version);

// The argument vector that installs a version (or "latest") into its folder: npm never runs the package's
// scripts and never touches a package.json.
std::vector<std::string> npm_install_arguments(const store::RuntimeHomes& homes, std::string_view version_text);
// The install command as the user is shown it before confirming: the argument vector of "latest", each word
// quoted for a POSIX shell where it needs it.
std::string install_command_line(const store::RuntimeHomes& homes, std::string_view npm = "npm");
// One word for a POSIX shell: as it is when it holds only safe characters, else in single quotes.
std::string shell_quoted(std::string_view word);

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
