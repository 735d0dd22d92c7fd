/*
 * Keeps provider connections in memory as a map by id and mirrors them to one JSON file. Loading
 * parses the text through wire structs into a `StoreFile`; a change goes into the map under
 * `mutex_` and then through `save`, which converts the whole map back and replaces the file.
 * Lookups return copies, so callers change a connection through `put`, `update` or `remove`.
 * `mutex_` guards the data in memory and `write_mutex_` orders the writers of the file.
 * Subscription keys go to the secret store instead, under a name derived from the connection.
 */
#include "edge-core/personal_runtimes/store.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <vector>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/json/fields.hpp"
#include "base/json/record.hpp"
#include "edge-core/secrets/secrets.hpp"

namespace edge::personal_runtimes {

namespace json = base::json;
using base::text::Uuid;

namespace {

// Indexed by the enumerator's numeric value in `name`, so the order must follow the declaration of
// `PersonalProvider`. These are also the spellings that are written to JSON.
constexpr std::array<std::string_view, 4> kProviderNames = {"codex", "grok", "kimi", "minimax"};
// Indexed by the numeric value of `ConnectionStatus` in `display_name`; a new status needs its
// entry at the same position.
constexpr std::array<std::string_view, 7> kStatusDisplayNames = {
    "NotInstalled", "Disconnected", "Connecting", "Connected", "Expired", "QuotaExhausted", "Error"};

// Every name the reader accepts, in the order its error lists them, and the provider each stands for.
constexpr std::array<std::pair<std::string_view, PersonalProvider>, 7> kProviderSpellings = {{
    {"codex", PersonalProvider::codex},
    {"open_ai_codex", PersonalProvider::codex},
    {"openai_codex", PersonalProvider::codex},
    {"grok", PersonalProvider::grok},
    {"kimi", PersonalProvider::kimi},
    {"kimi_code", PersonalProvider::kimi},
    {"minimax", PersonalProvider::minimax},
}};

}  // namespace

// The names are handed over in table order, so the index that comes back selects the provider from
// the same table: "kimi_code" is entry 5 and gives `kimi`. On an error `out` is left untouched.
json::Status PersonalProviderJson::read(json::Input& in, PersonalProvider& out) const {
  static const json::UnitEnumDesc d = [] {
    json::UnitEnumDesc desc;
    desc.name = "PersonalProvider";
    for (const auto& s : kProviderSpellings) desc.names.push_back(s.first);
    return desc;
  }();
  auto i = json::read_unit_enum(in, d);
  if (!i) return std::unexpected(std::move(i.error()));
  out = kProviderSpellings[*i].second;
  return {};
}

// Writes the one canonical name, so a file that said "openai_codex" says "codex" after the next
// save.
json::Status PersonalProviderJson::write(json::Output& out, PersonalProvider provider) const {
  out.string(name(provider));
  return {};
}

const PersonalProviderJson& json_describe(json::Tag<PersonalProvider>) {
  static const PersonalProviderJson c;
  return c;
}

const json::UnitEnum<AuthKind>& json_describe(json::Tag<AuthKind>) {
  static const json::UnitEnum<AuthKind> e("AuthKind", {"managed_oauth", "device_code", "subscription_key"});
  return e;
}

const json::UnitEnum<ConnectionStatus>& json_describe(json::Tag<ConnectionStatus>) {
  static const json::UnitEnum<ConnectionStatus> e("ConnectionStatus",
                                                  {"not_installed", "disconnected", "connecting", "connected",
                                                   "expired", "quota_exhausted", "error"});
  return e;
}

std::string_view name(PersonalProvider provider) { return kProviderNames[static_cast<std::size_t>(provider)]; }
// Taken from the JSON description, so the text used in code and the spelling in the file cannot
// drift apart.
std::string_view name(AuthKind kind) { return json_describe(json::Tag<AuthKind>{}).name_of(kind); }
std::string_view name(ConnectionStatus status) {
  return json_describe(json::Tag<ConnectionStatus>{}).name_of(status);
}
std::string_view display_name(ConnectionStatus status) {
  return kStatusDisplayNames[static_cast<std::size_t>(status)];
}

std::string to_string(const RuntimeVersion& v) { return fmt::format("{}.{}.{}", v.major, v.minor, v.patch); }

// Only builds the record, with a fresh random id; it reaches the map and the file when the caller
// passes it to `put`. The way of signing in follows from the provider alone.
ProviderConnection ProviderConnection::create(PersonalProvider provider, std::string user_id, std::string device_id) {
  ProviderConnection c;
  c.id = Uuid::new_v4();
  c.provider = provider;
  c.device_id = std::move(device_id);
  c.user_id = std::move(user_id);
  switch (provider) {
    case PersonalProvider::codex:
    case PersonalProvider::grok: c.auth_kind = AuthKind::managed_oauth; break;
    case PersonalProvider::kimi: c.auth_kind = AuthKind::device_code; break;
    case PersonalProvider::minimax: c.auth_kind = AuthKind::subscription_key; break;
  }
  c.status = ConnectionStatus::not_installed;
  c.allowed_task_classes = {records::TaskClass::coding, records::TaskClass::interactive_agent};
  return c;
}

// Values that name no known task class are dropped without an error, and duplicates collapse: two
// entries for coding and one unknown value give a set of one.
std::set<records::TaskClass> ProviderConnection::collect_list(std::span<const json::Value> values) {
  std::set<records::TaskClass> classes;
  for (const auto& v : values) {
    if (auto c = records::task_class_from_value(v)) classes.insert(*c);
  }
  return classes;
}

namespace {

// A connection as the file holds it: the sets as lists, the task classes as loose values that the reader
// filters afterwards.
struct WireConnection {
  Uuid id;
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
  std::vector<std::string> capabilities;
  // Kept loose because a typed enum here would make one unknown class fail the reading of the
  // whole file.
  std::vector<json::Value> allowed_task_classes;
  std::optional<ProviderErrorCode> last_error_code;
  std::optional<std::string> model;
};

// The strings are the keys in the file. A member can be renamed freely, but a changed string no
// longer matches files already written.
const json::Record<WireConnection>& json_describe(json::Tag<WireConnection>) {
  using W = WireConnection;
  static const json::Record<W> r("ProviderConnection", {
      json::field<&W::id>("id"),
      json::field<&W::provider>("provider"),
      json::field<&W::device_id>("device_id"),
      json::field<&W::user_id>("user_id"),
      json::field<&W::auth_kind>("auth_kind"),
      json::field<&W::status>("status"),
      json::field<&W::account_label>("account_label").omit_absent(),
      json::field<&W::plan_label>("plan_label").omit_absent(),
      json::field<&W::runtime_version>("runtime_version").omit_absent(),
      json::field<&W::connected_at>("connected_at").omit_absent(),
      json::field<&W::last_verified_at>("last_verified_at").omit_absent(),
      json::field<&W::capabilities>("capabilities").or_default(),
      json::field<&W::allowed_task_classes>("allowed_task_classes").or_default(),
      json::field<&W::last_error_code>("last_error_code").omit_absent(),
      json::field<&W::model>("model").omit_absent(),
  });
  return r;
}

ProviderConnection from_wire(WireConnection w) {
  ProviderConnection c;
  c.id = w.id;
  c.provider = w.provider;
  c.device_id = std::move(w.device_id);
  c.user_id = std::move(w.user_id);
  c.auth_kind = w.auth_kind;
  c.status = w.status;
  c.account_label = std::move(w.account_label);
  c.plan_label = std::move(w.plan_label);
  c.runtime_version = std::move(w.runtime_version);
  c.connected_at = w.connected_at;
  c.last_verified_at = w.last_verified_at;
  // Building the set removes duplicates and sorts the names, so the order in the file is not
  // preserved.
  c.capabilities = std::set<std::string>(std::make_move_iterator(w.capabilities.begin()),
                                         std::make_move_iterator(w.capabilities.end()));
  // What the filter drops here is gone from memory too, so the next save writes the list without
  // it.
  c.allowed_task_classes = ProviderConnection::collect_list(w.allowed_task_classes);
  c.last_error_code = w.last_error_code;
  c.model = std::move(w.model);
  return c;
}

// The initializer is positional and must follow the member order of `WireConnection`. `device_id`
// and `user_id` are both strings, so swapping them would still compile. The empty braces hold the
// place of the task classes, which the loop below fills in.
WireConnection to_wire(const ProviderConnection& c) {
  WireConnection w{c.id,
                   c.provider,
                   c.device_id,
                   c.user_id,
                   c.auth_kind,
                   c.status,
                   c.account_label,
                   c.plan_label,
                   c.runtime_version,
                   c.connected_at,
                   c.last_verified_at,
                   std::vector<std::string>(c.capabilities.begin(), c.capabilities.end()),
                   {},
                   c.last_error_code,
                   c.model};
  for (auto tc : c.allowed_task_classes) w.allowed_task_classes.emplace_back(name(tc));
  return w;
}

using ConnectionMap = std::map<Uuid, ProviderConnection>;

// Reads the object member by member and takes each map key from the member's name, which must
// parse as a UUID. The first bad name or record ends the reading with an error; `out` may then
// hold the members before it, which `from_json` discards with the rest.
json::Status read_connections(json::Input& in, ConnectionMap& out) {
  if (auto st = json::begin_map(in); !st) return st;
  out.clear();
  std::string_view key;
  for (;;) {
    auto more = in.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto id = Uuid::parse(key);
    if (!id) return std::unexpected(in.locate_key(json::make_error(fmt::format("UUID parsing failed: {}", id.error()))));
    // An own copy of the key, so that the error path below does not depend on what reading the
    // value does to the view.
    const std::string k(key);
    WireConnection w;
    if (auto st = json::Codec<WireConnection>::read(in, w); !st) {
      st.error().prepend_key(k);
      return st;
    }
    // A later member naming the same UUID, in whatever text form, replaces the earlier one.
    out.insert_or_assign(*id, from_wire(std::move(w)));
  }
  return in.end_object();
}

// The map iterates in id order, so the same connections produce the same member order at each
// save. An error from a record leaves the object unfinished in `out`.
json::Status write_connections(json::Output& out, const ConnectionMap& connections) {
  out.begin_object();
  for (const auto& [id, c] : connections) {
    out.key(id.to_string());
    if (auto st = json::Codec<WireConnection>::write(out, to_wire(c)); !st) return st;
  }
  out.end_object();
  return {};
}

// The file as it is read and written; the connections go through the functions above.
struct WireStore {
  // Stays 0 when the file names no version; `put` sets it to 1, while `update` and `remove` leave
  // it as it was read.
  std::uint32_t version = 0;
  struct Connections {
    ConnectionMap map;
  } connections;
};

// Adapts the two functions above to the codec interface. `Connections` wraps the map in a type of
// its own so that a `json_describe` overload can be chosen for it.
class ConnectionsCodec {
 public:
  json::Status read(json::Input& in, WireStore::Connections& out) const { return read_connections(in, out.map); }
  json::Status write(json::Output& out, const WireStore::Connections& c) const {
    return write_connections(out, c.map);
  }
};

const ConnectionsCodec& json_describe(json::Tag<WireStore::Connections>) {
  static const ConnectionsCodec c;
  return c;
}

const json::Record<WireStore>& json_describe(json::Tag<WireStore>) {
  static const json::Record<WireStore> r("StoreFile", {
      json::field<&WireStore::version>("version").or_default(),
      json::field<&WireStore::connections>("connections").or_default(),
  });
  return r;
}

}  // namespace

json::Result<StoreFile> StoreFile::from_json(std::string_view text) {
  auto w = json::read<WireStore>(text);
  if (!w) return std::unexpected(std::move(w.error()));
  return StoreFile{w->version, std::move(w->connections.map)};
}

std::string StoreFile::to_json() const {
  // Copies the connections once; the file is small and saved only after a change.
  WireStore w{version, {connections}};
  auto text = json::write_pretty(w);
  assert(text);  // nothing in a store held in memory lacks a JSON form
  return std::move(*text);
}

// Only appends the file name to the directory; the rules for missing or unreadable files are in
// `load`.
std::expected<std::unique_ptr<PersonalRuntimeStore>, EdgeError> PersonalRuntimeStore::open(
    const std::filesystem::path& config_dir, std::shared_ptr<secrets::SecretStore> secrets) {
  return load(config_dir / kStoreFileName, std::move(secrets));
}

// A missing file is a normal first start: it gives an empty store of version 1, and nothing is
// written until the first save. Any other read error, or text that does not parse, is returned, so
// that an existing file is not later overwritten from an empty map.
std::expected<std::unique_ptr<PersonalRuntimeStore>, EdgeError> PersonalRuntimeStore::load(
    std::filesystem::path path, std::shared_ptr<secrets::SecretStore> secrets) {
  auto text = base::fs::read_file(path);
  if (!text) {
    if (!text.error().not_found()) return std::unexpected(EdgeError::io_at(path, text.error().code));
    return std::unique_ptr<PersonalRuntimeStore>(
        new PersonalRuntimeStore(std::move(path), StoreFile{1, {}}, std::move(secrets)));
  }
  auto file = StoreFile::from_json(*text);
  if (!file) return std::unexpected(EdgeError(std::move(file.error())));
  return std::unique_ptr<PersonalRuntimeStore>(
      new PersonalRuntimeStore(std::move(path), std::move(*file), std::move(secrets)));
}

// Writes the whole store, not one change. It locks `mutex_` itself, so callers must have released
// that mutex before they call it.
std::expected<void, EdgeError> PersonalRuntimeStore::save() {
  if (path_.has_parent_path()) {
    if (auto made = base::fs::create_private_dirs(path_.parent_path()); !made) {
      return std::unexpected(EdgeError::io_at(made.error().path, made.error().code));
    }
  }
  // Taken before the text is made. With two changes saved at once, whichever writer comes second
  // makes its text after the first has finished, so its file holds both changes; with the text
  // made before this lock, an older state could be written last.
  std::lock_guard write_lock(write_mutex_);
  std::string text;
  {
    // Held only while the text is built, so lookups do not wait for the disk.
    std::lock_guard lock(mutex_);
    text = file_.to_json();
  }
  base::fs::ReplaceOptions options;
  options.temp_path = base::fs::temp_path_with_extension(path_, "json.tmp");
  options.create_new = false;
  options.flush = true;
  if (auto r = base::fs::replace_file(path_, text, options); !r) {
    return std::unexpected(EdgeError::io_at(r.error().path, r.error().code));
  }
  return {};
}

// Inserts the connection or replaces the one with the same id, then saves. The map changes first,
// so an error means that the file was not written while the memory already holds the new record.
std::expected<void, EdgeError> PersonalRuntimeStore::put(ProviderConnection connection) {
  {
    std::lock_guard lock(mutex_);
    file_.version = 1;
    // Copied out first, so that the key does not refer into the object that is being moved.
    const Uuid id = connection.id;
    file_.connections.insert_or_assign(id, std::move(connection));
  }
  return save();
}

// Returns a copy that stays valid after the lock is released; editing it does not change the
// store.
std::optional<ProviderConnection> PersonalRuntimeStore::get(const Uuid& id) const {
  std::lock_guard lock(mutex_);
  auto it = file_.connections.find(id);
  if (it == file_.connections.end()) return std::nullopt;
  return it->second;
}

// Scans the map in id order and returns a copy of the first connection for which all three values
// match.
std::optional<ProviderConnection> PersonalRuntimeStore::find(PersonalProvider provider, std::string_view user_id,
                                                             std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, c] : file_.connections) {
    if (c.provider == provider && c.user_id == user_id && c.device_id == device_id) return c;
  }
  return std::nullopt;
}

std::vector<ProviderConnection> PersonalRuntimeStore::list(std::string_view user_id, std::string_view device_id) const {
  std::vector<ProviderConnection> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, c] : file_.connections) {
      if (c.user_id == user_id && c.device_id == device_id) out.push_back(c);
    }
  }
  // Sorts the copies after the lock is released. Being stable, the sort keeps id order within a
  // provider: a grok entry followed by codex entries A and B comes out as A, B, grok.
  std::stable_sort(out.begin(), out.end(),
                   [](const ProviderConnection& a, const ProviderConnection& b) { return a.provider < b.provider; });
  return out;
}

// A created connection is returned only once it has been saved. `put` gets a copy, because the
// original is still needed as the result.
std::expected<ProviderConnection, EdgeError> PersonalRuntimeStore::find_or_create(PersonalProvider provider,
                                                                                  std::string_view user_id,
                                                                                  std::string_view device_id) {
  if (auto found = find(provider, user_id, device_id)) return std::move(*found);
  ProviderConnection created = ProviderConnection::create(provider, std::string(user_id), std::string(device_id));
  if (auto saved = put(created); !saved) return std::unexpected(std::move(saved.error()));
  return created;
}

// An unknown id gives an empty optional rather than an error, and nothing is saved. `change` runs
// while `mutex_` is held, so it must not call methods of the store that lock it again.
std::expected<std::optional<ProviderConnection>, EdgeError> PersonalRuntimeStore::update(
    const Uuid& id, const std::function<void(ProviderConnection&)>& change) {
  std::optional<ProviderConnection> changed;
  {
    std::lock_guard lock(mutex_);
    auto it = file_.connections.find(id);
    if (it == file_.connections.end()) return std::optional<ProviderConnection>();
    // The callback must leave `id` alone: the entry stays under its old map key whatever happens
    // to the record.
    change(it->second);
    // Copied under the same lock, so the caller gets the result of exactly this change even if
    // another one follows before the save.
    changed = it->second;
  }
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
  return changed;
}

// The error code is replaced along with the status, so passing no code clears an earlier one.
std::expected<std::optional<ProviderConnection>, EdgeError> PersonalRuntimeStore::set_status(
    const Uuid& id, ConnectionStatus status, std::optional<ProviderErrorCode> error) {
  return update(id, [&](ProviderConnection& c) {
    c.status = status;
    c.last_error_code = error;
  });
}

// Labels, capabilities and runtime version are overwritten even where the verification has none,
// so old values do not linger.
std::expected<std::optional<ProviderConnection>, EdgeError> PersonalRuntimeStore::record_verification(
    const Uuid& id, const ConnectionVerification& v, base::text::Timestamp at) {
  return update(id, [&](ProviderConnection& c) {
    c.status = v.status;
    c.account_label = v.account_label;
    c.plan_label = v.plan_label;
    c.capabilities = v.capabilities;
    c.runtime_version = v.runtime_version ? std::optional(to_string(*v.runtime_version)) : std::nullopt;
    c.last_verified_at = at;
    if (v.status == ConnectionStatus::connected) {
      // Keeps the first time of connecting: after successful checks at 10:00 and 11:00,
      // `connected_at` is 10:00 and `last_verified_at` is 11:00. A check with another status
      // leaves both this time and the last error code as they were.
      if (!c.connected_at) c.connected_at = at;
      c.last_error_code.reset();
    }
  });
}

// Takes the entry out of the map, deletes its subscription key, then saves the file. An unknown id
// returns an empty optional before the secret store is touched.
std::expected<std::optional<ProviderConnection>, EdgeError> PersonalRuntimeStore::remove(const Uuid& id) {
  std::optional<ProviderConnection> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = file_.connections.find(id);
    if (it == file_.connections.end()) return std::optional<ProviderConnection>();
    removed = std::move(it->second);
    file_.connections.erase(it);
  }
  // Runs after `mutex_` is released, so lookups do not wait for the secret store. The name is
  // built from the removed record, which is why it was moved out before the erase. If the deletion
  // fails, `save` is not reached.
  if (auto deleted = secret_store().remove(subscription_key_name(*removed)); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
  return removed;
}

// A store may be opened with a null secret store as long as neither `remove` of an existing
// connection nor the key functions below are used.
secrets::SecretStore& PersonalRuntimeStore::secret_store() const {
  assert(secrets_ && "a store that handles subscription keys is opened with a secret store");
  return *secrets_;
}

// Writing, reading and removal must agree on this name. User u1, device d1 and connection id X
// give "personal_runtime/u1/d1/X/subscription_key"; a change to the format or to one of the three
// ids would leave a stored key out of reach.
std::string subscription_key_name(const ProviderConnection& c) {
  return fmt::format("personal_runtime/{}/{}/{}/subscription_key", c.user_id, c.device_id, c.id.to_string());
}

// Touches the secret store alone; the connection's record and the JSON file stay unchanged.
std::expected<void, EdgeError> write_subscription_key(const PersonalRuntimeStore& store,
                                                      const ProviderConnection& connection, std::string_view key) {
  return store.secret_store().set(subscription_key_name(connection), key);
}

std::expected<std::optional<std::string>, EdgeError> read_subscription_key(const PersonalRuntimeStore& store,
                                                                           const ProviderConnection& connection) {
  return store.secret_store().get(subscription_key_name(connection));
}

// Copies the version and the connections under one lock, so the result shows a single moment and
// not a mix of two changes.
StoreFile PersonalRuntimeStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return file_;
}

}  // namespace edge::personal_runtimes
