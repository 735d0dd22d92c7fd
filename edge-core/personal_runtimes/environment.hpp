#pragma once
// Runtime homes and the environment of runtime children. Every runtime keeps its login, settings and caches in
// a home folder of its own below the user's data folder, and sees only a filtered environment: the allowlisted
// variables of this process plus the variable that points it at its home. Secret values that a driver adds are
// wiped before their memory is released.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "edge-core/error.hpp"
#include "edge-core/personal_runtimes/store.hpp"

namespace edge::personal_runtimes::store {

inline constexpr std::string_view kNoDataDir = "no local app data dir on this platform";

// The root of every runtime home: "{data folder}/Velmor/runtimes", the data folder being $XDG_DATA_HOME when
// it is an absolute path, else "~/.local/share".
class RuntimeHomes {
 public:
  // Fails with EdgeError::Config (kNoDataDir) when neither folder can be found. Creates nothing.
  static std::expected<RuntimeHomes, EdgeError> create();
  explicit RuntimeHomes(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// "{root}/{provider}/home"; every provider has its own, kimi and minimax included.
std::filesystem::path runtime_home(const RuntimeHomes& homes, PersonalProvider provider);
// Creates the home and its missing ancestors (0700); an existing folder is fine.
std::expected<std::filesystem::path, EdgeError> ensure_runtime_home(const RuntimeHomes& homes,
                                                                    PersonalProvider provider);
// Deletes the home with everything in it; a home that does not exist counts as deleted.
std::expected<void, EdgeError> clear_runtime_home(const RuntimeHomes& homes, PersonalProvider provider);

// CODEX_HOME, GROK_HOME or KIMI_CODE_HOME (kimi and minimax run the same tool).
std::string_view home_variable(PersonalProvider provider);

struct EnvValue {
  std::string value;
  bool secret = false;
};

// The complete environment of one runtime child, in byte order of the names. Move-only, so that a secret value
// exists once; its bytes are overwritten with zeros when it is replaced or the environment is dropped.
class RuntimeEnvironment {
 public:
  using Map = std::map<std::string, EnvValue, std::less<>>;

  RuntimeEnvironment() = default;
  RuntimeEnvironment(RuntimeEnvironment&& other) noexcept : vars_(std::move(other.vars_)) { other.vars_.clear(); }
  RuntimeEnvironment& operator=(RuntimeEnvironment&& other) noexcept;
  RuntimeEnvironment(const RuntimeEnvironment&) = delete;
  RuntimeEnvironment& operator=(const RuntimeEnvironment&) = delete;
  ~RuntimeEnvironment() { wipe_secrets(); }

  // Sets a variable, replacing one of the same name (names compare exactly).
  void insert(std::string_view name, std::string_view value);
  void insert_secret(std::string_view name, std::string_view value);

  const Map& vars() const { return vars_; }
  const EnvValue* find(std::string_view name) const;
  std::size_t size() const { return vars_.size(); }

  // Overwrites every secret value with zeros in place (its length is kept). Runs when the environment is dropped.
  void wipe_secrets();

 private:
  void set(std::string_view name, std::string_view value, bool secret);
  Map vars_;
};

// The variables of `entries` ("NAME=value", in the block's order) that a runtime may see: the 20 names of the
// Windows allowlist (matched ignoring ASCII case, kept under the block's spelling) and PATH, HOME, USER,
// LOGNAME, SHELL, LANG, LANGUAGE, LC_*, TERM, TMPDIR, TZ, XDG_RUNTIME_DIR, SSL_CERT_FILE and SSL_CERT_DIR
// (matched exactly). Entries whose name or value is not UTF-8 are passed over.
RuntimeEnvironment allowed_environment_of(std::span<const char* const> entries);
// The same, of this process's environment.
RuntimeEnvironment allowed_environment();

// The environment for one runtime child: its home ensured, the allowed variables and the home variable (the
// path as text, anything not UTF-8 replaced by U+FFFD).
std::expected<RuntimeEnvironment, EdgeError> runtime_environment(const RuntimeHomes& homes,
                                                                 PersonalProvider provider);

}  // namespace edge::personal_runtimes::store
