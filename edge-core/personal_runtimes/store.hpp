#pragma once
// The personal runtime store, "personal-runtimes.json": one connection per runtime for a platform user on a
// device, kept under the connection's id. No field of these records holds a secret.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/text/time.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/error.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/task_start.hpp"

namespace base::json {
class Input;
class Output;
}  // namespace base::json

namespace edge::personal_runtimes {

// The personal AI runtimes, in their fixed order. Read also as `open_ai_codex`, `openai_codex` (codex) and
// `kimi_code` (kimi); always written by these names.
enum class PersonalProvider : std::uint8_t {
  codex = 0,
  grok = 1,
  kimi = 2,
  minimax = 3,
};

enum class AuthKind : std::uint8_t {
  managed_oauth = 0,
  device_code = 1,
  subscription_key = 2,
};

enum class ConnectionStatus : std::uint8_t {
  not_installed = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  expired = 4,
  quota_exhausted = 5,
  error = 6,
};

// JSON mappings: each enumeration is written by its name and read from it (the provider also from its aliases),
// or from the one-member object {"name": null}.
struct PersonalProviderJson {
  base::json::Status read(base::json::Input& in, PersonalProvider& out) const;
  base::json::Status write(base::json::Output& out, PersonalProvider provider) const;
};
const PersonalProviderJson& json_describe(base::json::Tag<PersonalProvider>);
const base::json::UnitEnum<AuthKind>& json_describe(base::json::Tag<AuthKind>);
const base::json::UnitEnum<ConnectionStatus>& json_describe(base::json::Tag<ConnectionStatus>);

// The written names.
std::string_view name(PersonalProvider provider);
std::string_view name(AuthKind kind);
std::string_view name(ConnectionStatus status);
// `NotInstalled`, `QuotaExhausted`, ...: the form shown in hints such as "{} — connect it in Settings".
std::string_view display_name(ConnectionStatus status);

struct ProviderConnection {
  base::text::Uuid id;
  PersonalProvider provider = PersonalProvider::codex;
  std::string device_id;
  std::string user_id;
  AuthKind auth_kind = AuthKind::managed_oauth;
  ConnectionStatus status = ConnectionStatus::not_installed;
  std::optional<std::string> account_label;
  std::optional<std::string> plan_label;
  std::optional<std::string> runtime_version;
  std::optional<base::text::Timestamp> connected_at;
  std::optional<base::text::Timestamp> last_verified_at;
  std::set<std::string> capabilities;          // byte-wise order
  std::set<TaskClass> allowed_task_classes;    // declaration order
  std::optional<ProviderErrorCode> last_error_code;
  std::optional<std::string> model;

  // The classes among `values` (names, or {"name": null}); anything else is dropped without error.
  static std::set<TaskClass> collect_list(std::span<const base::json::Value> values);

  friend bool operator==(const ProviderConnection&, const ProviderConnection&) = default;
};

struct StoreFile {
  std::uint32_t version = 0;
  std::map<base::text::Uuid, ProviderConnection> connections;  // ascending id order

  // The file's text; any fault fails the whole reading, with the reader's line and column.
  static base::json::Result<StoreFile> from_json(std::string_view text);
  // Pretty text: `version`, then `connections` in id order, each connection in declared member order.
  std::string to_json() const;

  friend bool operator==(const StoreFile&, const StoreFile&) = default;
};

// The file and the connections it holds, shared by the manager's tasks.
class PersonalRuntimeStore {
 public:
  // A missing file is an empty store of version 1; any other failure to read or parse fails the opening.
  static std::expected<std::unique_ptr<PersonalRuntimeStore>, EdgeError> load(std::filesystem::path path);

  // Rewrites the whole file through "personal-runtimes.json.tmp", forced to the disk before the rename.
  std::expected<void, EdgeError> save();
  // Sets `version` to 1, stores the connection under its own id (replacing one held there) and saves.
  std::expected<void, EdgeError> put(ProviderConnection connection);

  std::optional<ProviderConnection> get(const base::text::Uuid& id) const;
  StoreFile snapshot() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  PersonalRuntimeStore(std::filesystem::path path, StoreFile file) : path_(std::move(path)), file_(std::move(file)) {}

  const std::filesystem::path path_;
  mutable std::mutex mutex_;  // guards file_
  StoreFile file_;
  // Held across one write of the temporary file and its rename, so that two saves never write the one
  // temporary file at the same time and the last save writes the newest content.
  std::mutex write_mutex_;
};

}  // namespace edge::personal_runtimes
