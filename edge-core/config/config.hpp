// The node's folders and its configuration file "node.json".
//
// The desktop and the installed runtime service work on the same folder. Whole-file writes go through a
// temporary file that is forced to the disk before it replaces the target; changes that read the file first
// (`NodeConfig::update`, the node key) run under the lock file "node.json.lock", so neither process loses the
// other's change.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "edge-core/error.hpp"
#include "edge-core/records/agent.hpp"
#include "edge-core/records/service.hpp"

namespace edge::config {

struct EdgePaths {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;

  // Both folders are "$XDG_CONFIG_HOME/velmor-edge", else "$HOME/.config/velmor-edge". Touches nothing.
  static std::expected<EdgePaths, EdgeError> discover();

  std::filesystem::path node_config() const { return config_dir / "node.json"; }
  std::filesystem::path secrets_file() const { return config_dir / "secrets.json"; }
  std::filesystem::path audit_head() const { return config_dir / "audit-head.json"; }
  std::filesystem::path audit_log() const { return data_dir / "audit.jsonl"; }

  // Creates both folders and their missing parents, owner-only.
  std::expected<void, EdgeError> ensure_dirs() const;
};

// Creates `dir` (and its missing parents) owner-only, or checks an existing one: a folder of another user is
// refused, and one of ours that others may write into is made owner-only again (and logged), since the node's
// key, secrets and audit log live there.
std::expected<void, EdgeError> ensure_private_dir(const std::filesystem::path& dir);

// The platform endpoint that new configurations point at, fixed when the program is built.
std::string_view default_base_url();

struct Settings {
  std::string velmor_base_url{default_base_url()};
  std::string web_url;
  std::string builder_base_url;
  records::ProviderKind default_provider = records::ProviderKind::velmor;
  std::string default_model;
  // Keys and names the daemon pipe; created on first use.
  std::string node_key;
  // Empty selects the platform's release feed; otherwise a feed URL or a local folder.
  std::string update_feed;
  bool personal_ai_runtimes = false;
  bool auto_update_check = true;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The content of "node.json". A default-constructed record is the configuration of a node that has none.
struct NodeConfig {
  Settings settings;
  std::vector<records::AgentSpec> agents;
  std::vector<records::ServiceSpec> services;
  // The kill switch is engaged durably.
  bool runtime_paused = false;
  std::string emergency_shortcut;
  // The user who installed the runtime service and owns the daemon pipe; empty when none.
  std::string runtime_ipc_owner_sid;
  bool close_to_tray_notified = false;
  bool desktop_first_run_done = false;
  std::map<std::string, std::filesystem::path> personal_model_workspaces;
  std::string update_dismissed_version;
  std::string last_run_version;

  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;

  // Reads the whole text of "node.json".
  static base::json::Result<NodeConfig> from_json(std::string_view text);
  // The pretty text that `save` writes.
  base::json::Result<std::string> to_json() const;

  // The configuration on disk; the defaults when "node.json" does not exist (nothing is created then).
  static std::expected<NodeConfig, EdgeError> load(const EdgePaths& paths);
  // Replaces "node.json" with this record.
  std::expected<void, EdgeError> save(const EdgePaths& paths) const;
  // Loads, changes and saves the configuration under the lock, and returns what was saved.
  static std::expected<NodeConfig, EdgeError> update(const EdgePaths& paths,
                                                     const std::function<void(NodeConfig&)>& change);
  // Under the lock, hands what "node.json" holds now (none when the file is missing or cannot be read) to
  // `merge` and writes the record it returns. For a writer that keeps a copy of its own and must not undo the
  // changes another process made to keys it did not touch.
  static std::expected<void, EdgeError> rewrite(const EdgePaths& paths,
                                                const std::function<NodeConfig(std::optional<NodeConfig> on_disk)>& merge);
  // The node key, created and saved when this record has none. A key that another process saved in the
  // meantime is taken over instead of making a second one.
  std::expected<std::string, EdgeError> ensure_node_key(const EdgePaths& paths);
};

const base::json::Record<Settings>& json_describe(base::json::Tag<Settings>);
const base::json::Record<NodeConfig>& json_describe(base::json::Tag<NodeConfig>);

}  // namespace edge::config
