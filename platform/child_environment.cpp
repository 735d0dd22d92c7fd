#include "platform/child_environment.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/crypto/random.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

extern char** environ;

namespace platform::child_environment {

RuntimeEnvironment& RuntimeEnvironment::operator=(RuntimeEnvironment&& other) noexcept {
  if (this != &other) {
    wipe_secrets();
    vars_ = std::move(other.vars_);
    other.vars_.clear();
  }
  return *this;
}

void RuntimeEnvironment::insert(std::string_view name, std::string_view value) { set(name, value, false); }
void RuntimeEnvironment::insert_secret(std::string_view name, std::string_view value) { set(name, value, true); }

const EnvValue* RuntimeEnvironment::find(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? nullptr : &it->second;
}

namespace {
void wipe_in_place(std::string& s) {
  base::crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
}
}  // namespace

void RuntimeEnvironment::set(std::string_view name, std::string_view value, bool secret) {
  std::string stored;
  // A secret's bytes must live in one heap buffer that moves with the string, never in the small buffer
  // inside a string object, which is copied rather than moved.
  if (secret) stored.reserve(std::max(value.size(), 2 * sizeof(std::string)));
  stored.assign(value);
  auto it = vars_.find(name);
  if (it == vars_.end()) {
    vars_.emplace(std::string(name), EnvValue{std::move(stored), secret});
    return;
  }
  if (it->second.secret) wipe_in_place(it->second.value);
  it->second.value = std::move(stored);
  it->second.secret = secret;
}

void RuntimeEnvironment::wipe_secrets() {
  for (auto& [name, v] : vars_) {
    if (v.secret) wipe_in_place(v.value);
  }
}

namespace {

// The Windows allowlist, compared ignoring ASCII case.
constexpr std::array<std::string_view, 20> kAllowlist = {
    "APPDATA",      "COMSPEC",      "HOMEDRIVE",         "HOMEPATH", "LOCALAPPDATA", "NUMBER_OF_PROCESSORS",
    "OS",           "PATH",         "PATHEXT",           "PROCESSOR_ARCHITECTURE",  "ProgramData",
    "ProgramFiles", "ProgramFiles(x86)", "PUBLIC",       "SystemDrive",  "SystemRoot", "TEMP",
    "TMP",          "USERPROFILE",  "windir",
};

// What a program on this platform needs to find its tools, its user, its language and its certificates;
// compared exactly.
constexpr std::array<std::string_view, 13> kLinuxNames = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TERM", "TMPDIR", "TZ", "XDG_RUNTIME_DIR",
    "SSL_CERT_FILE", "SSL_CERT_DIR",
};

bool allowed_name(std::string_view name) {
  for (auto allowed : kAllowlist) {
    if (base::text::equals_ignore_ascii_case(name, allowed)) return true;
  }
  if (std::find(kLinuxNames.begin(), kLinuxNames.end(), name) != kLinuxNames.end()) return true;
  return name.size() > 3 && name.starts_with("LC_");
}

}  // namespace

RuntimeEnvironment allowed_environment_of(std::span<const char* const> entries) {
  RuntimeEnvironment env;
  for (const char* entry : entries) {
    if (entry == nullptr) break;
    const std::string_view text(entry);
    const auto eq = text.find('=');
    // A name may start with "=" on some systems; such an entry names nothing we pass on.
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = text.substr(0, eq);
    const std::string_view value = text.substr(eq + 1);
    if (!allowed_name(name)) continue;
    if (!base::text::is_valid_utf8(name) || !base::text::is_valid_utf8(value)) continue;
    env.insert(name, value);
  }
  return env;
}

RuntimeEnvironment allowed_environment() {
  std::vector<const char*> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.push_back(*e);
  return allowed_environment_of(entries);
}

}  // namespace platform::child_environment
