// The environment of a child process: the allowlisted variables of this process, and secret values that a caller
// adds, wiped before their memory is released.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace platform::child_environment {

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

}  // namespace platform::child_environment
