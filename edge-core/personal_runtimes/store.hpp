// The personal runtime store, "personal-runtimes.json": one connection per runtime for a platform user on a
// device, kept under the connection's id. No field of these records holds a secret.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/text/time.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/error.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/records/task_start.hpp"

namespace base::json {
class Input;
class Output;
}  // namespace base::json

namespace edge::secrets {
class SecretStore;
}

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

// A runtime's version: ordered by major, then minor, then patch.
struct RuntimeVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const RuntimeVersion&, const RuntimeVersion&) = default;
};

// "major.minor.patch" in decimal.
std::string to_string(const RuntimeVersion& version);

// What a runtime's verification of its account found; the store keeps these fields of it.
struct ConnectionVerification {
  ConnectionStatus status = ConnectionStatus::not_installed;
  std::optional<RuntimeVersion> runtime_version;
  std::optional<std::string> account_label;
  std::optional<std::string> plan_label;
  std::set<std::string> capabilities;
  friend bool operator==(const ConnectionVerification&, const ConnectionVerification&) = default;
};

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
  std::set<records::TaskClass> allowed_task_classes;    // declaration order
  std::optional<ProviderErrorCode> last_error_code;
  std::optional<std::string> model;

  // The classes among `values` (names, or {"name": null}); anything else is dropped without error.
  static std::set<records::TaskClass> collect_list(std::span<const base::json::Value> values);

  // A new connection: a random id, status not_installed, both task classes, and the provider's way of signing
  // in (managed_oauth for codex and grok, device_code for kimi, subscription_key for minimax).
  static ProviderConnection create(PersonalProvider provider, std::string user_id, std::string device_id);

  friend bool operator==(const ProviderConnection&, const ProviderConnection&) = default;
};

// One mapping for the stored connection and the replies that carry it: members in declared order, the unset
// optional ones left out, the capabilities in byte order and the task classes in their order.
const base::json::Record<ProviderConnection>& json_describe(base::json::Tag<ProviderConnection>);
const base::json::Record<RuntimeVersion>& json_describe(base::json::Tag<RuntimeVersion>);

struct StoreFile {
  std::uint32_t version = 0;
  std::map<base::text::Uuid, ProviderConnection> connections;  // ascending id order

  // The file's text; any fault fails the whole reading, with the reader's line and column.
  static base::json::Result<StoreFile> from_json(std::string_view text);
  // Pretty text: `version`, then `connections` in id order, each connection in declared member order.
  std::string to_json() const;

  friend bool operator==(const StoreFile&, const StoreFile&) = default;
};

inline constexpr std::string_view kStoreFileName = "personal-runtimes.json";

// The file and the connections it holds, shared by the manager's tasks. Every change is applied in memory
// first and then saved; when the save fails the change stays and the next save writes it. Results are copies.
class PersonalRuntimeStore {
 public:
  // "{config_dir}/personal-runtimes.json".
  static std::expected<std::unique_ptr<PersonalRuntimeStore>, EdgeError> open(
      const std::filesystem::path& config_dir, std::shared_ptr<secrets::SecretStore> secrets);
  // A missing file is an empty store of version 1; any other failure to read or parse fails the opening.
  static std::expected<std::unique_ptr<PersonalRuntimeStore>, EdgeError> load(
      std::filesystem::path path, std::shared_ptr<secrets::SecretStore> secrets = nullptr);

  // Rewrites the whole file through "personal-runtimes.json.tmp", forced to the disk before the rename; the
  // folder is created first when it is missing.
  std::expected<void, EdgeError> save();
  // Sets `version` to 1, stores the connection under its own id (replacing one held there) and saves.
  std::expected<void, EdgeError> put(ProviderConnection connection);

  std::optional<ProviderConnection> get(const base::text::Uuid& id) const;
  // The first connection in id order with this provider, user and device (compared byte for byte).
  std::optional<ProviderConnection> find(PersonalProvider provider, std::string_view user_id,
                                         std::string_view device_id) const;
  // Every connection of the user and device, by provider (codex, grok, kimi, minimax), then by id.
  std::vector<ProviderConnection> list(std::string_view user_id, std::string_view device_id) const;
  // find, or a new connection stored with put. When that save fails the error comes back, and the new
  // connection is in the store all the same.
  std::expected<ProviderConnection, EdgeError> find_or_create(PersonalProvider provider, std::string_view user_id,
                                                              std::string_view device_id);

  // Changes the connection with this id in place and saves; nothing (and no save) for an unknown id.
  std::expected<std::optional<ProviderConnection>, EdgeError> update(
      const base::text::Uuid& id, const std::function<void(ProviderConnection&)>& change);
  // Sets the status and the last error code (none clears it).
  std::expected<std::optional<ProviderConnection>, EdgeError> set_status(const base::text::Uuid& id,
                                                                         ConnectionStatus status,
                                                                         std::optional<ProviderErrorCode> error);
  // Takes the verification's status, labels, version and capabilities and stamps `at` as the last verification;
  // a connected status sets `connected_at` the first time and clears the last error code.
  std::expected<std::optional<ProviderConnection>, EdgeError> record_verification(
      const base::text::Uuid& id, const ConnectionVerification& verification, base::text::Timestamp at);
  // Takes the connection out, deletes its subscription key and saves. When deleting the key fails its error
  // comes back and the connection stays removed in memory.
  std::expected<std::optional<ProviderConnection>, EdgeError> remove(const base::text::Uuid& id);

  StoreFile snapshot() const;
  const std::filesystem::path& path() const { return path_; }
  secrets::SecretStore& secret_store() const;

 private:
  PersonalRuntimeStore(std::filesystem::path path, StoreFile file, std::shared_ptr<secrets::SecretStore> secrets)
      : path_(std::move(path)), secrets_(std::move(secrets)), file_(std::move(file)) {}

  const std::filesystem::path path_;
  const std::shared_ptr<secrets::SecretStore> secrets_;
  mutable std::mutex mutex_;  // guards file_
  StoreFile file_;
  // Held across one write of the temporary file and its rename, so that two saves never write the one
  // temporary file at the same time and the last save writes the newest content.
  std::mutex write_mutex_;
};

// "personal_runtime/{user_id}/{device_id}/{id}/subscription_key": the secret-store name of a connection's key,
// which never enters the file.
std::string subscription_key_name(const ProviderConnection& connection);
std::expected<void, EdgeError> write_subscription_key(const PersonalRuntimeStore& store,
                                                      const ProviderConnection& connection, std::string_view key);
std::expected<std::optional<std::string>, EdgeError> read_subscription_key(const PersonalRuntimeStore& store,
                                                                           const ProviderConnection& connection);

}  // namespace edge::personal_runtimes
