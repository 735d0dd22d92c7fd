// Writing the desktop's configuration back to "node.json", and the folder below which model workspaces go.
//
// The node on the same folder writes "node.json" too (`service install`, the daemon's pause and resume, a
// missing node key), each time re-reading it under "node.json.lock" and changing one key. So the desktop keeps,
// beside the configuration it works with, the copy that it last read from or wrote to the file, and a save
// replaces in the file exactly the top-level keys where the two differ: what another process wrote to a key
// that this one did not change stays.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/rt/task.hpp"
#include "edge-core/config/config.hpp"

namespace desktop::state {

// The configuration as the desktop holds it, behind the configuration lock of the shared state.
struct DesktopConfig {
  // What the desktop works with; changed in place by the holder of the lock.
  edge::config::NodeConfig current;
  // What "node.json" held when this process last read or saved it.
  edge::config::NodeConfig synced;

  explicit DesktopConfig(edge::config::NodeConfig loaded) : current(loaded), synced(std::move(loaded)) {}
};

namespace persist {

inline constexpr std::string_view kJoinFailed = "config save join: {}";

// What a save writes: `on_disk` (none when the file is missing or unreadable: then all of `current`) with every
// top-level key where `current` differs from `synced` taken from `current`.
edge::config::NodeConfig merged_for_save(const edge::config::NodeConfig& current,
                                         const edge::config::NodeConfig& synced,
                                         std::optional<edge::config::NodeConfig> on_disk);

// Writes the configuration as above on a blocking worker; the caller holds the configuration lock across the
// call. Success makes `current` the new `synced`; a failure (the edge core's display text of the failed write,
// or "config save join: {}") leaves both as they were, so the next save still writes the change.
base::rt::Task<std::expected<void, std::string>> save_config(const edge::config::EdgePaths& paths,
                                                             DesktopConfig& config);

// Reads an environment variable: none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// "Velmor" below the user's documents folder (XDG_DOCUMENTS_DIR of "user-dirs.dirs", unless that names the
// home folder itself), else below HOME, else below the temporary folder. Creates nothing.
std::filesystem::path documents_folder();
std::filesystem::path documents_folder(const EnvLookup& env);

// The folder that "user-dirs.dirs" names under `name` ("XDG_DOWNLOAD_DIR", "XDG_DOCUMENTS_DIR"); none when it
// names none or the home folder itself.
std::optional<std::filesystem::path> user_folder(const EnvLookup& env, std::string_view name);
std::optional<std::filesystem::path> user_folder(std::string_view name);

}  // namespace persist
}  // namespace desktop::state
