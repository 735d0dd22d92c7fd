/*
 * Finds the node's folders, keeps them private, and reads and writes node.json in them. The
 * writers (`save`, `update`, `rewrite`, and `ensure_node_key` when its record has no key) run in
 * one order: check the folders, take the lock, read the file if the change depends on it, then
 * hand the record to `write_locked`. That order matters, because the lock file lies inside the
 * folder and `write_locked` neither locks nor creates anything but its temporary file. `load`
 * takes no lock, so the other methods can call it while they hold one. The two `json_describe`
 * tables drive both reading and writing of the text.
 */
#include "edge-core/config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/json/fields.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "platform/credentials.hpp"
#include "platform/file_lock.hpp"

namespace edge::config {
namespace {

namespace json = base::json;

constexpr std::string_view folder_name = "velmor-edge";

namespace text {
// These texts reach the user through errors and the log; the tests compare several of them word
// for word, so a change of wording has to be made there too.
constexpr std::string_view no_config_dir = "no config dir on this platform";
constexpr std::string_view no_data_dir = "no data dir on this platform";
constexpr std::string_view foreign_folder = "the folder belongs to another user; refusing to keep the node's files there";
constexpr std::string_view folder_made_private = "the node folder was writable by other users; made it owner-only";
constexpr std::string_view file_made_private =
    "node.json was readable or writable by other users; made it owner-only, as it holds the node key";
constexpr std::string_view link_replaced = "node.json was a link; replaced it with a file of its own";
}  // namespace text

constexpr std::string_view log_target = "velmor_edge::config";

// Lets the refusal of a foreign folder travel as an ordinary `std::error_code`, so
// `EdgeError::io_at` can report it with the path like a system error. The category has a single
// error, which is why `message` ignores its number.
class FolderCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "node folder"; }
  std::string message(int) const override { return std::string(text::foreign_folder); }
};

std::error_code foreign_folder_error() {
  // An `error_code` keeps only a pointer to its category, so the category must outlive every code
  // made from it; hence the static.
  static const FolderCategory category;
  // The value must not be 0, since an `error_code` of value 0 tests as "no error".
  return {1, category};
}

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
std::optional<std::filesystem::path> user_config_home() {
  // Testing the first character for '/' rules out an empty value as well as a relative one; both
  // fall through to HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

EdgeError io_error(const base::fs::Error& e) { return EdgeError::io_at(e.path, e.code); }

std::filesystem::path lock_path(const EdgePaths& paths) { return paths.config_dir / "node.json.lock"; }

// Hands the lock to the caller as an object. Callers keep it in a local until they return, so
// reading, changing and writing happen under one hold.
std::expected<platform::FileLock, EdgeError> lock(const EdgePaths& paths) {
  auto path = lock_path(paths);
  auto held = platform::FileLock::acquire(path);
  if (!held) return std::unexpected(EdgeError::io_at(path, held.error()));
  return std::move(*held);
}

// Writes `config` over "node.json"; the caller holds the lock and has created the folders.
std::expected<void, EdgeError> write_locked(const NodeConfig& config, const EdgePaths& paths) {
  // The whole text is built in memory before the disk is touched. A record that cannot be written
  // as JSON, such as one with a path that is not valid UTF-8, therefore fails here and leaves the
  // old file as it was.
  std::string buffer;
  buffer.reserve(128);
  if (auto st = json::write_to(buffer, config, true); !st) return std::unexpected(EdgeError(std::move(st.error())));
  auto target = paths.node_config();
  base::fs::ReplaceOptions options;
  // The temporary file is node.json.tmp, beside the target. The name is the same for each save, so
  // two writers without the lock would remove or replace each other's file.
  options.temp_path = base::fs::temp_path_with_extension(target, "json.tmp");
  // A temporary file left by a save that was stopped goes first. Then the file is made anew, never opened
  // through whatever stands under its name: a hard link planted there would receive the whole configuration,
  // node key included.
  if (::unlink(options.temp_path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(EdgeError::io_at(options.temp_path, {errno, std::generic_category()}));
  // Works together with the unlink above: the name was just cleared, so anything found there now
  // makes the save fail instead of being opened.
  options.create_new = true;
  options.flush = true;
  // A temporary file left by a failed write may stay, because the next save unlinks it first.
  options.remove_temp_on_failure = false;
  // The file takes the place of a link, never writes through it; whoever set the link should learn that.
  std::error_code ec;
  // Both questions must be asked before the replacement, after which the name no longer holds the
  // link. An error, for instance no file yet, counts as "not a link".
  const bool was_link = std::filesystem::is_symlink(target, ec);
  const auto link_target = was_link ? std::filesystem::read_symlink(target, ec) : std::filesystem::path();
  if (auto r = base::fs::replace_file(target, buffer, options); !r) return std::unexpected(io_error(r.error()));
  // Logged only once the replacement has succeeded, with the old link target, which can no longer
  // be read from the disk.
  if (was_link) base::log::warn(log_target, text::link_replaced, {{"path", target.string()}, {"was", link_target.string()}});
  return {};
}

// "node.json" holds the node key: one that others may read is made owner-only again, as the folder is.
void make_config_private(const std::filesystem::path& path) {
  // `lstat` looks at the name itself, so a link is not a regular file here and its target keeps
  // its mode. A file of another user is left alone too.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  // 077 covers the group and other bits: 0644 leaves 044 and is tightened, 0600 leaves 0 and
  // returns without a warning.
  if ((st.st_mode & 077) == 0) return;
  if (::chmod(path.c_str(), 0600) != 0) return;
  base::log::warn(log_target, text::file_made_private,
                  {{"path", path.string()}, {"mode", fmt::format("{:o}", st.st_mode & 07777)}});
}

}  // namespace

// Creation comes first and the checks run on whatever then stands there, new or old. The owner is
// checked before the mode, so a foreign folder is refused without a try at changing it.
std::expected<void, EdgeError> ensure_private_dir(const std::filesystem::path& dir) {
  if (auto r = base::fs::create_private_dirs(dir); !r) return std::unexpected(io_error(r.error()));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(EdgeError::io_at(dir, {errno, std::generic_category()}));
  if (st.st_uid != ::geteuid()) return std::unexpected(EdgeError::io_at(dir, foreign_folder_error()));
  // Only write access for others counts: 0775 leaves 020 and becomes 0700, while 0755 leaves 0 and
  // stays.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(EdgeError::io_at(dir, {errno, std::generic_category()}));
    // `st` was filled before the `chmod`, so the log shows the mode that was found, not the new
    // one.
    base::log::warn(log_target, text::folder_made_private,
                    {{"path", dir.string()}, {"mode", fmt::format("{:o}", st.st_mode & 07777)}});
  }
  return {};
}

std::string_view default_base_url() { return VELMOR_DEFAULT_BASE_URL; }

std::expected<EdgePaths, EdgeError> EdgePaths::discover() {
  auto config_home = user_config_home();
  if (!config_home) return std::unexpected(EdgeError::config(std::string(text::no_config_dir)));
  auto data_home = user_config_home();
  if (!data_home) return std::unexpected(EdgeError::config(std::string(text::no_data_dir)));
  return EdgePaths{*config_home / folder_name, *data_home / folder_name};
}

std::expected<void, EdgeError> EdgePaths::ensure_dirs() const {
  if (auto r = ensure_private_dir(config_dir); !r) return r;
  // With both paths equal, as `discover` returns them, the second check would only repeat the
  // first.
  if (data_dir != config_dir) return ensure_private_dir(data_dir);
  return {};
}

// The field order is the order of the written keys. `or_default` lets a key be absent, in which
// case the member keeps its initial value from the struct, such as true for `auto_update_check`.
const json::Record<Settings>& json_describe(json::Tag<Settings>) {
  static const json::Record<Settings> r("Settings", {
      json::field<&Settings::velmor_base_url>("velmor_base_url").or_default(),
      json::field<&Settings::web_url>("web_url").or_default(),
      json::field<&Settings::builder_base_url>("builder_base_url").or_default(),
      json::field<&Settings::default_provider>("default_provider").or_default(),
      json::field<&Settings::default_model>("default_model").or_default(),
      json::field<&Settings::node_key>("node_key").or_default(),
      json::field<&Settings::update_feed>("update_feed").or_default(),
      json::field<&Settings::personal_ai_runtimes>("personal_ai_runtimes").or_default(),
      json::field<&Settings::auto_update_check>("auto_update_check").or_default(),
  });
  return r;
}

// Order matters for reading as well: a record given as an array is matched by position, so in
// `[{...}, [], [], true]` the fourth entry sets `runtime_paused`. Moving or inserting a field
// changes what such text means.
const json::Record<NodeConfig>& json_describe(json::Tag<NodeConfig>) {
  static const json::Record<NodeConfig> r("NodeConfig", {
      json::field<&NodeConfig::settings>("settings").or_default(),
      json::field<&NodeConfig::agents>("agents").or_default(),
      json::field<&NodeConfig::services>("services").or_default(),
      json::field<&NodeConfig::runtime_paused>("runtime_paused").or_default(),
      json::field<&NodeConfig::emergency_shortcut>("emergency_shortcut").or_default(),
      json::field<&NodeConfig::runtime_ipc_owner_sid>("runtime_ipc_owner_sid").or_default(),
      json::field<&NodeConfig::close_to_tray_notified>("close_to_tray_notified").or_default(),
      json::field<&NodeConfig::desktop_first_run_done>("desktop_first_run_done").or_default(),
      json::field<&NodeConfig::personal_model_workspaces>("personal_model_workspaces").or_default(),
      json::field<&NodeConfig::update_dismissed_version>("update_dismissed_version").or_default(),
      json::field<&NodeConfig::last_run_version>("last_run_version").or_default(),
  });
  return r;
}

json::Result<NodeConfig> NodeConfig::from_json(std::string_view text) { return json::read<NodeConfig>(text); }

json::Result<std::string> NodeConfig::to_json() const { return json::write_pretty(*this); }

std::expected<NodeConfig, EdgeError> NodeConfig::load(const EdgePaths& paths) {
  auto path = paths.node_config();
  // Done before reading, so a load can change the file's mode even though it never changes its
  // content.
  make_config_private(path);
  auto content = base::fs::read_file(path);
  if (!content) {
    if (content.error().not_found()) return NodeConfig{};
    return std::unexpected(io_error(content.error()));
  }
  // Checked ahead of the parser, so bad bytes are reported as an io error with the path rather
  // than as a JSON error.
  if (!base::text::is_valid_utf8(*content))
    return std::unexpected(EdgeError::io_at(path, std::make_error_code(std::errc::illegal_byte_sequence)));
  auto config = from_json(*content);
  // The node key lives in this file: a reading error names the kind of value it found, never the value.
  if (!config) return std::unexpected(EdgeError(platform::credentials::without_found_value(std::move(config.error()))));
  return std::move(*config);
}

// Writes this record as it stands, without looking at the disk. Changes saved by others since it
// was loaded are replaced; `update` is the way to keep them.
std::expected<void, EdgeError> NodeConfig::save(const EdgePaths& paths) const {
  if (auto r = paths.ensure_dirs(); !r) return r;
  auto held = lock(paths);
  if (!held) return std::unexpected(std::move(held.error()));
  return write_locked(*this, paths);
}

// `change` gets the state read under the lock, not an earlier copy. If that read fails, `change`
// is not called and the file stays untouched.
std::expected<NodeConfig, EdgeError> NodeConfig::update(const EdgePaths& paths,
                                                        const std::function<void(NodeConfig&)>& change) {
  if (auto r = paths.ensure_dirs(); !r) return std::unexpected(std::move(r.error()));
  auto held = lock(paths);
  if (!held) return std::unexpected(std::move(held.error()));
  auto config = load(paths);
  if (!config) return config;
  change(*config);
  if (auto r = write_locked(*config, paths); !r) return std::unexpected(std::move(r.error()));
  return config;
}

std::expected<void, EdgeError> NodeConfig::rewrite(const EdgePaths& paths,
                                                   const std::function<NodeConfig(std::optional<NodeConfig> on_disk)>& merge) {
  if (auto r = paths.ensure_dirs(); !r) return r;
  auto held = lock(paths);
  if (!held) return std::unexpected(std::move(held.error()));
  auto on_disk = load(paths);
  // `load` answers a missing file with defaults, so success alone does not prove there was a file.
  // The `exists` test separates the two, and `merge` gets an empty optional for a missing one.
  std::optional<NodeConfig> current;
  // A file that is missing now (or cannot be read) was not changed by anyone else in a form worth keeping.
  if (on_disk && std::filesystem::exists(paths.node_config())) current = std::move(*on_disk);
  return write_locked(merge(std::move(current)), paths);
}

std::expected<std::string, EdgeError> NodeConfig::ensure_node_key(const EdgePaths& paths) {
  // Quick way out without folders or lock: a record that has its key touches no file.
  if (!settings.node_key.empty()) return settings.node_key;
  if (auto r = paths.ensure_dirs(); !r) return std::unexpected(std::move(r.error()));
  auto held = lock(paths);
  if (!held) return std::unexpected(std::move(held.error()));
  // Another process (the desktop or the runtime service) may have created the key since this record was loaded.
  if (auto on_disk = load(paths); on_disk && !on_disk->settings.node_key.empty()) {
    // Only the key is copied from disk; the other members of this record stay as they are and
    // nothing is written.
    settings.node_key = on_disk->settings.node_key;
    return settings.node_key;
  }
  settings.node_key = base::text::Uuid::new_v4().to_string();
  // Saves the whole record, not just the key, still under the lock that covered the second look at
  // the disk.
  if (auto r = write_locked(*this, paths); !r) return std::unexpected(std::move(r.error()));
  return settings.node_key;
}

}  // namespace edge::config
