#pragma once

// The user's credential store: named secrets kept by the system on behalf of this user.
//
// Every back end follows the same rules, so that the layers above (chunking of long values, their error texts)
// mean the same thing whichever store answers:
// - an entry is addressed by its name; the store keeps it under the target "<name>.velmor-edge" with the name as
//   its user name, in the service `velmor-edge`;
// - a secret is text and may be at most 2560 bytes long in UTF-16LE, that is 1280 UTF-16 code units;
// - reading an absent entry gives no value, removing one succeeds.
//
// Back ends: the Secret Service of the desktop session (libsecret), an owner-only file in the node's folder where
// no Secret Service answers, and an in-process stand-in for tests.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.hpp"

namespace platform::credentials {

inline constexpr std::string_view service_name = "velmor-edge";
inline constexpr std::size_t max_secret_bytes = 2560;
// Longest user name the store accepts, in UTF-16 code units.
inline constexpr std::size_t max_user_units = 513;
// Longest target name the store accepts, in UTF-16 code units.
inline constexpr std::size_t max_target_units = 32767;

enum class ErrorKind {
  // The entry cannot be addressed: its name or the attributes made from it are refused.
  BadEntry,
  // The store could not carry out the operation.
  Failed,
};

struct Error {
  ErrorKind kind = ErrorKind::Failed;
  std::string message;  // the store's own text; never holds a secret
};

// How the store addresses one entry.
struct Entry {
  std::string target;  // "<name>.velmor-edge"
  std::string user;    // the name itself
};

// The target name of an entry: the name, a full stop and the service name.
std::string target_for(std::string_view name);

// A reading error of a file that holds secrets ("credentials.json", "secrets.json", "node.json") with the value
// that it found left out, since that value may be the secret itself: "invalid type: string, expected a map at
// line 3 column 20". The kind of the value, what was expected and the position stay.
base::json::Error without_found_value(base::json::Error error);

class Backend {
 public:
  virtual ~Backend() = default;

  // The entry's secret, or no value when the store has no such entry.
  std::expected<std::optional<std::string>, Error> read(std::string_view name);
  // Creates or replaces the entry.
  std::expected<void, Error> write(std::string_view name, std::string_view secret);
  // Removes the entry; an absent entry is no error.
  std::expected<void, Error> remove(std::string_view name);

  // A short name of the store for logs ("Secret Service", "file", ...).
  virtual std::string_view kind() const = 0;

 protected:
  virtual std::expected<std::optional<std::string>, Error> do_read(const Entry& entry) = 0;
  virtual std::expected<void, Error> do_write(const Entry& entry, std::string_view secret) = 0;
  virtual std::expected<void, Error> do_remove(const Entry& entry) = 0;
};

// The Secret Service of the session bus, through libsecret: one item per entry in the default collection, with the
// attributes `service`, `target` and `user`.
class SecretServiceBackend final : public Backend {
 public:
  // Whether a Secret Service answers on the session bus. Never starts a bus of its own: without a session bus
  // address and without "$XDG_RUNTIME_DIR/bus" the answer is no.
  static std::expected<void, Error> probe();

  std::string_view kind() const override { return "Secret Service"; }

 protected:
  std::expected<std::optional<std::string>, Error> do_read(const Entry& entry) override;
  std::expected<void, Error> do_write(const Entry& entry, std::string_view secret) override;
  std::expected<void, Error> do_remove(const Entry& entry) override;
};

// Credentials in one owner-only JSON file (0600, in a 0700 folder), for sessions without a Secret Service.
// Changes run under the lock file beside it, so that several processes of the user can share it.
class FileBackend final : public Backend {
 public:
  explicit FileBackend(std::filesystem::path path) : path_(std::move(path)) {}

  std::string_view kind() const override { return "file"; }
  const std::filesystem::path& path() const { return path_; }

 protected:
  std::expected<std::optional<std::string>, Error> do_read(const Entry& entry) override;
  std::expected<void, Error> do_write(const Entry& entry, std::string_view secret) override;
  std::expected<void, Error> do_remove(const Entry& entry) override;

 private:
  std::filesystem::path path_;
};

// The file that FileBackend keeps in the node's folder.
inline constexpr std::string_view fallback_file_name = "credentials.json";

// The Secret Service when one answers, else a FileBackend on "credentials.json" in `folder`. The first fallback
// of the process is logged (with the reason, never a value).
std::shared_ptr<Backend> open_default(const std::filesystem::path& folder);

}  // namespace platform::credentials
