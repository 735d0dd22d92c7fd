/*
 * Stores secrets by name in the desktop's Secret Service through libsecret, or in a JSON file when
 * that service does not answer. The public read, write and remove calls check the name and, for a
 * write, the secret, then pass a prepared entry to the backend's do_ method, so both backends see
 * only checked input. The libsecret function table is loaded once and shared by the whole process,
 * and has to be loaded successfully before any attribute table is built. The file backend keeps
 * nothing in memory between calls: it loads the whole map each time, and changes rewrite it under
 * a lock file.
 */
#include "platform/credentials.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/fs/files.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/sys/library.hpp"
#include "base/text/utf8.hpp"
#include "platform/file_lock.hpp"

namespace platform::credentials {
namespace {

// UTF-16 code units of a text, or no value when it is not valid UTF-8 or holds a NUL, which no entry name or
// secret of the store may carry.
std::optional<std::size_t> utf16_units(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !base::text::is_valid_utf8(text)) return std::nullopt;
  return base::text::count_utf16_units(text);
}

// Turns a name into the entry that the do_ methods take, or refuses it with BadEntry. Limits count
// UTF-16 units, not bytes, so a character outside the Basic Multilingual Plane counts as two.
std::expected<Entry, Error> address(std::string_view name) {
  auto units = utf16_units(name);
  if (!units) return std::unexpected(Error{ErrorKind::BadEntry, "the name is not valid text"});
  if (*units > max_user_units)
    return std::unexpected(Error{ErrorKind::BadEntry, fmt::format("the name is longer than {} characters", max_user_units)});
  Entry entry{target_for(name), std::string(name)};
  // The 1 is the dot that target_for puts between name and service_name; the two must change
  // together.
  if (*units + 1 + service_name.size() > max_target_units)
    return std::unexpected(Error{ErrorKind::BadEntry, "the target name is too long"});
  return entry;
}

}  // namespace

// Cuts the offending value out of a JSON error message, since a value in this file can be a secret
// and the message goes on to the caller and the log. Messages of another form are returned as they
// came.
base::json::Error without_found_value(base::json::Error error) {
  std::string& m = error.message;
  // "invalid type: string \"…\", expected …": the kind stays, the value goes.
  for (std::string_view lead : {std::string_view("invalid type: "), std::string_view("invalid value: ")}) {
    if (!m.starts_with(lead)) continue;
    // Searches from the end, so that a value which itself contains ", expected " is still removed
    // whole.
    const std::size_t expected = m.rfind(", expected ");
    if (expected == std::string::npos) return error;
    const std::size_t quote = m.find_first_of("\"`", lead.size());
    // Starts one character before the quote to take the space too: `string "abc", expected a map`
    // becomes `string, expected a map`. Without a quote before the expectation, only the kind was
    // named and nothing is cut.
    if (quote != std::string::npos && quote < expected) m.erase(quote - 1, expected - (quote - 1));
    return error;
  }
  // "unknown variant `…`, expected …" (or ", there are no variants").
  constexpr std::string_view variant = "unknown variant";
  if (m.starts_with("unknown variant `")) {
    std::size_t end = m.rfind("`, expected ");
    if (end == std::string::npos) end = m.rfind("`, there are no variants");
    // Erases from the space after "variant" through the closing backtick: for `foo` that backtick
    // is at 20, so 6 characters go from position 15. The opening backtick is at 16, and the bound
    // keeps it from being taken for the closing one.
    if (end != std::string::npos && end > variant.size() + 1) m.erase(variant.size(), end + 1 - variant.size());
  }
  return error;
}

// Name first, then service: "a" with a service "s" gives "a.s". Both backends find entries by this
// text, so changing its form would orphan what is already stored.
std::string target_for(std::string_view name) {
  std::string target(name);
  target += '.';
  target += service_name;
  return target;
}

std::expected<std::optional<std::string>, Error> Backend::read(std::string_view name) {
  auto entry = address(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return do_read(*entry);
}

std::expected<void, Error> Backend::write(std::string_view name, std::string_view secret) {
  auto entry = address(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto units = utf16_units(secret);
  if (!units) return std::unexpected(Error{ErrorKind::Failed, "the secret is not valid text"});
  // Each UTF-16 unit takes two bytes, so a three-letter ASCII secret counts as 6. The error
  // reports the size only, not the secret.
  if (*units * 2 > max_secret_bytes)
    return std::unexpected(Error{ErrorKind::Failed, fmt::format("the secret is {} bytes in UTF-16, more than the {} allowed",
                                                                *units * 2, max_secret_bytes)});
  return do_write(*entry, secret);
}

std::expected<void, Error> Backend::remove(std::string_view name) {
  auto entry = address(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return do_remove(*entry);
}

// ---- Secret Service ------------------------------------------------------------------------------------------

namespace {

// libsecret and the GLib it brings are opened when the store is first probed, not at start-up
// (see base/sys/library.hpp).
#define VELMOR_SECRET_SYMBOLS(F) \
  F(library, secret_service_get_sync) \
  F(library, secret_password_lookupv_sync) \
  F(library, secret_password_storev_sync) \
  F(library, secret_password_clearv_sync) \
  F(library, secret_password_free) \
  F(library, g_hash_table_new) \
  F(library, g_hash_table_insert) \
  F(library, g_hash_table_unref) \
  F(library, g_str_hash) \
  F(library, g_str_equal) \
  F(library, g_error_free) \
  F(library, g_object_unref)

struct SecretLibrary {
  VELMOR_SECRET_SYMBOLS(VELMOR_LIBRARY_MEMBER)
};

std::expected<SecretLibrary, std::string> open_libsecret() {
  // Static, so that the library object outlives this call and the table taken from it.
  static base::sys::Library library("libsecret-1.so.0");
  SecretLibrary table;
  VELMOR_SECRET_SYMBOLS(VELMOR_LIBRARY_BIND)
  return table;
}

// The first call decides for the life of the process: a failure is remembered as well, so a
// library installed later is found only after a restart.
const std::expected<SecretLibrary, std::string>& secret_library() {
  static const std::expected<SecretLibrary, std::string> opened = open_libsecret();
  return opened;
}

// Only after `secret_library()` has succeeded.
const SecretLibrary& libsecret() { return *secret_library(); }


// With SECRET_SCHEMA_NONE the schema name takes part in matching, so renaming it would hide the
// items already stored. The null name ends the attribute list.
const SecretSchema& schema() {
  static const SecretSchema s = {
      "velmor-edge",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return s;
}

// The attribute table of one entry; the strings are borrowed from `entry`.
struct Attributes {
  // The table is made without destroy functions, so it frees neither keys nor values and the casts
  // away from const are never used to write. The entry must outlive this object, and service_name
  // must be NUL-terminated, because only its data pointer is passed.
  explicit Attributes(const Entry& entry) : table(libsecret().g_hash_table_new(libsecret().g_str_hash, libsecret().g_str_equal)) {
    libsecret().g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service_name.data()));
    libsecret().g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(entry.target.c_str()));
    libsecret().g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(entry.user.c_str()));
  }
  ~Attributes() { libsecret().g_hash_table_unref(table); }
  // A copy would drop the same table reference twice.
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

// The library's absence as a store error, for a backend made without probing first.
std::expected<void, Error> library_ready() {
  if (const auto& library = secret_library(); !library) return std::unexpected(Error{ErrorKind::Failed, library.error()});
  return {};
}

// Takes ownership of the error: the message is copied before the error is freed. A null error
// gives the fallback text, for calls that fail without setting one.
Error take_error(GError* error, std::string_view fallback) {
  Error out{ErrorKind::Failed, error != nullptr && error->message != nullptr ? error->message : std::string(fallback)};
  if (error != nullptr) libsecret().g_error_free(error);
  return out;
}

}  // namespace

std::expected<void, Error> SecretServiceBackend::probe() {
  // GLib would otherwise try to launch a session bus of its own when none is configured.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // An address in the environment is taken as it is; otherwise the usual socket, "bus" in the
    // runtime directory, must exist. The error_code overload makes a failed check count as absent
    // instead of throwing.
    if (runtime == nullptr || *runtime == '\0' || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec))
      return std::unexpected(Error{ErrorKind::Failed, "no session bus"});
  }
  if (auto ready = library_ready(); !ready) return ready;
  GError* error = nullptr;
  // Opening a session as well makes the probe exercise the exchange that passing secrets needs,
  // not just the presence of the service.
  SecretService* service = libsecret().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return std::unexpected(take_error(error, "the Secret Service did not answer"));
  libsecret().g_object_unref(service);
  if (error != nullptr) libsecret().g_error_free(error);
  return {};
}

std::expected<std::optional<std::string>, Error> SecretServiceBackend::do_read(const Entry& entry) {
  // Must come before Attributes, whose constructor dereferences the loaded table.
  if (auto ready = library_ready(); !ready) return std::unexpected(std::move(ready.error()));
  Attributes attributes(entry);
  GError* error = nullptr;
  gchar* secret = libsecret().secret_password_lookupv_sync(&schema(), attributes.table, nullptr, &error);
  // A null secret means either failure or no match, so the error is what tells them apart.
  if (error != nullptr) {
    if (secret != nullptr) libsecret().secret_password_free(secret);
    return std::unexpected(take_error(error, "lookup failed"));
  }
  // No such entry is a success with an empty optional, not an error.
  if (secret == nullptr) return std::optional<std::string>{};
  std::optional<std::string> out{std::string(secret)};
  libsecret().secret_password_free(secret);  // wipes the buffer
  return out;
}

std::expected<void, Error> SecretServiceBackend::do_write(const Entry& entry, std::string_view secret) {
  if (auto ready = library_ready(); !ready) return std::unexpected(std::move(ready.error()));
  Attributes attributes(entry);
  // A string_view need not end in NUL, but the C call expects it. Backend::write has refused
  // embedded NULs, so the secret is not cut short.
  std::string text(secret);
  GError* error = nullptr;
  // An item with the same attributes is updated rather than duplicated. The target doubles as the
  // label that keyring tools show.
  gboolean stored = libsecret().secret_password_storev_sync(&schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                entry.target.c_str(), text.c_str(), nullptr, &error);
  std::fill(text.begin(), text.end(), '\0');
  if (!stored || error != nullptr) return std::unexpected(take_error(error, "the item was not stored"));
  return {};
}

std::expected<void, Error> SecretServiceBackend::do_remove(const Entry& entry) {
  if (auto ready = library_ready(); !ready) return std::unexpected(std::move(ready.error()));
  Attributes attributes(entry);
  GError* error = nullptr;
  // FALSE without an error means that nothing matched, which is success here.
  libsecret().secret_password_clearv_sync(&schema(), attributes.table, nullptr, &error);
  if (error != nullptr) return std::unexpected(take_error(error, "removal failed"));
  return {};
}

// ---- owner-only file ------------------------------------------------------------------------------------------

namespace {

// Value of one map entry in the file; the target is the key. Reads return only the secret, and the
// user is kept beside it.
struct StoredCredential {
  std::string user;
  std::string secret;
};

const base::json::Record<StoredCredential>& json_describe(base::json::Tag<StoredCredential>) {
  static const base::json::Record<StoredCredential> r("StoredCredential", {
      base::json::field<&StoredCredential::user>("user"),
      base::json::field<&StoredCredential::secret>("secret"),
  });
  return r;
}

// Entries by target name.
using CredentialMap = std::map<std::string, StoredCredential>;

// Wipes the secrets in place when the scope ends, which covers the early error returns too.
struct WipedMap {
  CredentialMap map;
  ~WipedMap() {
    for (auto& [target, c] : map) base::crypto::wipe(c.secret);
  }
};

Error file_error(const base::fs::Error& e) { return Error{ErrorKind::Failed, e.message()}; }

std::expected<void, Error> load_into_unlogged(const std::filesystem::path& path, CredentialMap& out) {
  auto content = base::fs::read_file(path);
  if (!content) {
    // Only a missing file counts as an empty store. If other read errors did too, change_file
    // would write back a map without the existing entries.
    if (content.error().not_found()) return {};
    return std::unexpected(file_error(content.error()));
  }
  auto map = base::json::read<CredentialMap>(*content);
  // Wiped before the parse result is looked at, so that the failure path is covered as well.
  base::crypto::wipe(*content);
  if (!map)
    return std::unexpected(
        Error{ErrorKind::Failed, path.string() + ": " + without_found_value(std::move(map.error())).to_string()});
  out = std::move(*map);
  return {};
}

// The path is a field of the log line too, where a reader of the log looks for it.
std::expected<void, Error> load_into(const std::filesystem::path& path, CredentialMap& out) {
  auto loaded = load_into_unlogged(path, out);
  if (!loaded) base::log::error("velmor_edge::secrets", loaded.error().message, {{"path", path.string()}});
  return loaded;
}

// Runs one read-modify-write of the file: load, apply the change to the map, write the whole map
// back. If loading fails, the change is not applied and the file stays as it was.
template <class Change>
std::expected<void, Error> change_file(const std::filesystem::path& path, Change&& change) {
  if (auto r = base::fs::create_private_dirs(path.parent_path()); !r) return std::unexpected(file_error(r.error()));
  // The lock is a neighbour of the data file, not the file itself, because each write replaces
  // that file.
  auto lock_file = std::filesystem::path(path).concat(".lock");
  // Taken before loading and held until return. Two writers that loaded the same map would
  // otherwise each write their own version, and the later one would drop the other's entry.
  auto held = FileLock::acquire(lock_file);
  if (!held) return std::unexpected(Error{ErrorKind::Failed, lock_file.string() + ": " + held.error().message()});
  WipedMap entries;
  if (auto r = load_into(path, entries.map); !r) return r;
  change(entries.map);
  std::string content;
  if (auto st = base::json::write_to(content, entries.map, true); !st)
    return std::unexpected(Error{ErrorKind::Failed, st.error().to_string()});
  // Temporary files are written only under the lock: one found now was left by a writer that died, with every
  // credential in it.
  base::fs::remove_stale_temps(path, "tmp-");
  base::fs::ReplaceOptions options;
  options.temp_path = base::fs::temp_path_unique(path, "tmp-");
  auto written = base::fs::replace_file(path, content, options);
  // The serialized text holds every secret, so it is wiped before the write result is checked.
  base::crypto::wipe(content);
  if (!written) return std::unexpected(file_error(written.error()));
  return {};
}

}  // namespace

// Takes no lock and creates neither folder nor file; a missing file reads as no entry.
std::expected<std::optional<std::string>, Error> FileBackend::do_read(const Entry& entry) {
  WipedMap entries;
  if (auto r = load_into(path_, entries.map); !r) return std::unexpected(std::move(r.error()));
  auto it = entries.map.find(entry.target);
  if (it == entries.map.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second.secret};
}

std::expected<void, Error> FileBackend::do_write(const Entry& entry, std::string_view secret) {
  return change_file(path_, [&](CredentialMap& m) {
    m.insert_or_assign(entry.target, StoredCredential{entry.user, std::string(secret)});
  });
}

// Erasing an absent target changes nothing and succeeds, as in the other backend. The file is
// still rewritten, and created if it was missing.
std::expected<void, Error> FileBackend::do_remove(const Entry& entry) {
  return change_file(path_, [&](CredentialMap& m) { m.erase(entry.target); });
}

// The probe decides once for the returned backend; entries are not carried from one store to the
// other.
std::shared_ptr<Backend> open_default(const std::filesystem::path& folder) {
  auto probed = SecretServiceBackend::probe();
  if (probed) return std::make_shared<SecretServiceBackend>();
  auto backend = std::make_shared<FileBackend>(folder / fallback_file_name);
  // One warning per process, however often a store is opened; it names the path of the first
  // fallback.
  static std::once_flag logged;
  std::call_once(logged, [&] {
    base::log::warn("velmor_edge::secrets", "no Secret Service answers; keeping credentials in an owner-only file",
                    {{"path", backend->path().string()}, {"reason", probed.error().message}});
  });
  return backend;
}

}  // namespace platform::credentials
