#pragma once

// Secrets of the edge core (the platform session, the node secret, provider keys, service tokens, subscription
// keys) behind one interface, kept either in the user's credential store or in the node's "secrets.json".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edge-core/error.hpp"
#include "edge-core/records/agent.hpp"

namespace base::text {
struct Uuid;
}
namespace platform::credentials {
class Backend;
}


namespace edge::secrets {

inline constexpr std::string_view session_name = "velmor/session";
inline constexpr std::string_view node_secret_name = "velmor/node-secret";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Stores `value` under `key`, replacing an earlier value.
  virtual std::expected<void, EdgeError> set(std::string_view key, std::string_view value) = 0;
  // The value under `key`, or no value when nothing is stored there.
  virtual std::expected<std::optional<std::string>, EdgeError> get(std::string_view key) = 0;
  // Removes the value under `key` (the store's "delete"); an absent key is no error.
  virtual std::expected<void, EdgeError> remove(std::string_view key) = 0;
};

// ---- long values in the credential store ------------------------------------------------------------------------
//
// One credential holds at most 1280 UTF-16 code units, so a value longer than 1000 units is split into chunk
// entries and its main entry holds a manifest naming them.

inline constexpr std::size_t chunk_units = 1000;
// No value the edge core keeps needs more; a larger count can only come from a damaged entry.
inline constexpr std::uint64_t max_chunk_count = 1024;

inline constexpr std::string_view value_marker = "velmor-edge:value:v1:";
inline constexpr std::string_view chunks_v1_marker = "velmor-edge:chunks:v1:";
inline constexpr std::string_view chunks_v2_marker = "velmor-edge:chunks:v2:";

// Pieces of at most 1000 UTF-16 code units each, never splitting a character; a value of at most 1000 units
// (the empty value included) is one piece.
std::vector<std::string> split_chunks(std::string_view value);

struct ChunkManifest {
  enum class Version : std::uint8_t { v1, v2 };
  Version version = Version::v2;
  std::string id;  // v2 only
  std::uint64_t count = 0;

  // The entry name of chunk `index`: "{key}/chunk/{index}" (v1) or "{key}/chunk/v2/{id}/{index}" (v2).
  std::string entry_name(std::string_view key, std::uint64_t index) const;
  // The main entry's text for this manifest (v2 only; v1 is read and cleaned up, never written).
  std::string text() const;
};

// The manifest a main entry's text holds, or no value when the text is a plain value.
std::optional<ChunkManifest> parse_chunk_manifest(std::string_view text);

// Secrets in the user's credential store, long values split over chunk entries.
class CredentialSecretStore final : public SecretStore {
 public:
  explicit CredentialSecretStore(std::shared_ptr<platform::credentials::Backend> backend);

  std::expected<void, EdgeError> set(std::string_view key, std::string_view value) override;
  std::expected<std::optional<std::string>, EdgeError> get(std::string_view key) override;
  std::expected<void, EdgeError> remove(std::string_view key) override;

 private:
  std::shared_ptr<platform::credentials::Backend> backend_;
  std::mutex mutex_;
};

// Secrets in one JSON object in "secrets.json". Changes run under the lock file "secrets.json.lock", so the
// desktop and the runtime service never lose each other's entries. Every read sees the file as it is now: the
// values already read are answered again only while nothing shows the file changed, otherwise it is read whole.
// What shows a change:
//  - with `ChangeNotice::watch` (the default), the folder's change notices (inotify): any change of the file's
//    entry or content in its folder, the folder's own removal or move. A change that passes the folder by (a
//    folder further up renamed, a link on the way repointed) shows at the stat that the store still makes once
//    a second. A file that is a link, and a folder that cannot be watched, are read by stat as below;
//  - with `ChangeNotice::by_stat`, one stat of the file at every read: the values are kept while it shows the
//    same file (device, inode, size, modification and change times; a write replaces the file by a rename, so it
//    is a new inode) and its last change is old enough that a later one cannot carry the same times.
class FileSecretStore final : public SecretStore {
 public:
  enum class ChangeNotice { watch, by_stat };
  explicit FileSecretStore(std::filesystem::path path, ChangeNotice notice = ChangeNotice::watch);
  ~FileSecretStore() override;

  std::expected<void, EdgeError> set(std::string_view key, std::string_view value) override;
  std::expected<std::optional<std::string>, EdgeError> get(std::string_view key) override;
  std::expected<void, EdgeError> remove(std::string_view key) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  // What a stat of the file shows of it.
  struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  class FolderWatch;
  void forget_read();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::unique_ptr<FolderWatch> watch_;  // none with `by_stat`
  // The file the values below were read from, and the values (absent ones too) of the keys asked for since.
  std::optional<FileIdentity> read_from_;
  std::vector<std::pair<std::string, std::optional<std::string>>> read_values_;
  // Whether the watch has answered for the file since the values were read, and when its last stat was made
  // (a steady clock's nanoseconds).
  bool watched_ = false;
  std::int64_t stat_at_ns_ = 0;
};

// The node secret: 32 random bytes as unpadded URL-safe base64 (43 characters) under "velmor/node-secret",
// created (or replaced when the stored text is not such a secret) on first use.
std::expected<std::string, EdgeError> node_secret(SecretStore& store);

// ---- names ---------------------------------------------------------------------------------------------------

// "llm/anthropic", "llm/openai_compat" or "llm/velmor_session_unused".
std::string llm_secret_name(records::ProviderKind provider);
// "service/{id}/{name}".
std::string service_secret_name(const base::text::Uuid& service_id, std::string_view name);

}  // namespace edge::secrets
