// The catalog of applications that the user can grant to an agent: those with a visible window now, then those
// installed, each with the executable path that a grant stores and a name to show. Built afresh on every call,
// filtered by an optional search text, at most 400 entries, running applications first; it never fails:
// whatever cannot be read is left out.
//
// Installed applications come from the XDG desktop entries of this machine. The registry rules of the
// product (App Paths, Uninstall keys, icons with an index, install folders, %VAR% expansion) run over a
// registry held in memory (registry.hpp), which only tests fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/value.hpp"
#include "edge-core/computer/registry.hpp"
#include "edge-core/computer/window_records.hpp"
#include "platform/computer/desktop.hpp"

namespace edge::computer::app_catalog {

inline constexpr std::size_t kMaxEntries = 400;
inline constexpr std::string_view kFallbackName = "Application";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kInstalled = "installed";

inline constexpr std::string_view kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
inline constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr std::string_view kUninstallKey32 =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct AppCatalogEntry {
  std::string executable;
  std::string display_name;
  std::string source;  // "running" or "installed"
  std::optional<std::string> window_title;
  std::optional<std::uint32_t> process_id;

  // The object the application picker receives; window_title and process_id are left out when absent.
  base::json::Value serialize() const;
  bool operator==(const AppCatalogEntry&) const = default;
};

// Entries by executable key: the executable with white space trimmed from both ends, byte for byte (paths
// on this system are case-sensitive, so two spellings are two files).
using CatalogMap = std::unordered_map<std::string, AppCatalogEntry>;

// Names of a path's text, as the path rules take them: the final component (none when the path ends in ".."
// or is only a root), its stem (without the last extension; a name that starts with its only dot is all stem)
// and its extension.
std::optional<std::string_view> file_name(std::string_view path);
std::optional<std::string_view> file_stem(std::string_view path);
std::optional<std::string_view> extension(std::string_view path);

// Whether the final component of the executable, lower-cased (ASCII), names a shell, a terminal's server,
// the X server, a window manager or this application itself.
bool is_denylisted(std::string_view executable);
// Adds an entry: blank executables, ones without a file name and denylisted ones are dropped; of two entries
// with one key a running one beats an installed one, the longer display name (in bytes) beats the shorter among
// running ones, and otherwise the first added stays.
void insert_entry(CatalogMap& map, AppCatalogEntry entry);
AppCatalogEntry running_entry(const WindowIdentity& window);
// Takes the entries out of the map, sorts them (running first, then by display name ignoring ASCII case),
// keeps those matching a query that is not blank and at most kMaxEntries.
std::vector<AppCatalogEntry> finish(CatalogMap map, std::optional<std::string_view> query);

// The first candidate whose stem (lower-cased) is contained in the lower-cased display name or contains it
// with its blanks removed.
std::optional<std::filesystem::path> pick_executable_by_name(std::span<const std::filesystem::path> candidates,
                                                             std::string_view lower_display_name);

// A variable's value, or nothing when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
// The process's own environment.
Environment process_environment();

// Replaces every %NAME% whose variable is set; "%NAME%" of a variable that is not set, and a "%" without a
// closing one, stay as written. A result longer than the 32,768-unit buffer leaves the text unchanged.
std::string expand_environment(std::string_view text, const Environment& env);

// The registry steps, over a registry held in memory.
std::optional<std::string> read_registry_string(const registry::Tree& tree, registry::Hive hive,
                                                std::string_view subkey, std::string_view value_name);
std::vector<AppCatalogEntry> scan_app_paths(const registry::Tree& tree, registry::Hive hive, const Environment& env);
std::vector<AppCatalogEntry> scan_uninstall_keys(const registry::Tree& tree, registry::Hive hive,
                                                 std::string_view key_path, const Environment& env);
// Both hives, local machine first: App Paths, Uninstall, then the 32-bit Uninstall key.
std::vector<AppCatalogEntry> registry_entries(const registry::Tree& tree, const Environment& env);

// $XDG_DATA_HOME/applications (else ~/.local/share/applications), then applications below each folder of
// $XDG_DATA_DIRS (else /usr/local/share and /usr/share).
std::vector<std::filesystem::path> application_dirs(const Environment& env);
// The applications of the desktop entries in those folders: an entry of an earlier folder hides one with the
// same id in a later folder; entries that are not applications, hidden or not to be displayed are skipped. The
// executable is TryExec, else the first word of Exec, found on `search_path` unless it is absolute, made
// canonical; entries without a name or whose program is not found are skipped.
std::vector<AppCatalogEntry> desktop_entries(std::span<const std::filesystem::path> dirs,
                                             std::string_view search_path);

// Where the catalog looks.
struct Sources {
  // Windows are listed from here, when set.
  std::shared_ptr<platform::computer::Desktop> desktop;
  std::vector<std::filesystem::path> application_dirs;
  std::string search_path;
  // Read after the desktop entries, when set.
  const registry::Tree* registry = nullptr;
  Environment environment;
};
// The sources of this machine: its X11 display, its XDG folders and $PATH.
Sources system_sources();

std::vector<AppCatalogEntry> installed_applications(std::optional<std::string_view> query, const Sources& sources);
// Blocking (window listing, file system); run it on a blocking worker.
std::vector<AppCatalogEntry> installed_applications(std::optional<std::string_view> query);

}  // namespace edge::computer::app_catalog
