/*
 * Merges the desktop's configuration changes into "node.json" and works out folders from the
 * environment and "user-dirs.dirs". A save takes snapshots of both configurations, lets a blocking
 * worker merge them with the file's content, and moves the comparison basis forward only after
 * success. The folder functions read variables through a passed-in lookup; the overloads without
 * one use the process environment.
 */
#include "desktop/state/persist.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/json/record.hpp"
#include "base/rt/blocking.hpp"

namespace desktop::state::persist {
namespace {

namespace json = base::json;
using edge::config::NodeConfig;

// A variable that is set but empty gives an empty string, not none; absolute_env below treats both
// alike.
std::optional<std::string> process_env(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

// A relative value counts as unset: XDG_CONFIG_HOME=conf leads to the fallback below HOME.
std::optional<std::filesystem::path> absolute_env(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

// The same folder whether or not it is written with trailing slashes.
std::filesystem::path without_trailing_slash(std::filesystem::path path) {
  // Paths compare by their parts, so "/home/u/" and "/home/u" would differ. "/home/u//" becomes
  // "/home/u", while "/" keeps its only character.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The folder that "user-dirs.dirs" names under `name`: a line {name}="$HOME/…" or {name}="/…".
std::optional<std::filesystem::path> user_dir(const EnvLookup& env, const std::optional<std::filesystem::path>& home,
                                              std::string_view name) {
  std::optional<std::filesystem::path> config_home = absolute_env(env, "XDG_CONFIG_HOME");
  if (!config_home && home) config_home = *home / ".config";
  if (!config_home) return std::nullopt;
  auto text = base::fs::read_file(*config_home / "user-dirs.dirs");
  if (!text) return std::nullopt;
  // With the equals sign and quote in the key, neither a comment line nor a longer variable name
  // can match.
  const std::string key = std::string(name) + "=\"";
  std::optional<std::filesystem::path> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline; without this check npos + 1 would wrap to 0 and the loop
    // would read the same text forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    auto close = line.find('"');
    if (close == std::string_view::npos) continue;
    std::string_view value = line.substr(0, close);
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      if (!home) continue;
      // Drops the 5 characters of "$HOME", then the slashes: joining a path with an absolute one
      // discards the left side. "$HOME/Docs" becomes "Docs" and is then put below home.
      value.remove_prefix(5);
      while (value.starts_with('/')) value.remove_prefix(1);
      found = value.empty() ? *home : *home / std::string(value);
    } else if (value.starts_with('/')) {
      found = std::filesystem::path(std::string(value));
    }
    // A later line replaces an earlier one, as the file's readers take it.
  }
  return found;
}

}  // namespace

NodeConfig merged_for_save(const NodeConfig& current, const NodeConfig& synced, std::optional<NodeConfig> on_disk) {
  if (!on_disk) return current;
  auto now = json::to_value(current);
  auto before = json::to_value(synced);
  auto file = json::to_value(*on_disk);
  if (!now || !before || !file) return current;
  for (const auto& [key, value] : now->as_object().members()) {
    // If memory and `synced` both have runtime_paused false and the file has true, the key is
    // skipped and the file's true stays. Values are compared whole, so one changed field in
    // `settings` carries all of `settings` over.
    const json::Value* was = before->as_object().find(key);
    if (was == nullptr || *was != value) file->as_object().insert_or_assign(key, value);
  }
  auto merged = json::from_value<NodeConfig>(*file);
  if (!merged) return current;
  return std::move(*merged);
}

base::rt::Task<std::expected<void, std::string>> save_config(const edge::config::EdgePaths& paths,
                                                             DesktopConfig& config) {
  // The job runs on another thread, so it owns fixed copies and does not refer to `config`.
  auto current = std::make_shared<const NodeConfig>(config.current);
  auto synced = std::make_shared<const NodeConfig>(config.synced);
  // A named job: GCC 12 destroys a closure handed to a coroutine as a temporary twice.
  auto job = [paths, current, synced] {
    return NodeConfig::rewrite(paths, [&](std::optional<NodeConfig> on_disk) {
      return merged_for_save(*current, *synced, std::move(on_disk));
    });
  };
  auto saved = co_await base::rt::spawn_blocking(std::move(job));
  // The outer result tells whether the worker ran, the inner one whether the write succeeded.
  if (!saved) co_return std::unexpected(fmt::format(fmt::runtime(kJoinFailed), saved.error().message()));
  if (!*saved) co_return std::unexpected(saved->error().display());
  // Takes the snapshot, not the merged result. Otherwise a key written by another process would
  // differ from the old value in `current`, look like a change of ours and be overwritten by the
  // next save.
  config.synced = *current;
  co_return std::expected<void, std::string>{};
}

std::filesystem::path documents_folder() { return documents_folder(process_env); }

std::optional<std::filesystem::path> user_folder(const EnvLookup& env, std::string_view name) {
  auto home = absolute_env(env, "HOME");
  // Normalised first so that the comparison with the found folder below is not misled by a
  // trailing slash.
  if (home) home = without_trailing_slash(*home);
  auto found = user_dir(env, home, name);
  if (!found) return std::nullopt;
  auto folder = without_trailing_slash(*found);
  if (home && folder == *home) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> user_folder(std::string_view name) { return user_folder(process_env, name); }

std::filesystem::path documents_folder(const EnvLookup& env) {
  auto home = absolute_env(env, "HOME");
  if (home) home = without_trailing_slash(*home);
  if (auto documents = user_folder(env, "XDG_DOCUMENTS_DIR")) return *documents / "Velmor";
  if (home) return *home / "Velmor";
  auto temp = absolute_env(env, "TMPDIR").value_or("/tmp");
  return temp / "Velmor";
}

}  // namespace desktop::state::persist
