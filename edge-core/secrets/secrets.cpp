#include "edge-core/secrets/secrets.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/fs/files.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/config/config.hpp"
#include "platform/credentials.hpp"
#include "platform/file_lock.hpp"

namespace edge::secrets {
namespace {

namespace cred = platform::credentials;

constexpr std::string_view log_target = "velmor_edge::secrets";

// Texts of the credential store's failures, each behind "secret store error: ".
namespace text {
constexpr std::string_view entry = "keyring entry {}: {}";
constexpr std::string_view get = "keyring get {}: {}";
constexpr std::string_view set = "keyring set {}: {}";
constexpr std::string_view remove = "keyring delete {}: {}";
constexpr std::string_view invalid_manifest = "invalid chunk manifest for {}";
constexpr std::string_view missing_chunk = "missing secret chunk {} for {}";
constexpr std::string_view name_not_text = "the secret name {} is not UTF-8 text";
constexpr std::string_view value_not_text = "the value for {} is not UTF-8 text; secrets are kept as text";
}  // namespace text

// Keys and values are text: a value of other bytes would be refused by the credential store and would make
// "secrets.json" unreadable for every key. Refused before anything is written.
std::expected<void, EdgeError> check_text(std::string_view key, std::string_view value) {
  if (!base::text::is_valid_utf8(key))
    return std::unexpected(
        EdgeError::secret(fmt::format(fmt::runtime(text::name_not_text), base::text::decode_lossy(key))));
  if (!base::text::is_valid_utf8(value))
    return std::unexpected(EdgeError::secret(fmt::format(fmt::runtime(text::value_not_text), key)));
  return {};
}

// An unsigned decimal count: an optional "+", one or more digits, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

EdgeError backend_error(std::string_view op_text, std::string_view name, const cred::Error& e) {
  auto fmt_text = e.kind == cred::ErrorKind::BadEntry ? text::entry : op_text;
  return EdgeError::secret(fmt::format(fmt::runtime(fmt_text), name, e.message));
}

// One credential of the store, addressed by its entry name.
class CredentialEntry {
 public:
  CredentialEntry(cred::Backend& backend, std::string name) : backend_(backend), name_(std::move(name)) {}

  std::expected<std::optional<std::string>, EdgeError> get() {
    auto r = backend_.read(name_);
    if (!r) return std::unexpected(backend_error(text::get, name_, r.error()));
    return std::move(*r);
  }
  std::expected<void, EdgeError> set(std::string_view value) {
    auto r = backend_.write(name_, value);
    if (!r) return std::unexpected(backend_error(text::set, name_, r.error()));
    return {};
  }
  std::expected<void, EdgeError> remove() {
    auto r = backend_.remove(name_);
    if (!r) return std::unexpected(backend_error(text::remove, name_, r.error()));
    return {};
  }

 private:
  cred::Backend& backend_;
  std::string name_;
};

bool has_marker(std::string_view value) {
  return value.starts_with(chunks_v1_marker) || value.starts_with(chunks_v2_marker) || value.starts_with(value_marker);
}

// A manifest counts at least one and at most `max_chunk_count` chunks; anything else is damage.
bool usable(const ChunkManifest& m) { return m.count != 0 && m.count <= max_chunk_count; }

// Removes the chunk entries of `layout`, in index order. A sound manifest names all of them: every one is
// removed, going on after a failure, and the first failure is kept in `first`. A damaged count (above the cap)
// names no more than were written: chunks are removed up to the cap or until the first absent one, so that a
// damaged entry can always be cleared.
void remove_chunks(cred::Backend& backend, std::string_view key, const ChunkManifest& layout, bool stop_at_failure,
                   std::optional<EdgeError>& first) {
  const bool damaged = layout.count > max_chunk_count;
  const std::uint64_t count = damaged ? max_chunk_count : layout.count;
  for (std::uint64_t i = 0; i < count; ++i) {
    CredentialEntry chunk(backend, layout.entry_name(key, i));
    if (damaged) {
      auto present = chunk.get();
      if (present && !present->has_value()) return;
      if (present) base::crypto::wipe(**present);
    }
    if (auto r = chunk.remove(); !r) {
      if (!first) first.emplace(std::move(r.error()));
      if (stop_at_failure) return;
    }
  }
}

}  // namespace

std::vector<std::string> split_chunks(std::string_view value) {
  if (base::text::count_utf16_units(value) <= chunk_units) return {std::string(value)};
  std::vector<std::string> pieces;
  std::string current;
  std::size_t current_units = 0;
  for (std::size_t i = 0; i < value.size();) {
    auto step = base::text::detail::next_utf8(value.substr(i));
    std::size_t units = step.cp > 0xFFFF ? 2 : 1;
    if (!current.empty() && current_units + units > chunk_units) {
      pieces.push_back(std::move(current));
      current.clear();
      current_units = 0;
    }
    current.append(value.substr(i, step.len));
    current_units += units;
    i += step.len;
  }
  pieces.push_back(std::move(current));
  return pieces;
}

std::string ChunkManifest::entry_name(std::string_view key, std::uint64_t index) const {
  if (version == Version::v1) return fmt::format("{}/chunk/{}", key, index);
  return fmt::format("{}/chunk/v2/{}/{}", key, id, index);
}

std::string ChunkManifest::text() const { return fmt::format("{}{}:{}", chunks_v2_marker, id, count); }

std::optional<ChunkManifest> parse_chunk_manifest(std::string_view text) {
  if (text.starts_with(chunks_v1_marker)) {
    if (auto count = parse_count(text.substr(chunks_v1_marker.size())))
      return ChunkManifest{ChunkManifest::Version::v1, {}, *count};
  }
  if (text.starts_with(chunks_v2_marker)) {
    auto rest = text.substr(chunks_v2_marker.size());
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon != 0) {
      if (auto count = parse_count(rest.substr(colon + 1)))
        return ChunkManifest{ChunkManifest::Version::v2, std::string(rest.substr(0, colon)), *count};
    }
  }
  return std::nullopt;
}

CredentialSecretStore::CredentialSecretStore(std::shared_ptr<platform::credentials::Backend> backend)
    : backend_(std::move(backend)) {}

std::expected<std::optional<std::string>, EdgeError> CredentialSecretStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto main = CredentialEntry(*backend_, std::string(key)).get();
  if (!main) return std::unexpected(std::move(main.error()));
  if (!main->has_value()) return std::optional<std::string>{};
  std::string& stored = **main;
  if (stored.starts_with(value_marker)) return std::optional<std::string>{stored.substr(value_marker.size())};
  auto manifest = parse_chunk_manifest(stored);
  if (!manifest) return std::move(*main);
  if (!usable(*manifest)) return std::unexpected(EdgeError::secret(fmt::format(fmt::runtime(text::invalid_manifest), key)));

  std::string value;
  for (std::uint64_t i = 0; i < manifest->count; ++i) {
    auto chunk = CredentialEntry(*backend_, manifest->entry_name(key, i)).get();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!chunk->has_value())
      return std::unexpected(EdgeError::secret(fmt::format(fmt::runtime(text::missing_chunk), i, key)));
    value += **chunk;
  }
  return std::optional<std::string>{std::move(value)};
}

std::expected<void, EdgeError> CredentialSecretStore::set(std::string_view key, std::string_view value) {
  if (auto ok = check_text(key, value); !ok) return ok;
  std::lock_guard lock(mutex_);
  CredentialEntry main(*backend_, std::string(key));
  auto current = main.get();
  if (!current) return std::unexpected(std::move(current.error()));
  std::optional<ChunkManifest> old_layout;
  if (current->has_value()) old_layout = parse_chunk_manifest(**current);

  auto pieces = split_chunks(value);
  if (pieces.size() == 1) {
    std::string stored = has_marker(value) ? std::string(value_marker) + std::string(value) : std::string(value);
    if (auto r = main.set(stored); !r) return r;
  } else {
    ChunkManifest layout{ChunkManifest::Version::v2, base::text::Uuid::new_v4().to_string(), pieces.size()};
    auto discard = [&](std::uint64_t written) {
      for (std::uint64_t j = 0; j < written; ++j) (void)CredentialEntry(*backend_, layout.entry_name(key, j)).remove();
    };
    for (std::uint64_t i = 0; i < pieces.size(); ++i) {
      if (auto r = CredentialEntry(*backend_, layout.entry_name(key, i)).set(pieces[i]); !r) {
        discard(i);
        return r;
      }
    }
    if (auto r = main.set(layout.text()); !r) {
      discard(pieces.size());
      return r;
    }
  }

  if (old_layout) {
    std::optional<EdgeError> failed;
    remove_chunks(*backend_, key, *old_layout, true, failed);
    if (failed) return std::unexpected(std::move(*failed));
  }
  return {};
}

std::expected<void, EdgeError> CredentialSecretStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  CredentialEntry main(*backend_, std::string(key));
  auto current = main.get();
  if (!current) return std::unexpected(std::move(current.error()));
  std::optional<EdgeError> first;
  if (current->has_value()) {
    if (auto layout = parse_chunk_manifest(**current)) remove_chunks(*backend_, key, *layout, false, first);
  }
  auto removed = main.remove();
  if (first) return std::unexpected(std::move(*first));
  return removed;
}

namespace {

using SecretMap = std::map<std::string, std::string>;

// Wipes the secrets of a map or a text when it goes.
struct Wiped {
  explicit Wiped(std::string& s) : text(&s) {}
  explicit Wiped(SecretMap& m) : map(&m) {}
  ~Wiped() {
    if (text) base::crypto::wipe(*text);
    if (map)
      for (auto& [k, v] : *map) base::crypto::wipe(v);
  }
  std::string* text = nullptr;
  SecretMap* map = nullptr;
};

std::expected<SecretMap, EdgeError> read_secrets_unlogged(const std::filesystem::path& path) {
  auto content = base::fs::read_file(path);
  if (!content) {
    if (content.error().not_found()) return SecretMap{};
    return std::unexpected(EdgeError::io_at(content.error().path, content.error().code));
  }
  Wiped wipe_content(*content);
  if (!base::text::is_valid_utf8(*content))
    return std::unexpected(EdgeError::io_at(path, std::make_error_code(std::errc::illegal_byte_sequence)));
  auto map = base::json::read<SecretMap>(*content);
  if (!map) return std::unexpected(EdgeError(cred::without_found_value(std::move(map.error()))));
  return std::move(*map);
}

// A reading error's text never names the file (nor quotes a value of it); the log line does.
std::expected<SecretMap, EdgeError> read_secrets(const std::filesystem::path& path) {
  auto map = read_secrets_unlogged(path);
  if (!map) base::log::error(log_target, map.error().display(), {{"path", path.string()}});
  return map;
}

std::expected<void, EdgeError> write_secrets(const std::filesystem::path& path, const SecretMap& map) {
  std::string content;
  Wiped wipe_content(content);
  if (auto st = base::json::write_to(content, map, true); !st) return std::unexpected(EdgeError(std::move(st.error())));
  // Temporary files are written only under the lock file: one found now was left by a writer that died, with
  // every secret in it.
  base::fs::remove_stale_temps(path, "tmp-");
  base::fs::ReplaceOptions options;
  options.temp_path = base::fs::temp_path_unique(path, "tmp-");
  options.create_new = true;
  options.flush = true;
  options.remove_temp_on_failure = true;
  if (auto r = base::fs::replace_file(path, content, options); !r)
    return std::unexpected(EdgeError::io_at(r.error().path, r.error().code));
  return {};
}

// Reads, changes and writes "secrets.json" under its lock file.
template <class Change>
std::expected<void, EdgeError> change_secrets(const std::filesystem::path& path, Change&& change) {
  auto folder = path.parent_path();
  if (!folder.empty()) {
    if (auto r = config::ensure_private_dir(folder); !r) return r;
  }
  auto lock_file = std::filesystem::path(path).concat(".lock");
  auto held = platform::FileLock::acquire(lock_file);
  if (!held) return std::unexpected(EdgeError::io_at(lock_file, held.error()));
  auto map = read_secrets(path);
  if (!map) return std::unexpected(std::move(map.error()));
  Wiped wipe_map(*map);
  change(*map);
  return write_secrets(path, *map);
}

}  // namespace

// The change notices of the folder that holds the file: whether anything happened to the file's entry or content
// since the last ask. The watch is set at the first ask, and set again after its folder went; one that cannot be
// set (no folder yet, the system's limit on watches reached) is tried again a second later.
class FileSecretStore::FolderWatch {
 public:
  enum class Seen {
    nothing,    // the watch was on all the while, and nothing happened to the file
    change,     // something did, or the watch has only just been set, or missed notices
    unwatched,  // no watch could be set
  };

  explicit FolderWatch(const std::filesystem::path& file)
      : folder_(file.has_parent_path() ? file.parent_path() : std::filesystem::path(".")),
        name_(file.filename().string()) {}
  ~FolderWatch() { close(); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // `steady_ns`: the time now, on the steady clock.
  Seen poll(std::int64_t steady_ns) {
    if (watch_ < 0) {
      if (steady_ns < retry_at_ns_) return Seen::unwatched;
      if (set()) return Seen::change;
      retry_at_ns_ = steady_ns + 1'000'000'000;
      return Seen::unwatched;
    }
    Seen seen = Seen::nothing;
    bool gone = false;
    alignas(inotify_event) char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        gone = true;  // not a state the notices can be in; they are set anew
        break;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) seen = Seen::change;
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) gone = true;
        // The name comes padded with NULs.
        if (event->len > 0 && std::string_view(event->name) == name_) seen = Seen::change;
      }
    }
    if (!gone) return seen;
    // The folder went (or moved, which the watch would follow): notices from a new watch of the path from now.
    close();
    return Seen::change;
  }

 private:
  bool set() {
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    constexpr std::uint32_t mask = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    watch_ = ::inotify_add_watch(fd_, folder_.c_str(), mask);
    return watch_ >= 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    watch_ = -1;
  }

  std::filesystem::path folder_;
  std::string name_;
  int fd_ = -1;
  int watch_ = -1;
  std::int64_t retry_at_ns_ = 0;
};

FileSecretStore::FileSecretStore(std::filesystem::path path, ChangeNotice notice) : path_(std::move(path)) {
  if (notice == ChangeNotice::watch) watch_ = std::make_unique<FolderWatch>(path_);
}

FileSecretStore::~FileSecretStore() { forget_read(); }

void FileSecretStore::forget_read() {
  for (auto& [key, value] : read_values_) {
    if (value) base::crypto::wipe(*value);
  }
  read_values_.clear();
  read_from_.reset();
  watched_ = false;
}

std::expected<void, EdgeError> FileSecretStore::set(std::string_view key, std::string_view value) {
  if (auto ok = check_text(key, value); !ok) return ok;
  std::lock_guard lock(mutex_);
  forget_read();
  return change_secrets(path_, [&](SecretMap& m) { m.insert_or_assign(std::string(key), std::string(value)); });
}

namespace {

// The kernel stamps a file's times from a clock that moves a tick (at most 10 ms) at a time, so two changes
// within a tick can leave the same times: what a read found is kept only once the file's last change is older
// than this.
constexpr std::int64_t settled_ns = 100'000'000;

// A watched file is still looked at by stat this often, for the changes that pass its folder by.
constexpr std::int64_t restat_ns = 1'000'000'000;

std::int64_t ns_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

std::int64_t steady_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return ns_of(t);
}

}  // namespace

std::expected<std::optional<std::string>, EdgeError> FileSecretStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  const std::int64_t steady = steady_ns();
  auto noticed = FolderWatch::Seen::unwatched;
  if (watch_) {
    noticed = watch_->poll(steady);
    if (noticed == FolderWatch::Seen::change) forget_read();
    if (noticed == FolderWatch::Seen::nothing && watched_ && steady - stat_at_ns_ < restat_ns) {
      for (const auto& [k, v] : read_values_) {
        if (k == key) return v;
      }
    }
  }
  // The time is taken before the stat: a change after the stat is stamped no earlier than a tick before it.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat st {};
  std::optional<FileIdentity> seen;
  // A link's target can change without a notice in the link's folder.
  int stated = ::lstat(path_.c_str(), &st);
  const bool link = stated == 0 && S_ISLNK(st.st_mode);
  if (link) stated = ::stat(path_.c_str(), &st);
  const bool watching = noticed != FolderWatch::Seen::unwatched && !link;
  if (stated == 0) {
    seen = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
    stat_at_ns_ = steady;
  } else if (errno == ENOENT) {
    forget_read();
    return std::optional<std::string>{};
  }
  // Any other failure of the stat is left to the read, which reports it.
  if (seen && read_from_ == seen) {
    for (const auto& [k, v] : read_values_) {
      if (k != key) continue;
      watched_ = watching;
      return v;
    }
  } else {
    forget_read();
  }
  auto map = read_secrets(path_);
  if (!map) {
    forget_read();
    return std::unexpected(std::move(map.error()));
  }
  Wiped wipe_map(*map);
  std::optional<std::string> value;
  if (auto it = map->find(std::string(key)); it != map->end()) value = it->second;
  // A change between the stat and the read shows at the next stat as another file, and is read again then; a
  // watched one also as a notice, which came after the poll above, so its values are kept however new it is.
  if (seen && (watching || seen->changed_ns < ns_of(now) - settled_ns)) {
    read_from_ = seen;
    read_values_.emplace_back(std::string(key), value);
    watched_ = watching;
  }
  return value;
}

std::expected<void, EdgeError> FileSecretStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  forget_read();
  return change_secrets(path_, [&](SecretMap& m) { m.erase(std::string(key)); });
}

std::expected<std::string, EdgeError> node_secret(SecretStore& store) {
  static std::mutex creating;
  std::lock_guard lock(creating);
  auto stored = store.get(node_secret_name);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->has_value()) {
    auto bytes = base::text::base64url_decode(**stored);
    bool valid = bytes && bytes->size() == 32;
    if (bytes) base::crypto::wipe(*bytes);
    if (valid) return std::move(**stored);
    base::crypto::wipe(**stored);
  }
  auto bytes = base::crypto::random_bytes(32);
  auto secret = base::text::base64url_encode(bytes);
  base::crypto::wipe(bytes);
  if (auto r = store.set(node_secret_name, secret); !r) {
    base::crypto::wipe(secret);
    return std::unexpected(std::move(r.error()));
  }
  return secret;
}

std::string llm_secret_name(records::ProviderKind provider) {
  switch (provider) {
    case records::ProviderKind::anthropic:
      return "llm/anthropic";
    case records::ProviderKind::open_ai_compat:
      return "llm/openai_compat";
    case records::ProviderKind::velmor:
      return "llm/velmor_session_unused";
  }
  return "llm/velmor_session_unused";
}

std::string service_secret_name(const base::text::Uuid& service_id, std::string_view name) {
  return fmt::format("service/{}/{}", service_id.to_string(), name);
}

}  // namespace edge::secrets
